// The vertex pre-pass: per recorded frame, the vertex-program draws whose program has its own
// compute shader run that program once per vertex into 96-byte VOuts of the record's pre-pass
// buffer, which the draws then read through the pre-pass reader shader (vertex path 3), however
// often the frame is shown. The compute pipelines, one per program, are made by the thread `vout`.
#pragma once
#include <cstdint>

struct GpuCommandBuffer;
struct GpuComputePipeline;
struct FrameRecord;
struct VshGpuInstruction;

enum : uint32_t {
  GFX_COMPUTE_PIPELINES = 1024,  // slots of the compute-pipeline table
  GFX_VOUT_BYTES = 96,           // one vertex's outputs
  GFX_VOUT_GROUP = 64,           // vertices a work group
};

// The path-3 vertex uniform block `Draw` of the pre-pass reader (48 bytes, std140).
struct VoutDrawBlock {
  int32_t base[4];  // this draw's slot, the partner's slot or -1, the partner's vertex count, tint
  float t[4];       // blend factor, point mode, viewport width and height in game pixels
  float pt[4];      // smallest point size, largest (0: none), 0, 0
};
static_assert(sizeof(VoutDrawBlock) == 48, "the pre-pass reader's block is 48 bytes");

// Runs the pre-pass of the record being replayed into cmd (no pass may be open): sets the
// program draws' prepass_slot and fills the record's gpu_prepass. False, with nothing recorded,
// when the pre-pass is off, the record has no stream data on the GPU, no program draw has its
// compute pipeline or the buffer cannot be had.
bool vout_prepass(GpuCommandBuffer *cmd, FrameRecord *frame);
// The pre-pass is on: KVR_VOUT does not begin with "0" (read again every 5 s, a change logged)
// and the pre-pass reader shader exists.
bool gfx_vout_enabled(void);
// The program's compute pipeline when made, else null. With code, an empty or waiting slot asks
// the shader specialiser for the program's compute form. *state gets the slot's state: 0 asked,
// 1 SPIR-V ready, 2 made, -1 failed; -1 also when the program has no slot (table full, no thread).
GpuComputePipeline *gfx_vertex_compute_pipeline(uint64_t key, const VshGpuInstruction *code, uint32_t count,
                                                int32_t *state);
int gfx_vout_thread(void *user);  // body of the thread `vout`
// Releases the compute pipelines made and empties the table, once no pipeline is being made;
// before the device goes away. The thread stays and serves the next device.
void gfx_vout_release(void);

// ---- test seams ----
// The program key of a program draw in place of gfx_program_key's (null: gfx_program_key).
void gfx_vout_set_program_key_for_test(uint64_t (*key)(const uint32_t *words, uint32_t word_count, int32_t start,
                                                       uint32_t count));
// Gives the key's slot this compute form's SPIR-V (state 1) for the thread to make its pipeline, as
// a ready answer of the specialiser would; the code must stay valid. False when the table is full
// or the thread cannot start.
bool gfx_vout_put_spirv_for_test(uint64_t key, const void *spirv, uint64_t bytes);
// Work groups of each dispatch of the last pre-pass, in order; returns how many (at most max given).
uint32_t gfx_vout_dispatches_for_test(uint32_t *groups, uint32_t max);
// Forgets the switch's reading, so that the next gfx_vout_enabled reads KVR_VOUT as at the start.
void gfx_vout_reset_for_test(void);
