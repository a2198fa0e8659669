// The windowless form of the main loop: it waits for the title to return or for a stop request.
// The renderer's loop (window, frames, presentation) takes its place when the renderer lands.
#include "gfx/main_loop.h"

#include <atomic>

#include "host/thread.h"

static std::atomic<HostMutex *> loop_lock;
static std::atomic<HostCondition *> loop_wake;
static bool stop_requested;  // guarded by loop_lock

void gfx_init_frame_handoff(void) {
  HostMutex *lock = host_mutex_once(&loop_lock);
  host_mutex_lock(lock);
  stop_requested = false;
  host_mutex_unlock(lock);
}

void gfx_main_loop(void) {
  HostMutex *lock = host_mutex_once(&loop_lock);
  HostCondition *wake = host_condition_once(&loop_wake);
  host_mutex_lock(lock);
  while (!stop_requested) host_condition_wait(wake, lock);
  host_mutex_unlock(lock);
}

void gfx_request_stop(void) {
  HostMutex *lock = host_mutex_once(&loop_lock);
  host_mutex_lock(lock);
  stop_requested = true;
  host_condition_broadcast(host_condition_once(&loop_wake));
  host_mutex_unlock(lock);
}
