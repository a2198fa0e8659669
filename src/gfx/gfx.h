// The graphics back end as the other layers call it: recording a frame, handing it over, and the
// statistics and questions the Direct3D layer and the overlay ask.
#pragma once
#include <cstdint>

#include "gfx/draw_records.h"
#include "gfx/frame_record.h"

struct VshGpuInstruction;

// ---- the current record ----
// Per thread: set on the main thread while it presents a frame; every recording operation and
// every reader of the current record then takes gfx_rec_replay instead of gfx_rec.
extern thread_local uint8_t gfx_replaying;
extern FrameRecord *gfx_rec;         // the record the game side fills
extern FrameRecord *gfx_rec_replay;  // the record the main thread presents
FrameRecord *gfx_current_record(void);  // the calling thread's record, made on first use
FrameRecord *gfx_frame_pool(void);      // the GFX_FRAME_POOL records

// ---- start ----
// On the main thread runs gfx_start; on another thread true at once when a device exists, else
// asks the main loop to start the graphics and waits for its answer. False: they cannot start.
bool gfx_request_start(uint32_t width, uint32_t height);
// Main thread: device, window, targets and presentation resources for a back buffer of this size;
// true at once when a device exists. A failure leaves what was made in place.
bool gfx_start(uint32_t width, uint32_t height);
bool gfx_on_main_thread(void);  // true before a main thread is noted, or on it
// The 30 fps rule: with half rate, an odd frame (not a screenshot or capture frame) waits for its
// replacement until 40 ms after its due time.
bool gfx_frame_drop_30(const FrameRecord *frame, bool half_rate);

// ---- window events and the menu pause ----
// False when a quit event arrived in this call (the queue is drained all the same); true at once,
// without polling, on a thread other than the window's owner.
bool gfx_pump_events(void);
void gfx_pause_while_menu_open(void);  // main thread: returns once the overlay menu has closed
bool gfx_is_paused(void);
uint64_t gfx_paused_ns(void);  // time spent with the menu open, the current pause included
// The mouse position in back-buffer coordinates; false without a window or a picture rectangle.
bool gfx_window_to_game(float *x, float *y);

// ---- recording (game thread) ----
// A draw whose record cannot grow is left out with a log line; nothing reports failure but
// gfx_record_draw_ff.
void gfx_record_clear(uint32_t flags, uint32_t colour, float z, uint32_t stencil);
void gfx_set_render_target(const SurfaceRef *colour);  // with the kept depth surface; notes the pair
void gfx_set_depth_surface(const SurfaceRef *depth);   // kept for the next switch
void gfx_record_copy_rects(const SurfaceRef *src, const SurfaceRef *dst, int32_t src_x, int32_t src_y,
                           int32_t width, int32_t height, int32_t dst_x, int32_t dst_y);
void gfx_record_draw(const DrawState *state, const CpuVertex *vertices, uint32_t vertex_count,
                     const uint32_t *indices, uint32_t index_count);
// False, recording nothing, without the GPU fixed-function shader, with an empty draw or stream,
// or when the record cannot grow.
bool gfx_record_draw_ff(const DrawState *state, const FixedFunctionDraw *draw, uint32_t vertex_count,
                        const uint32_t *indices, uint32_t index_count, const CpuVertex *vertices);
void gfx_record_draw_program(const DrawState *state, const ProgramDraw *draw, uint32_t vertex_count,
                             const uint32_t *indices, uint32_t index_count, const CpuVertex *vertices);
void gfx_set_next_draw_source(const void *source);  // identity of the next CPU-vertex draw
void gfx_set_movie_rect(float x0, float y0, float x1, float y1);
void gfx_set_gamma_ramp(const uint8_t ramp[768]);  // 256 red, 256 green, 256 blue
void gfx_set_frame_due_time(uint64_t ns);           // for the next hand-off
void gfx_surface_size(const SurfaceRef *surface, int32_t *width, int32_t *height);
bool gfx_depth_reversed(void);
FrameCommand *gfx_new_command(void);  // zeroed, ff_block -1; null when the record cannot grow
void gfx_frame_reset(FrameRecord *record);  // empties it; allocations stay
void gfx_note_render_target(const SurfaceRef *surface, uint32_t depth_only);
void gfx_note_target_pair(const SurfaceRef *colour, const SurfaceRef *depth);  // depth may be null

struct RenderTargetNote {
  uint32_t key;  // address with bit 31 cleared
  uint32_t width;
  uint32_t height;
  uint32_t depth_only;
};
enum : uint32_t { GFX_MAX_TARGET_NOTES = 64 };
const RenderTargetNote *gfx_target_notes(uint32_t *count);

// ---- hand-off ----
bool gfx_swap(void);             // game thread: ends the frame; hands it over or drops it; true
void gfx_submit_frame(void);     // game thread: the hand-off proper
FrameRecord *gfx_free_frame_record(void);  // the first pool record in no use, or null
// The number of the oldest record the main thread may still draw (queued, taken, shown, previous
// or being paired); UINT64_MAX when it holds none. Game thread, without the hand-off lock.
uint64_t gfx_oldest_held_record(void);
uint64_t gfx_frame_number(void);  // frames ended so far (the one being recorded is this + 1)
bool gfx_is_capture_frame(void);  // the frame being recorded is the one to capture
// Appends instructions (8 words each) to the program-word store; its size before, in 16-byte
// units, or -1 for a count of 0 or without the GPU vertex-program shader.
int32_t gfx_add_program_code(const VshGpuInstruction *instructions, uint32_t count);
void gfx_set_menu_hold(bool hold);  // held: the game thread waits at its next hand-off

// ---- the main loop's side of the hand-off ----
FrameRecord *gfx_take_frame(void);          // the queued frame, held as taken; null when none
FrameRecord *gfx_wait_frame(void);          // the same, waiting for one; null once a stop is requested
void gfx_place_frame(FrameRecord *frame);   // the taken frame becomes shown, shown previous
void gfx_set_pairing_frame(FrameRecord *frame);  // held for the pairing (null: none)
void gfx_note_frame_shown(void);            // after a presentation
uint32_t gfx_take_not_drawn_report(void);   // replaced frames since the last call

// ---- statistics (each take returns what accumulated since the last and resets it) ----
void gfx_take_screen_counts(uint32_t *frames_shown, uint32_t *frames_not_drawn);
void gfx_take_pass_counts(uint32_t counts[4]);  // render passes, multisample seeds, snapshots, copies
uint64_t gfx_take_pipeline_ns(uint32_t *count);
uint64_t gfx_take_gpu_wait_ns(void);
uint64_t gfx_take_texture_ns(void);
void gfx_take_program_stats(uint32_t *own_shader, uint32_t *interpreted, uint32_t *background_made,
                            double *background_ms);

// ---- questions ----
bool gfx_gpu_path_failed(bool fixed_function);  // an interpreter pipeline of the path failed
bool gfx_program_shader_pending(int32_t program_index);  // its specialised shader is not ready
void gfx_note_shader_build(void);
bool gfx_building_shaders(void);  // a build less than 700 ms ago
bool gfx_lsfg_active(void);
