// Buffers, textures, copies, fences and deferred release.
#include <cstring>
#include <random>
#include <thread>

#include "support/gpu_fixture.h"

static std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t &b : v) b = (uint8_t)rng();
  return v;
}

TEST_F(GpuTest, BufferUploadThenDownloadIsByteExact) {
  std::vector<uint8_t> data = noise(65536 + 12, 1);
  GpuBuffer *b = buffer_with(GPU_BUFFER_VERTEX | GPU_BUFFER_GRAPHICS_STORAGE_READ, data.data(), (uint32_t)data.size());
  EXPECT_EQ(download_buffer(b, (uint32_t)data.size()), data);
}

TEST_F(GpuTest, TextureUploadThenDownloadPerLevelIsByteExact) {
  struct Case { GpuTextureFormat fmt; uint32_t w, h, levels; };
  const Case cases[] = {{GPU_FORMAT_RGBA8, 64, 32, 7}, {GPU_FORMAT_BC1, 64, 64, 7}, {GPU_FORMAT_BGRA8, 5, 3, 3}};
  for (const Case &c : cases) {
    GpuTexture *t = texture(c.w, c.h, c.fmt, GPU_TEXTURE_SAMPLER, c.levels);
    ASSERT_NE(t, nullptr);
    std::vector<std::vector<uint8_t>> levels;
    for (uint32_t l = 0; l < c.levels; l++) {
      uint32_t w = std::max(c.w >> l, 1u), h = std::max(c.h >> l, 1u);
      levels.push_back(noise(gpu_format_level_bytes(c.fmt, w, h), 10 + l));
      upload(t, {l, 0, 0, w, h}, levels[l].data(), (uint32_t)levels[l].size());
    }
    for (uint32_t l = 0; l < c.levels; l++) {
      uint32_t w = std::max(c.w >> l, 1u), h = std::max(c.h >> l, 1u);
      EXPECT_EQ(download(t, {l, 0, 0, w, h}, (uint32_t)levels[l].size()), levels[l])
          << "format " << c.fmt << " level " << l;
    }
  }
}

TEST_F(GpuTest, TextureCopyMovesOnlyItsRegion) {
  GpuTexture *src = texture(32, 32), *dst = texture(32, 32);
  std::vector<uint8_t> a = noise(32 * 32 * 4, 2), b = noise(32 * 32 * 4, 3);
  upload(src, {0, 0, 0, 32, 32}, a.data(), (uint32_t)a.size());
  upload(dst, {0, 0, 0, 32, 32}, b.data(), (uint32_t)b.size());
  GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
  gpu_begin_copy_pass(cmd);
  gpu_copy_texture(cmd, src, {0, 4, 6, 8, 10}, dst, 0, 20, 1);
  gpu_end_copy_pass(cmd);
  gpu_submit(cmd);
  std::vector<uint8_t> out = download(dst, {0, 0, 0, 32, 32});
  for (uint32_t y = 0; y < 32; y++)
    for (uint32_t x = 0; x < 32; x++) {
      bool inside = x >= 20 && x < 28 && y >= 1 && y < 11;
      const uint8_t *want = inside ? &a[((y - 1 + 6) * 32 + (x - 20 + 4)) * 4] : &b[(y * 32 + x) * 4];
      ASSERT_EQ(std::memcmp(&out[(y * 32 + x) * 4], want, 4), 0) << x << "," << y;
    }
}

TEST_F(GpuTest, RegionsOutsideTheirResourcesAreRefused) {
  GpuTexture *t = texture(16, 16, GPU_FORMAT_BC1, GPU_TEXTURE_SAMPLER, 1);
  GpuTransferBuffer *tb = gpu_create_transfer_buffer(dev, GPU_TRANSFER_UPLOAD, 64);
  GpuBuffer *b = gpu_create_buffer(dev, GPU_BUFFER_VERTEX, 32);
  GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
  gpu_begin_copy_pass(cmd);
  gpu_upload_to_texture(cmd, tb, 0, t, {0, 0, 0, 16, 16});  // 128 bytes from a 64-byte buffer
  gpu_upload_to_texture(cmd, tb, 0, t, {0, 2, 0, 4, 4});    // not on a block edge
  gpu_upload_to_texture(cmd, tb, 0, t, {1, 0, 0, 8, 8});    // no such level
  gpu_upload_to_buffer(cmd, tb, 40, b, 0, 32);              // past the transfer buffer's end
  gpu_upload_to_buffer(cmd, tb, 0, b, 8, 32);               // past the buffer's end
  gpu_end_copy_pass(cmd);
  submit_and_wait(cmd);
  gpu_release_transfer_buffer(dev, tb);
  gpu_release_buffer(dev, b);

  GpuTextureDesc bad;
  bad.width = 0;
  EXPECT_EQ(gpu_create_texture(dev, bad), nullptr);
  bad.width = bad.height = 64;
  bad.levels = 8;
  EXPECT_EQ(gpu_create_texture(dev, bad), nullptr) << "64x64 has 7 levels";
  EXPECT_NE(std::strstr(gpu_error(), "levels"), nullptr) << gpu_error();
  bad.levels = 1;
  bad.format = GPU_FORMAT_BC3;
  bad.usage = GPU_TEXTURE_COLOR_TARGET;
  EXPECT_EQ(gpu_create_texture(dev, bad), nullptr);
}

