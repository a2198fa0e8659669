// The frame watchdog: a thread that notices when no game frame has ended for 3 seconds, and again
// at 15, and then logs every thread's stack and the guest's waits to explain the hang.
#pragma once
#include <cstdint>

struct GfxWatchdog {
  uint64_t last;     // the frame counter seen a second ago (0: no frame yet)
  uint32_t seconds;  // seconds without a new frame
};

// One second of the watchdog: reads the frame counter, sleeps 1 s, then reports at 3 and 15
// seconds without a frame (none before the first frame or while the menu holds the game).
void gfx_watchdog_tick(GfxWatchdog *w);
// Starts the detached "watchdog" thread (once per process; it never ends).
void gfx_watchdog_start(void);
// The watchdog's sleep (null: host_delay_ns), for tests that drive gfx_watchdog_tick.
void gfx_set_watchdog_sleep_for_test(void (*sleep_ns)(uint64_t ns));
