// GPU profiling (KVR_GPU_PROFILE): every pass of a presented frame submitted on its own command
// buffer with a fence, the "gpuprof" thread waiting for the fences in order and adding each pass's
// GPU time and draw counts to a table logged every 5 seconds; levels 2 to 4 also leave classes of
// draws out or cut every draw to one pixel.
#pragma once
#include <cstdint>

struct FrameCommand;
struct FrameRecord;
struct GpuCommandBuffer;
struct GpuDevice;
struct GpuFence;

enum GfxPassKind : uint32_t {
  GFX_PASS_RENDER = 0,    // the end of a render pass of frame execution
  GFX_PASS_COPY = 1,      // after a surface copy
  GFX_PASS_PICTURE = 2,   // after the picture pass
  GFX_PASS_WINDOW = 3,    // the window pass, queued with the presentation's final fence
  GFX_PASS_UPLOADS = 4,   // after the frame's uploads
  GFX_PASS_PREPASS = 5,   // after the vertex pre-pass
};
enum : uint32_t { GFX_GPUPROF_RING = 256, GFX_GPUPROF_ROWS = 32 };

int32_t gfx_gpuprof_level(void);  // KVR_GPU_PROFILE as an integer, 0 when unset
// Graphics start: level and mode, and the thread on first use; logs "gfx: GPU profile on: ..."
// when on. Without its lock, condition or thread profiling stays off.
void gfx_gpuprof_init(void);
bool gfx_gpuprof_on(void);
// The presentation runs a profiled frame between these (the draw counters and marks count only then).
void gfx_gpuprof_begin_frame(void);
void gfx_gpuprof_end_frame(void);
// Ends a pass: submits *cmd with a fence, queues its record, and puts a new command buffer in its
// place. Nothing unless profiling is on during a frame; *cmd stays when no new one can be had.
void gfx_gpuprof_mark(GpuCommandBuffer **cmd, uint32_t kind);
void gfx_gpuprof_queue_fence(GpuFence *fence, uint64_t submit_ns);  // the window pass's record
void gfx_gpuprof_report(void);  // after each presented frame: counts it, logs every 5 s
// Frame execution, per draw that reaches the GPU: false when the mode leaves it out; counts it.
bool gfx_gpuprof_draw(const FrameRecord *frame, const FrameCommand &draw);
bool gfx_gpuprof_one_pixel(void);  // every draw is cut to the pixel (0, 0)

// ---- test seams ----
// The thread's fence wait and the releases (null: the GPU layer's).
void gfx_set_gpuprof_fence_ops_for_test(void (*wait)(GpuDevice *device, GpuFence *fence),
                                        void (*release)(GpuDevice *device, GpuFence *fence));
void gfx_gpuprof_wait_caught_up_for_test(void);  // until the thread holds no record
// Waits until caught up, then profiling off with an empty table, ring and report window.
void gfx_gpuprof_reset_for_test(void);