TEST_F(GpuTest, FenceIsQueriedAndWaitedFromAnotherThread) {
  GpuTexture *t = texture(64, 64);
  GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
  GpuColorTargetInfo c;
  c.texture = t;
  c.load = GPU_CLEAR;
  ASSERT_TRUE(gpu_begin_render_pass(cmd, &c, nullptr));
  gpu_end_render_pass(cmd);
  GpuFence *f = gpu_submit_fence(cmd);
  ASSERT_NE(f, nullptr);
  bool waited = false, signalled = false;
  std::thread th([&] {
    waited = gpu_fence_wait(dev, true, &f, 1);
    signalled = gpu_fence_query(dev, f);
  });
  th.join();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(signalled);
  gpu_fence_release(dev, f);
  // A fence never released goes with the device.
  cmd = gpu_acquire_command_buffer(dev);
  ASSERT_NE(gpu_submit_fence(cmd), nullptr);
}

TEST_F(GpuTest, TextureReleasedWhileInUseOutlivesItsCommandBuffers) {
  std::vector<uint8_t> a = noise(16 * 16 * 4, 4);
  GpuTexture *src = gpu_create_texture(dev, {GPU_FORMAT_RGBA8, GPU_TEXTURE_SAMPLER, 16, 16, 1, 1});
  ASSERT_NE(src, nullptr);
  upload(src, {0, 0, 0, 16, 16}, a.data(), (uint32_t)a.size());
  GpuTexture *dst = texture(16, 16);
  GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
  gpu_begin_copy_pass(cmd);
  gpu_copy_texture(cmd, src, {0, 0, 0, 16, 16}, dst, 0, 0, 0);
  gpu_end_copy_pass(cmd);
  gpu_release_texture(dev, src);  // still recorded in cmd, not yet submitted
  uint32_t allocations = gpu_memory_allocations(dev);
  GpuFence *f = gpu_submit_fence(cmd);
  ASSERT_NE(f, nullptr);
  // A second command buffer while the first may still run: releases wait for both.
  GpuCommandBuffer *other = gpu_acquire_command_buffer(dev);
  gpu_cancel(other);
  gpu_fence_wait(dev, true, &f, 1);
  gpu_fence_release(dev, f);
  EXPECT_EQ(download(dst, {0, 0, 0, 16, 16}), a);
  EXPECT_LE(gpu_memory_allocations(dev), allocations);
}

TEST_F(GpuTest, ManySmallResourcesShareFewAllocations) {
  std::vector<GpuBuffer *> bufs;
  for (int i = 0; i < 300; i++) bufs.push_back(gpu_create_buffer(dev, GPU_BUFFER_VERTEX, 4096 + i * 16));
  for (int i = 0; i < 50; i++) texture(64, 64);
  EXPECT_LT(gpu_memory_allocations(dev), 8u);
  GpuBuffer *big = gpu_create_buffer(dev, GPU_BUFFER_VERTEX, 80u << 20);
  ASSERT_NE(big, nullptr) << gpu_error();
  for (GpuBuffer *b : bufs) gpu_release_buffer(dev, b);
  gpu_release_buffer(dev, big);
  gpu_wait_idle(dev);
}

TEST_F(GpuTest, UnfinishedSubmissionsAreBounded) {
  GpuTexture *t = texture(320, 240);
  uint32_t most = 0;
  for (int i = 0; i < 40; i++) {
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
    ASSERT_NE(cmd, nullptr);
    GpuColorTargetInfo c;
    c.texture = t;
    c.load = GPU_CLEAR;
    ASSERT_TRUE(gpu_begin_render_pass(cmd, &c, nullptr));
    gpu_end_render_pass(cmd);
    ASSERT_TRUE(gpu_submit(cmd));
    most = std::max(most, gpu_unfinished_submissions(dev));
  }
  EXPECT_LE(most, 16u);
  gpu_wait_idle(dev);
  EXPECT_EQ(gpu_unfinished_submissions(dev), 0u);
}
