// The main thread's loop while a title runs, and the hand-off that feeds it.
#pragma once

// ---- life cycle ----
void gfx_init_frame_handoff(void);  // before the game thread starts
// Runs on the main thread until gfx_request_stop; returns at once when a stop is already pending.
void gfx_main_loop(void);
void gfx_request_stop(void);  // from any thread: the main loop returns
