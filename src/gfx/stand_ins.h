// The renderer's steps whose modules are not made yet (frame execution, the pipeline table and
// its disk cache): each does what its module does when it has nothing
// to work on. Building a module for real removes its entry here.
#pragma once
#include <cstdint>

struct GpuCommandBuffer;
struct FrameRecord;
struct VshGpuInstruction;

// Frame execution (frame_run.cpp): gfx_run_frame, or a test's replay of its own when set; the
// command buffer in use at the end.
GpuCommandBuffer *gfx_replay_frame(GpuCommandBuffer *cmd, FrameRecord *frame);
void gfx_set_replay_for_test(void (*replay)(GpuCommandBuffer *cmd, FrameRecord *frame));
void gfx_pipelines_replay_saved(void);   // makes the pipelines of pipelines.bin again

// Shader specialisation: no program has its own shader, so every program draw on the GPU runs on
// the interpreter (key 0), and a compute form is never made (-1, as with specialisation off).
uint64_t gfx_program_key(const uint32_t *words, uint32_t word_count, int32_t start, uint32_t count);
int32_t vsh_spec_request_compute(uint64_t key, const VshGpuInstruction *words, uint32_t count, const void **spirv,
                                 uint64_t *size);
