// The frame watchdog. It reads the hand-off's frame counter and menu hold flag without the
// hand-off lock (both atomic): a stale value only moves a report by a second.
#include "gfx/watchdog.h"

#include <SDL2/SDL.h>

#include <atomic>

#include "gfx/gfx.h"
#include "gfx/gfx_callbacks.h"
#include "gfx/gfx_internal.h"
#include "guest/program_table.h"
#include "host/clock.h"
#include "host/thread.h"

static std::atomic<void (*)(uint64_t)> sleep_fn{host_delay_ns};

void gfx_set_watchdog_sleep_for_test(void (*sleep_ns)(uint64_t)) { sleep_fn.store(sleep_ns ? sleep_ns : host_delay_ns); }

void gfx_watchdog_tick(GfxWatchdog *w) {
  uint64_t c = gfx_frame_number();
  sleep_fn.load()(1000000000ull);
  if (c != w->last || gfx_menu_holds()) {
    w->last = c;
    w->seconds = 0;
    return;
  }
  w->seconds++;
  if ((w->seconds == 3 || w->seconds == 15) && w->last != 0) {
    SDL_Log("watchdog: no frame for %d s (frame %llu), dumping threads", (int)w->seconds,
            (unsigned long long)w->last);
    gfx_callbacks()->dump_threads();
    program_waits_report();
  }
}

static int watchdog_thread(void *) {
  GfxWatchdog w = {0, 0};
  for (;;) gfx_watchdog_tick(&w);
}

void gfx_watchdog_start(void) {
  static std::atomic<bool> started;
  if (started.exchange(true)) return;
  // Not joined: the thread lives as long as the process. Without it there is only no watchdog.
  if (!host_thread_create("watchdog", watchdog_thread, nullptr)) started.store(false);
}
