// Bloom on the current target: a bright pass into texture A at a quarter of the drawn size, a
// horizontal blur into B, a vertical blur back into A, and A added onto the picture. Each is one
// full-screen triangle of the presentation's vertex shader through one bloom fragment shader.
#include "gfx/bloom.h"

#include <SDL2/SDL.h>

#include "bloom_frag.h"
#include "gfx/frame_record.h"
#include "gfx/pipelines.h"
#include "gfx/render_targets.h"
#include "gfx/renderer.h"

namespace {

struct Bloom {
  bool latched;  // a shader or pipeline could not be made: no bloom for the rest of the run
  GpuShader *shader;
  GpuGraphicsPipeline *plain;
  GpuGraphicsPipeline *composite[4];  // at 1, 2, 4 and 8 samples
  GpuTexture *a, *b;
  uint32_t width, height;
};
Bloom bloom;

int sample_slot(uint32_t samples) { return samples >= 8 ? 3 : samples >= 4 ? 2 : samples >= 2 ? 1 : 0; }

void release_textures(void) {
  gpu_release_texture(gfx_r.device, bloom.a);
  gpu_release_texture(gfx_r.device, bloom.b);
  bloom.a = bloom.b = nullptr;
  bloom.width = bloom.height = 0;
}

bool make_textures(uint32_t width, uint32_t height) {
  if (bloom.a && bloom.b && bloom.width == width && bloom.height == height) return true;
  release_textures();
  GpuTextureDesc d;
  d.format = GPU_FORMAT_RGBA8;
  d.usage = GPU_TEXTURE_SAMPLER | GPU_TEXTURE_COLOR_TARGET;
  d.width = width, d.height = height;
  bloom.a = gpu_create_texture(gfx_r.device, d);
  bloom.b = gpu_create_texture(gfx_r.device, d);
  if (!bloom.a || !bloom.b) {
    release_textures();
    return false;
  }
  bloom.width = width, bloom.height = height;
  return true;
}

void latch(const char *line, uint32_t samples) {
  if (samples) SDL_Log(line, (int)samples, gpu_error());
  else SDL_Log(line, gpu_error());
  bloom.latched = true;
}

}  // namespace

uint32_t gfx_bloom_side(uint32_t drawn) { return drawn / 4 ? drawn / 4 : 1; }

void gfx_bloom_texture_size(uint32_t *width, uint32_t *height) {
  *width = bloom.width;
  *height = bloom.height;
}

bool gfx_bloom_shader(void) {
  if (!bloom.shader) bloom.shader = gfx_make_shader(spv_bloom_frag, sizeof spv_bloom_frag, GPU_STAGE_FRAGMENT, 1, 1, 0);
  return bloom.shader != nullptr;
}

GpuGraphicsPipeline *gfx_bloom_pipeline(uint32_t samples, bool composite) {
  if (!bloom.shader || !gfx_r.present_vs) return nullptr;
  GpuGraphicsPipelineDesc d;
  d.vertex = gfx_r.present_vs;
  d.fragment = bloom.shader;
  d.topology = GPU_TOPOLOGY_TRIANGLE_LIST;
  d.samples = samples;
  d.color.format = GPU_FORMAT_RGBA8;
  if (composite) {  // the glow added; the picture's alpha kept
    d.color.blend = true;
    d.color.src_color = d.color.dst_color = GPU_BLEND_ONE;
    d.color.src_alpha = GPU_BLEND_ZERO, d.color.dst_alpha = GPU_BLEND_ONE;
    d.color.color_op = d.color.alpha_op = GPU_BLEND_ADD;
  }
  return gfx_create_graphics_pipeline(d);
}

