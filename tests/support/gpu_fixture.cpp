#include "support/gpu_fixture.h"

#include <cstring>

std::ostream &operator<<(std::ostream &os, const Rgba &c) {
  return os << "(" << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ", " << int(c.a) << ")";
}

void GpuTest::SetUp() {
  GpuDeviceDesc desc;
  desc.debug = true;
  describe_device(desc);
  dev = gpu_create_device(desc);
  ASSERT_NE(dev, nullptr) << gpu_error();
}

void GpuTest::TearDown() {
  if (!dev) return;
  gpu_wait_idle(dev);
  for (GpuTexture *t : textures_) gpu_release_texture(dev, t);
  for (GpuShader *s : shaders_) gpu_release_shader(dev, s);
  for (GpuBuffer *b : buffers_) gpu_release_buffer(dev, b);
  uint32_t before = gpu_validation_messages(nullptr) - gpu_validation_messages(dev);
  gpu_destroy_device(dev);
  EXPECT_EQ(gpu_validation_messages(nullptr) - before, 0u) << "validation messages (see the log)";
}

GpuShader *GpuTest::shader(const uint32_t *code, size_t bytes, GpuShaderStage stage, uint32_t samplers,
                           uint32_t storage_buffers, uint32_t uniforms) {
  GpuShaderDesc d;
  d.code = code;
  d.size = bytes;
  d.stage = stage;
  d.samplers = samplers;
  d.storage_buffers = storage_buffers;
  d.uniform_buffers = uniforms;
  GpuShader *s = gpu_create_shader(dev, d);
  EXPECT_NE(s, nullptr) << gpu_error();
  if (s) shaders_.push_back(s);
  return s;
}

GpuTexture *GpuTest::texture(uint32_t w, uint32_t h, GpuTextureFormat fmt, uint32_t usage, uint32_t levels,
                             uint32_t samples) {
  GpuTextureDesc d;
  d.format = fmt;
  d.usage = usage;
  d.width = w;
  d.height = h;
  d.levels = levels;
  d.samples = samples;
  GpuTexture *t = gpu_create_texture(dev, d);
  EXPECT_NE(t, nullptr) << gpu_error();
  if (t) textures_.push_back(t);
  return t;
}

GpuBuffer *GpuTest::buffer_with(uint32_t usage, const void *data, uint32_t size) {
  GpuBuffer *b = gpu_create_buffer(dev, usage, size);
  EXPECT_NE(b, nullptr) << gpu_error();
  if (!b) return nullptr;
  buffers_.push_back(b);
  GpuTransferBuffer *tb = gpu_create_transfer_buffer(dev, GPU_TRANSFER_UPLOAD, size);
  std::memcpy(gpu_map_transfer_buffer(dev, tb), data, size);
  gpu_unmap_transfer_buffer(dev, tb);
  GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
  gpu_begin_copy_pass(cmd);
  gpu_upload_to_buffer(cmd, tb, 0, b, 0, size);
  gpu_end_copy_pass(cmd);
  gpu_submit(cmd);
  gpu_release_transfer_buffer(dev, tb);
  return b;
}

void GpuTest::upload(GpuTexture *tex, const GpuRegion &r, const void *data, uint32_t size) {
  GpuTransferBuffer *tb = gpu_create_transfer_buffer(dev, GPU_TRANSFER_UPLOAD, size);
  ASSERT_NE(tb, nullptr) << gpu_error();
  std::memcpy(gpu_map_transfer_buffer(dev, tb), data, size);
  GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
  gpu_begin_copy_pass(cmd);
  gpu_upload_to_texture(cmd, tb, 0, tex, r);
  gpu_end_copy_pass(cmd);
  gpu_submit(cmd);
  gpu_release_transfer_buffer(dev, tb);
}

void GpuTest::submit_and_wait(GpuCommandBuffer *cmd) {
  GpuFence *f = gpu_submit_fence(cmd);
  ASSERT_NE(f, nullptr) << gpu_error();
  EXPECT_TRUE(gpu_fence_wait(dev, true, &f, 1));
  gpu_fence_release(dev, f);
}

static std::vector<uint8_t> read_back(GpuDevice *dev, GpuTransferBuffer *tb, uint32_t size,
                                      GpuCommandBuffer *cmd) {
  GpuFence *f = gpu_submit_fence(cmd);
  std::vector<uint8_t> out(size);
  if (f && gpu_fence_wait(dev, true, &f, 1))
    std::memcpy(out.data(), gpu_map_transfer_buffer(dev, tb), size);
  else
    ADD_FAILURE() << gpu_error();
  gpu_fence_release(dev, f);
  gpu_release_transfer_buffer(dev, tb);
  return out;
}

std::vector<uint8_t> GpuTest::download(GpuTexture *tex, const GpuRegion &r, uint32_t size) {
  if (size == 0) size = r.w * r.h * 4;
  GpuTransferBuffer *tb = gpu_create_transfer_buffer(dev, GPU_TRANSFER_DOWNLOAD, size);
  GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
  gpu_begin_copy_pass(cmd);
  gpu_download_texture(cmd, tex, r, tb, 0);
  gpu_end_copy_pass(cmd);
  return read_back(dev, tb, size, cmd);
}

std::vector<uint8_t> GpuTest::download_buffer(GpuBuffer *buf, uint32_t size) {
  GpuTransferBuffer *tb = gpu_create_transfer_buffer(dev, GPU_TRANSFER_DOWNLOAD, size);
  GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
  gpu_begin_copy_pass(cmd);
  gpu_download_buffer(cmd, buf, 0, tb, 0, size);
  gpu_end_copy_pass(cmd);
  return read_back(dev, tb, size, cmd);
}

std::vector<Rgba> GpuTest::pixels(GpuTexture *tex) {
  uint32_t w = gpu_texture_width(tex), h = gpu_texture_height(tex);
  std::vector<uint8_t> bytes = download(tex, {0, 0, 0, w, h});
  std::vector<Rgba> out(w * h);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}
