// The windowless form of the main loop: it waits for the title to return or for a stop request.
// The renderer's loop (window, frames, presentation) takes its place when the renderer lands.
#include "gfx/main_loop.h"

#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "host/thread.h"

void gfx_main_loop(void) {
  HostMutex *lock = gfx_handoff_lock();
  HostCondition *wake = gfx_handoff_wake();
  host_mutex_lock(lock);
  while (!gfx_stop_requested) host_condition_wait(wake, lock);
  host_mutex_unlock(lock);
}

// Without a window there is nothing to start: the back buffer's size is kept for the surfaces.
bool gfx_request_start(uint32_t width, uint32_t height) {
  gfx_set_back_buffer_size((int32_t)width, (int32_t)height);
  return true;
}

void gfx_request_stop(void) {
  HostMutex *lock = gfx_handoff_lock();
  host_mutex_lock(lock);
  gfx_stop_requested = true;
  host_condition_broadcast(gfx_handoff_wake());
  host_mutex_unlock(lock);
}
