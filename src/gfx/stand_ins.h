// The renderer's steps whose modules are not made yet (frame execution, the pipeline table and
// its disk cache): each does what its module does when it has nothing
// to work on. Building a module for real removes its entry here.
#pragma once
#include <atomic>
#include <cstdint>

struct GpuCommandBuffer;
struct FrameRecord;

// Frame execution (frame_run.cpp): gfx_run_frame, or a test's replay of its own when set.
void gfx_replay_frame(GpuCommandBuffer *cmd, FrameRecord *frame);
void gfx_set_replay_for_test(void (*replay)(GpuCommandBuffer *cmd, FrameRecord *frame));

// Frame interpolation's pairing: no pairing thread, so nothing is ever outstanding or posted, and
// a frame paired in place stays unpaired.
bool interp_take_pairing(bool wait, FrameRecord **paired);  // a finished pair's frame; false: none
bool interp_request_pairing(FrameRecord *newest, FrameRecord *frame);  // false: not posted
void interp_pair_timed(FrameRecord *older, FrameRecord *frame);
bool interp_pairing_thread_runs(void);
extern std::atomic<uint64_t> gfx_pairing_us;  // pairing time of the report window

// Shader specialisation (gfx/vsh_spec/vsh_spec.h): no builder, so fragment setups are off, every
// request answers failed and no shader is ever found made: the draws stay on the interpreters.
