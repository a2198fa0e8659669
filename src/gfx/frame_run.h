// Frame execution: one recorded frame replayed on the GPU into the main frame target and the
// game's own render targets.
#pragma once
#include <cstdint>

struct GpuBuffer;
struct GpuCommandBuffer;
struct FrameRecord;

// Records the frame's clears, target switches, copies and draws into cmd, in recording order;
// nothing is submitted, except at GPU profiling's pass marks, which submit the command buffer and
// go on in a new one. Returns the command buffer in use at the end. An in-between frame is
// blended with gfx_partner at gfx_blend_t.
GpuCommandBuffer *gfx_run_frame(GpuCommandBuffer *cmd, FrameRecord *frame);
// Copies the record's CPU vertices, indices, stream data, constants and program words (and its
// texture uploads) into GPU buffers once; false when it has no indices or they cannot be had (its
// draws are then left out).
bool gfx_upload_record(GpuCommandBuffer *cmd, FrameRecord *frame);
// Makes *buf hold at least need bytes (65536 at first, doubling), releasing a smaller one; false
// when it cannot be had (*buf null, *capacity 0) or need passes 2^32 - 1 (*buf left as it was).
bool gfx_ensure_buffer(GpuBuffer **buf, uint32_t *capacity, uint32_t usage, uint64_t need);
void gfx_release_record_buffers(FrameRecord *frame);  // its GPU buffers, for a device going away
uint64_t gfx_run_count(void);                           // runs of gfx_run_frame so far
void gfx_run_release(void);  // the run's own GPU objects and reports, before the device goes
GpuBuffer *gfx_program_word_buffer(void);  // the program words of every record uploaded so far
// Draws recorded per vertex path (0 CPU vertices, 1 vertex program, 2 fixed function, 3 pre-pass)
// since the start or the last reset; any thread. counts[4]: the program draws among those on CPU
// vertices, drawn so while their own shader was being made.
void gfx_vertex_path_draws_for_test(uint64_t counts[5]);
void gfx_vertex_path_draws_reset_for_test(void);
