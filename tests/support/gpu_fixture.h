// A debug GPU device per test (validation with synchronisation checks; any message fails the
// test) and small helpers to make targets and read pixels back.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gpu/gpu.h"

struct Rgba {
  uint8_t r, g, b, a;
  bool operator==(const Rgba &o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};
std::ostream &operator<<(std::ostream &os, const Rgba &c);

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Called by SetUp on a description with debug set, before the device is made.
  virtual void describe_device(GpuDeviceDesc &) {}

  GpuShader *shader(const uint32_t *code, size_t bytes, GpuShaderStage stage, uint32_t samplers = 0,
                    uint32_t storage_buffers = 0, uint32_t uniforms = 0);
  GpuTexture *texture(uint32_t w, uint32_t h, GpuTextureFormat fmt = GPU_FORMAT_RGBA8,
                      uint32_t usage = GPU_TEXTURE_SAMPLER | GPU_TEXTURE_COLOR_TARGET, uint32_t levels = 1,
                      uint32_t samples = 1);
  GpuBuffer *buffer_with(uint32_t usage, const void *data, uint32_t size);
  void upload(GpuTexture *tex, const GpuRegion &r, const void *data, uint32_t size);
  std::vector<uint8_t> download(GpuTexture *tex, const GpuRegion &r, uint32_t size = 0);  // 0: RGBA8 size
  std::vector<uint8_t> download_buffer(GpuBuffer *buf, uint32_t size);
  std::vector<Rgba> pixels(GpuTexture *tex);  // level 0 of an RGBA8 texture, rows from the top
  void submit_and_wait(GpuCommandBuffer *cmd);

  GpuDevice *dev = nullptr;
  std::vector<GpuTexture *> textures_;
  std::vector<GpuShader *> shaders_;
  std::vector<GpuBuffer *> buffers_;
};

#define SPV(name) name, sizeof name
