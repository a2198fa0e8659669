// What the graphics back end calls of frame generation. All calls come from the main thread and
// let no exception out; every failure becomes the status text (lsfg_status.h) and the game goes
// on without generated frames.
#pragma once
#include <cstdint>

struct GpuDevice;
struct GpuCommandBuffer;
struct GpuTexture;

// A GPU device made for frame generation (Vulkan 1.3, else 1.2, with the features it needs), or
// null with the status text set; the back end then makes its own (lsfg_vulkan.cpp).
GpuDevice *lsfg_create_gpu_device(void);
// Test seam: devices made by lsfg_create_gpu_device after this carry the validation layer.
void lsfg_set_debug_devices_for_test(bool debug);
// Stores both; a change of either clears the remembered failure for a frame size.
void lsfg_set_settings(int32_t multiplier, bool performance);
// True when frame generation runs; started once per process. On failure the reason becomes the
// status text (lsfg_status.h).
bool lsfg_start(GpuDevice *device, const char *dll_path, const char *cache_path);
// Records the hand-over of the rendered frame and the making of the in-between frames into cmd;
// the number of generated frames that can be presented for this game frame (0 when none). Every
// texture handed to this header is left in its resting layout of the GPU layer.
uint32_t lsfg_feed_frame(GpuCommandBuffer *cmd, GpuTexture *frame, uint32_t width, uint32_t height);
// True when the generated frames of the frame fed last must not be shown; the answer is consumed.
bool lsfg_scene_cut(void);
// Nanoseconds between two presented frames when `frames` are presented per game frame; 0 for none.
uint64_t lsfg_frame_slot_ns(uint32_t frames);
// Records a blit of generated frame `index`, or of the game frame when index is negative, into
// the texture to present.
void lsfg_present_frame(GpuCommandBuffer *cmd, int32_t index, GpuTexture *frame, uint32_t frame_width,
                        uint32_t frame_height, GpuTexture *target, uint32_t target_width,
                        uint32_t target_height);
// Waits for the GPU, destroys the generator and returns the bridge to its state before
// lsfg_start (the status text stays). Call it before the device given to lsfg_start goes: nothing
// of frame generation is released at process exit.
void lsfg_stop(void);
