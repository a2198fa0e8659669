// Pipeline creation from several threads, through the driver pipeline cache, and its refusals.
#include <cstdint>  // the SPIR-V headers use uint32_t
#include <cstring>
#include <thread>

#include "fullscreen_vert.h"
#include "support/gpu_fixture.h"
#include "solid_frag.h"
#include "vertex_colour_frag.h"
#include "vertex_colour_vert.h"

TEST_F(GpuTest, FourThreadsMake200PipelinesAtOnce) {
  ASSERT_TRUE(gpu_vk_set_cache_data(dev, nullptr, 0));
  GpuShader *vs = shader(SPV(spv_vertex_colour_vert), GPU_STAGE_VERTEX);
  GpuShader *fs = shader(SPV(spv_vertex_colour_frag), GPU_STAGE_FRAGMENT);
  const GpuVertexBufferDesc vb{0, 32, false};
  const GpuVertexAttribute attrs[] = {{0, 0, GPU_VERTEX_FLOAT4, 0}, {1, 0, GPU_VERTEX_UBYTE4_NORM, 16}};
  std::vector<GpuGraphicsPipeline *> made(200, nullptr);
  std::vector<GpuTexture *> targets(200, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      for (int i = t; i < 200; i += 4) {
        GpuGraphicsPipelineDesc d;
        d.vertex = vs;
        d.fragment = fs;
        d.vertex_buffers = &vb;
        d.vertex_buffer_count = 1;
        d.attributes = attrs;
        d.attribute_count = 2;
        d.cull = (GpuCullMode)(i % 3);
        d.front_face = (GpuFrontFace)(i / 3 % 2);
        d.depth_test = d.depth_write = true;
        d.has_depth_target = true;
        d.depth_format = i % 2 ? GPU_FORMAT_D24S8 : GPU_FORMAT_D32S8;
        d.depth_compare = (GpuCompare)(i % 8);
        d.depth_clip = i % 5 != 0;
        d.depth_bias = i % 7 == 0;
        d.depth_bias_constant = -1.5f;
        d.samples = i % 4 == 0 ? 4 : 1;
        d.color.blend = i % 2 == 0;
        d.color.src_color = (GpuBlendFactor)(i % 13);
        d.color.dst_color = (GpuBlendFactor)((i / 13) % 13);
        d.color.color_op = (GpuBlendOp)(i % 5);
        d.topology = (GpuTopology)(i % 3);  // points would need a shader writing PointSize
        made[i] = gpu_create_graphics_pipeline(dev, d);
        targets[i] = gpu_create_texture(dev, {GPU_FORMAT_RGBA8, GPU_TEXTURE_SAMPLER | GPU_TEXTURE_COLOR_TARGET,
                                              16, 16, 1, 1});
      }
    });
  for (std::thread &th : threads) th.join();
  for (int i = 0; i < 200; i++) {
    EXPECT_NE(made[i], nullptr) << "pipeline " << i;
    EXPECT_NE(targets[i], nullptr) << "texture " << i;
    gpu_release_graphics_pipeline(dev, made[i]);
    gpu_release_texture(dev, targets[i]);
  }
  EXPECT_GE(gpu_vk_cache_data(dev, nullptr, 0), 16u + VK_UUID_SIZE);  // lavapipe keeps only the header
}

TEST_F(GpuTest, PipelineAndShaderRefusalsGiveReasons) {
  GpuShader *vs = shader(SPV(spv_fullscreen_vert), GPU_STAGE_VERTEX);
  GpuShader *fs = shader(SPV(spv_solid_frag), GPU_STAGE_FRAGMENT, 0, 0, 1);
  GpuGraphicsPipelineDesc d;
  d.vertex = vs;
  EXPECT_EQ(gpu_create_graphics_pipeline(dev, d), nullptr);
  EXPECT_NE(std::strstr(gpu_error(), "fragment"), nullptr) << gpu_error();
  d.fragment = vs;
  EXPECT_EQ(gpu_create_graphics_pipeline(dev, d), nullptr) << "stages swapped";
  d.fragment = fs;
  d.color.format = GPU_FORMAT_D24S8;
  EXPECT_EQ(gpu_create_graphics_pipeline(dev, d), nullptr) << "a depth format as colour";
  d.color.format = GPU_FORMAT_RGBA8;
  d.cull = (GpuCullMode)7;
  EXPECT_EQ(gpu_create_graphics_pipeline(dev, d), nullptr) << "state out of range";

  const uint32_t junk[4] = {1, 2, 3, 4};
  GpuShaderDesc sd;
  sd.code = junk;
  sd.size = sizeof junk;
  EXPECT_EQ(gpu_create_shader(dev, sd), nullptr);
  sd.code = spv_fullscreen_vert;
  sd.size = sizeof spv_fullscreen_vert - 2;
  EXPECT_EQ(gpu_create_shader(dev, sd), nullptr) << "not whole words";
  sd.size = sizeof spv_fullscreen_vert;
  sd.uniform_buffers = 5;
  EXPECT_EQ(gpu_create_shader(dev, sd), nullptr) << "4 uniform slots per stage";

  GpuComputePipelineDesc cd;
  cd.code = junk;
  cd.size = sizeof junk;
  EXPECT_EQ(gpu_create_compute_pipeline(dev, cd), nullptr);
}
