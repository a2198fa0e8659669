// Compute passes: read-only and read-write buffers, uniforms, and a draw reading the result.
#include <cstdint>  // the SPIR-V headers use uint32_t
#include <cstring>

#include "support/gpu_fixture.h"
#include "make_triangle_comp.h"
#include "storage_positions_vert.h"
#include "vertex_colour_frag.h"

TEST_F(GpuTest, ComputeWritesAStorageBufferThatADrawReads) {
  const float corners[] = {-0.5f, -0.5f, 0, 0, 1.5f, -0.5f, 0, 0, -0.5f, 1.5f, 0, 0};  // doubled: covers clip space
  GpuBuffer *in = buffer_with(GPU_BUFFER_COMPUTE_STORAGE_READ, corners, sizeof corners);
  GpuBuffer *out = gpu_create_buffer(dev, GPU_BUFFER_COMPUTE_STORAGE_WRITE | GPU_BUFFER_GRAPHICS_STORAGE_READ, 96);
  ASSERT_NE(out, nullptr);
  buffers_.push_back(out);
  GpuComputePipelineDesc cd;
  cd.code = spv_make_triangle_comp;
  cd.size = sizeof spv_make_triangle_comp;
  cd.readonly_buffers = 1;
  cd.readwrite_buffers = 1;
  cd.uniform_buffers = 1;
  cd.threads_x = 3;
  GpuComputePipeline *cp = gpu_create_compute_pipeline(dev, cd);
  ASSERT_NE(cp, nullptr) << gpu_error();
  GpuGraphicsPipelineDesc gd;
  gd.vertex = shader(SPV(spv_storage_positions_vert), GPU_STAGE_VERTEX, 0, 1);
  gd.fragment = shader(SPV(spv_vertex_colour_frag), GPU_STAGE_FRAGMENT);
  GpuGraphicsPipeline *gp = gpu_create_graphics_pipeline(dev, gd);
  ASSERT_NE(gp, nullptr) << gpu_error();

  GpuTexture *t = texture(32, 32);
  GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
  const float params[8] = {2, 2, 0, 0, 0.2f, 0.4f, 0.6f, 1};  // scale, colour
  gpu_push_compute_uniform(cmd, 0, params, sizeof params);
  ASSERT_TRUE(gpu_begin_compute_pass(cmd, &out, 1));
  gpu_bind_compute_pipeline(cmd, cp);
  gpu_bind_compute_storage_buffers(cmd, 0, &in, 1);
  gpu_dispatch(cmd, 1, 1, 1);
  gpu_dispatch(cmd, 1, 1, 1);  // the same writes again, ordered after the first
  gpu_end_compute_pass(cmd);
  GpuColorTargetInfo c;
  c.texture = t;
  c.load = GPU_CLEAR;
  ASSERT_TRUE(gpu_begin_render_pass(cmd, &c, nullptr));
  gpu_bind_graphics_pipeline(cmd, gp);
  gpu_bind_vertex_storage_buffers(cmd, 0, &out, 1);
  gpu_draw(cmd, 3, 1, 0, 0);
  gpu_end_render_pass(cmd);
  gpu_submit(cmd);

  std::vector<uint8_t> bytes = download_buffer(out, 96);
  float v[24];
  std::memcpy(v, bytes.data(), sizeof v);
  EXPECT_EQ(v[8], 3.0f);   // second corner x scaled
  EXPECT_EQ(v[13], 0.4f);  // its colour's green
  std::vector<Rgba> px = pixels(t);
  for (const Rgba &p : px) ASSERT_EQ(p, (Rgba{51, 102, 153, 255})) << "the scaled triangle covers the target";
  gpu_release_compute_pipeline(dev, cp);
  gpu_release_graphics_pipeline(dev, gp);
}
