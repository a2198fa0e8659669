// Bloom: a glow added to the bright parts of the 3D picture before the screen-space draws over it,
// made at a quarter of the drawn size with a bright pass, a separable blur and an additive
// composite into the current target (its samples too when it is multisampled).
#pragma once
#include <cstdint>

struct FrameCommand;
struct FrameRecord;
struct GpuCommandBuffer;
struct GpuGraphicsPipeline;
struct GpuTexture;

// Runs the bloom passes on the current target (level: the bloom setting, 1 low, 2 high). No render
// pass may be open. Nothing on a depth-only target; after a failure to make its shader or a
// pipeline, nothing for the rest of the run.
void gfx_bloom(GpuCommandBuffer *cmd, int32_t level);
// One full-screen pass of the bloom shader into target (resolved into resolve when given), sampling
// sampled through the presentation's linear sampler, with the shader's 16-byte parameters.
void gfx_bloom_pass(GpuCommandBuffer *cmd, GpuGraphicsPipeline *pipeline, GpuTexture *target, GpuTexture *resolve,
                    GpuTexture *sampled, const float params[4], bool load);
// A bloom pipeline: plain (no blending) or the additive composite, at this sample count; made
// now, null on failure. Needs the bloom shader (made by gfx_bloom_shader).
GpuGraphicsPipeline *gfx_bloom_pipeline(uint32_t samples, bool composite);
bool gfx_bloom_shader(void);  // makes the bloom shader when missing; false when it cannot be made
// A side of the bloom textures for a side of the drawn target: a quarter, at least 1.
uint32_t gfx_bloom_side(uint32_t drawn);
// The bloom textures' size now (0 x 0 before the first bloom or after a failure).
void gfx_bloom_texture_size(uint32_t *width, uint32_t *height);
// True for a draw of the 3D scene: a vertex-program draw, or a fixed-function draw whose vertices
// are not pre-transformed; false for other draws and every other command.
bool gfx_draw_is_3d(const FrameRecord *record, const FrameCommand &command);
// The command before which bloom runs (the one after the frame's last 3D draw; the command count
// when that draw is the last command), or UINT32_MAX with bloom off or no 3D draw.
uint32_t gfx_bloom_index(const FrameRecord *record, int32_t level);
void gfx_bloom_release(void);  // the bloom objects and the latch, before the device goes
