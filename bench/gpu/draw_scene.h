// The GPU layer's draw scene, shared by the benchmarks that measure draws against the layer's own
// loop: two pipelines (the second blending), a 64 x 64 colour target, eight 4 x 4 textures and a
// sampler, and the draw as frame execution records it (pipeline, two 3 KiB uniform pushes, four
// samplers, draw). It makes its own device, or is made on a device of the caller's.
// The including target compiles bench/gpu/shaders/bench_draw.vert and .frag (kvr_spirv_headers).
#pragma once
#include <cstdint>
#include <vector>

#include "bench_draw_frag.h"
#include "bench_draw_vert.h"
#include "gpu/gpu.h"

constexpr int kSceneDraws = 5000;
constexpr uint32_t kSceneBlock = 3072;

struct DrawScene {
  GpuDevice *dev = nullptr;
  bool own_device = false;
  GpuGraphicsPipeline *pipelines[2] = {};
  GpuTexture *target = nullptr;
  GpuTexture *textures[8] = {};
  GpuSampler *sampler = nullptr;
  std::vector<uint8_t> block_a, block_b;

  explicit DrawScene(GpuDevice *device = nullptr) {
    own_device = device == nullptr;
    dev = device ? device : gpu_create_device(GpuDeviceDesc());
    if (!dev) return;
    GpuShaderDesc vs{spv_bench_draw_vert, sizeof spv_bench_draw_vert, "main", GPU_STAGE_VERTEX, 0, 0, 0, 2};
    GpuShaderDesc fs{spv_bench_draw_frag, sizeof spv_bench_draw_frag, "main", GPU_STAGE_FRAGMENT, 4, 0, 0, 0};
    GpuGraphicsPipelineDesc pd;
    pd.vertex = gpu_create_shader(dev, vs);
    pd.fragment = gpu_create_shader(dev, fs);
    pipelines[0] = gpu_create_graphics_pipeline(dev, pd);
    pd.color.blend = true;
    pd.color.src_color = pd.color.src_alpha = GPU_BLEND_ONE;
    pipelines[1] = gpu_create_graphics_pipeline(dev, pd);
    gpu_release_shader(dev, pd.vertex);
    gpu_release_shader(dev, pd.fragment);
    target = gpu_create_texture(dev, {GPU_FORMAT_RGBA8, GPU_TEXTURE_COLOR_TARGET, 64, 64, 1, 1});
    for (GpuTexture *&t : textures) t = gpu_create_texture(dev, {GPU_FORMAT_RGBA8, GPU_TEXTURE_SAMPLER, 4, 4, 1, 1});
    sampler = gpu_create_sampler(dev, GpuSamplerDesc{});
    block_a.assign(kSceneBlock, 0);
    block_b.assign(kSceneBlock, 0);
  }
  ~DrawScene() {
    if (!dev) return;
    gpu_wait_idle(dev);
    for (GpuGraphicsPipeline *p : pipelines) gpu_release_graphics_pipeline(dev, p);
    for (GpuTexture *t : textures) gpu_release_texture(dev, t);
    gpu_release_texture(dev, target);
    gpu_release_sampler(dev, sampler);
    if (own_device) gpu_destroy_device(dev);
  }
  DrawScene(const DrawScene &) = delete;
  DrawScene &operator=(const DrawScene &) = delete;
  bool ready() const { return dev && pipelines[0] && pipelines[1] && target && sampler; }
  GpuCommandBuffer *begin() {
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
    GpuColorTargetInfo c;
    c.texture = target;
    c.load = GPU_CLEAR;
    gpu_begin_render_pass(cmd, &c, nullptr);
    return cmd;
  }
  // One draw as frame execution records it: pipeline, two uniform blocks, four samplers, draw.
  void layer_draw(GpuCommandBuffer *cmd, int i) {
    gpu_bind_graphics_pipeline(cmd, pipelines[i & 1]);
    gpu_push_vertex_uniform(cmd, 0, block_a.data(), kSceneBlock);
    gpu_push_vertex_uniform(cmd, 1, block_b.data(), kSceneBlock);
    GpuSamplerBinding s[4];
    for (int k = 0; k < 4; k++) s[k] = {textures[(i & 1) * 4 + k], sampler};
    gpu_bind_fragment_samplers(cmd, 0, s, 4);
    gpu_draw(cmd, 3, 1, 0, 0);
  }
  // A frame of kSceneDraws draws recorded through the layer, then dropped.
  void layer_draws() {
    GpuCommandBuffer *cmd = begin();
    for (int i = 0; i < kSceneDraws; i++) layer_draw(cmd, i);
    gpu_end_render_pass(cmd);
    gpu_cancel(cmd);
  }
};
