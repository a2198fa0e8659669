// Program 0's game adaptations: the game patches (extras unlock, logo skip, the older game's
// launch, the difficulty log), the render-callback pool guard and the widescreen view with its 2D
// adaptations. Hooks and probes take their arguments from the calling thread's GuestState and guest
// stack and run on the guest thread with the guest CPU lock held. Every guest pointer they follow
// is read through checked accessors (unbacked memory reads as 0 and is not written).
#pragma once
#include <cstdint>

// ---- game patches (program 0; program 1's instances pass the routine through) ----
template <int Program>
void patch_extras_unlocked(void);  // the extras routine's answer, 1 with `unlock_box`
template <int Program>
void patch_skip_logos(void);  // entry probe: ends the current boot-logo card after a press
template <int Program>
void patch_launch_ts1(void);  // entry probe: the extras menu's launch of the older game, or its cancel
void patch_log_difficulty(void);  // logs the difficulty words when they change; program 0 only

typedef bool (*PatchPressSource)(void);  // true once per press
void patch_set_press_source(PatchPressSource source);  // null: input_any_button_pressed of the program
void patch_reset(void);  // forgets the logo latch and the difficulty last logged (tests)

// ---- render-callback pool guard (program 0) ----
enum : uint32_t {
  POOL_CAPACITY = 0x419FB0,  // u32 node capacity
  POOL_USED = 0x419FB4,      // u32 nodes in use
  POOL_BASE = 0x419FBC,      // u32 pool base, 0 while there is no pool
  POOL_NODE_BYTES = 80,
};
template <int Program>
void pool_hook_add_callback(void);  // refuses an add to a full pool (ESP += 4, EAX 0)
template <int Program>
void pool_hook_run_callbacks(void);  // runs one list with every node checked; cuts it at a bad node
template <int Program>
void pool_hook_RtlAllocateHeap(void);  // reports a block that overlaps the pool
template <int Program>
void pool_hook_RtlFreeHeap(void);  // reports a free inside the pool
bool pool_overlaps(uint32_t start, uint32_t end);  // [start, end) meets the pool or the 32 bytes before it
void pool_reset(void);  // forgets what was reported (tests)

// ---- widescreen (program 0 renders 16:9; program 1 stays 4:3) ----
template <int Program>
void patch_widescreen_query(void);  // hook: selector 15 answers widescreen with bit 0x100
template <int Program>
void patch_game_started(void);  // hook: after the start-up routine, keeps the base aspect and applies 21:9
bool widescreen_enabled(void);  // the game was told to render 16:9
float patch_view_aspect(void);  // 4:3, 16:9 or 21:9 as the view's width over height
bool patch_aspect_changed(void);  // the 4:3 / wide setting differs from what the running game was told
void widescreen_set_aspect(int mode);  // 1 16:9, 2 21:9: pushes the base aspect (x 4/3 for 2) to the view
template <int Program>
void widescreen_reapply(void);  // at Swap: follows a live 16:9 / 21:9 change of the setting
void patch_push_aspect(float value);  // stores the aspect value and calls the view's method with it

// The draw checks of the Direct3D layer, for a draw of count vertices from vertex first of the
// vertex data at guest data with stride bytes between vertices.
template <int Program>
bool widescreen_drop_cutscene_bars(uint32_t data, uint32_t stride, uint32_t first, uint32_t count);
template <int Program>
bool widescreen_drop_tiny_sprite(uint32_t data, uint32_t stride, uint32_t first, uint32_t count);
// Scale (1: leave the draw) and shift (-1 left edge, 0 centre, +1 right edge) of a HUD sprite.
template <int Program>
void widescreen_adjust_sprite(uint32_t data, uint32_t stride, uint32_t first, uint32_t count, float *scale,
                              float *shift);
struct WidescreenBounds {
  float min_x, min_y, max_x, max_y;
};
// The draw's bounds; false (out untouched) unless it is a draw of the game's sprite routine.
template <int Program>
bool widescreen_sprite_bounds(uint32_t data, uint32_t stride, uint32_t first, uint32_t count, WidescreenBounds *out);
template <int Program>
bool widescreen_hud_edges_suspended(void);  // bars in this or the last frame, or a full-screen run > 19 frames
template <int Program>
void widescreen_end_frame(void);  // at Swap: rolls the frame's bars and full-screen notes over
template <int Program>
void widescreen_log_hud_edges(void);  // logs a change of the HUD edges' state (the first 40)
// Swap's widescreen step, in this order: the live aspect change, the difficulty log, the frame's
// roll-over and the HUD edges' log.
template <int Program>
void widescreen_swap(void);
template <int Program>
void widescreen_log_bars(const char *text, uint32_t colour, float a, float b);  // at most 8, each text once in a row
template <int Program>
void widescreen_log_hud_poly(void);  // program 1's entry probe: one line per HUD polygon of the capture frame

// What the widescreen checks take from the Direct3D layer and the renderer; tests give their own.
struct WidescreenSources {
  void (*render_target_size)(int program, int32_t *width, int32_t *height);  // null: d3d_render_target_size
  bool (*capture_frame)(void);     // null: gfx_is_capture_frame
  uint64_t (*frame_number)(void);  // null: gfx_frame_number
};
void widescreen_set_sources(const WidescreenSources *sources);  // kept, not copied; null: the defaults
void widescreen_reset(void);  // process-start state for both programs (tests)