void gfx_bloom_pass(GpuCommandBuffer *cmd, GpuGraphicsPipeline *pipeline, GpuTexture *target, GpuTexture *resolve,
                    GpuTexture *sampled, const float params[4], bool load) {
  GpuColorTargetInfo colour;
  colour.texture = target;
  colour.load = load ? GPU_LOAD : GPU_DONT_CARE;
  colour.store = resolve ? GPU_RESOLVE_AND_STORE : GPU_STORE;
  colour.resolve = resolve;
  if (!gpu_begin_render_pass(cmd, &colour, nullptr)) return;
  gpu_bind_graphics_pipeline(cmd, pipeline);
  GpuSamplerBinding binding = {sampled, gfx_r.linear};
  gpu_bind_fragment_samplers(cmd, 0, &binding, 1);
  gpu_push_fragment_uniform(cmd, 0, params, 16);
  gpu_draw(cmd, 3, 1, 0, 0);
  gpu_end_render_pass(cmd);
}

void gfx_bloom(GpuCommandBuffer *cmd, int32_t level) {
  GfxRenderer &r = gfx_r;
  GpuTexture *s = gfx_current_colour();
  // The glow goes into the samples too, resolved in the same pass, while they hold the picture;
  // otherwise into the resolved picture alone, and the samples are seeded from it before the next
  // pass draws into them.
  bool holds_picture = false;
  GpuTexture *m = gfx_current_msaa(&holds_picture);
  if (!holds_picture || gfx_switches.msaa_resolve_only) m = nullptr;
  uint32_t samples = m ? gpu_texture_samples(m) : 1;
  if (bloom.latched || !s || !r.present_vs || !r.linear || (gfx_current_target && gfx_current_target->depth_only))
    return;
  if (!bloom.shader || !bloom.plain) {
    if (!gfx_bloom_shader() || !(bloom.plain = gfx_bloom_pipeline(1, false))) return latch("gfx: no bloom (%s)", 0);
  }
  GpuGraphicsPipeline *&composite = bloom.composite[sample_slot(samples)];
  if (!composite && !(composite = gfx_bloom_pipeline(samples, true)))
    return latch("gfx: no bloom at %d samples (%s)", samples);
  uint32_t w, h;
  gfx_current_drawn_size(&w, &h);
  if (!make_textures(gfx_bloom_side(w), gfx_bloom_side(h))) return;
  const float bright[4] = {0, 0.6f, 0, 0};
  gfx_bloom_pass(cmd, bloom.plain, bloom.a, nullptr, s, bright, false);
  const float across[4] = {1, 0, 1.0f / (float)bloom.width, 0};
  gfx_bloom_pass(cmd, bloom.plain, bloom.b, nullptr, bloom.a, across, false);
  const float down[4] = {1, 0, 0, 1.0f / (float)bloom.height};
  gfx_bloom_pass(cmd, bloom.plain, bloom.a, nullptr, bloom.b, down, false);
  const float add[4] = {2, level >= 2 ? 0.4f : 0.2f, 0, 0};
  gfx_bloom_pass(cmd, composite, m ? m : s, m ? s : nullptr, bloom.a, add, true);
}

bool gfx_draw_is_3d(const FrameRecord *record, const FrameCommand &c) {
  if (c.kind != FRAME_DRAW) return false;
  if (c.program_draw) return true;
  if (c.ff_block < 0 || (uint32_t)c.ff_block >= record->ff_block_count) return false;
  return !(record->ff_blocks[c.ff_block].layout0[2] & FF_FLAG_PRETRANSFORMED);
}

uint32_t gfx_bloom_index(const FrameRecord *record, int32_t level) {
  if (level == 0) return UINT32_MAX;
  for (uint32_t i = record->command_count; i-- > 0;)
    if (gfx_draw_is_3d(record, record->commands[i])) return i + 1;
  return UINT32_MAX;
}

void gfx_bloom_release(void) {
  if (gfx_r.device) {
    release_textures();
    gpu_release_graphics_pipeline(gfx_r.device, bloom.plain);
    for (GpuGraphicsPipeline *p : bloom.composite) gpu_release_graphics_pipeline(gfx_r.device, p);
    gpu_release_shader(gfx_r.device, bloom.shader);
  }
  bloom = Bloom{};
}
