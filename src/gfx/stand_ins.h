// The renderer's steps whose modules are not made yet (frame execution's test seam, shader
// specialisation): each does what its module does when it has nothing to work on. Building a
// module for real removes its entry here.
#pragma once
#include <cstdint>

struct GpuCommandBuffer;
struct FrameRecord;
struct VshGpuInstruction;

// Frame execution (frame_run.cpp): gfx_run_frame, or a test's replay of its own when set; the
// command buffer in use at the end.
GpuCommandBuffer *gfx_replay_frame(GpuCommandBuffer *cmd, FrameRecord *frame);
void gfx_set_replay_for_test(void (*replay)(GpuCommandBuffer *cmd, FrameRecord *frame));

// Shader specialisation (gfx/vsh_spec/vsh_spec.h): no builder, so fragment setups are off, every
// request answers failed and no shader is ever found made: the draws stay on the interpreters, and
// a compute form is never made (-1, as with specialisation off).
int32_t vsh_spec_request_compute(uint64_t key, const VshGpuInstruction *words, uint32_t count, const void **spirv,
                                 uint64_t *size);
