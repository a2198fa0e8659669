// The windowless form of the main loop: it waits for the title to return or for a stop request.
// The renderer's loop (window, frames, presentation) takes its place when the renderer lands.
#include "gfx/main_loop.h"

#include <condition_variable>
#include <mutex>

static std::mutex loop_lock;
static std::condition_variable loop_wake;
static bool stop_requested;

void gfx_init_frame_handoff(void) {
  std::lock_guard hold(loop_lock);
  stop_requested = false;
}

void gfx_main_loop(void) {
  std::unique_lock hold(loop_lock);
  loop_wake.wait(hold, [] { return stop_requested; });
}

void gfx_request_stop(void) {
  std::lock_guard hold(loop_lock);
  stop_requested = true;
  loop_wake.notify_all();
}
