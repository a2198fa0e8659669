// The renderer's steps whose modules are not made yet (frame execution's test seam): each does
// what its module does when it has nothing to work on. Building a module for real removes its
// entry here.
#pragma once
#include <cstdint>

struct GpuCommandBuffer;
struct FrameRecord;

// Frame execution (frame_run.cpp): gfx_run_frame, or a test's replay of its own when set; the
// command buffer in use at the end.
GpuCommandBuffer *gfx_replay_frame(GpuCommandBuffer *cmd, FrameRecord *frame);
void gfx_set_replay_for_test(void (*replay)(GpuCommandBuffer *cmd, FrameRecord *frame));
