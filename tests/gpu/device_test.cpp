// Device creation, queries, and the Vulkan accessors.
#include <cstring>
#include <vector>

#include "support/gpu_fixture.h"

TEST_F(GpuTest, DeviceReportsItsDriverAndFeatures) {
  const GpuDeviceInfo &info = gpu_device_info(dev);
  EXPECT_STREQ(info.driver, "vulkan");
  EXPECT_GT(std::strlen(info.name), 0u);
  EXPECT_GT(std::strlen(info.driver_name), 0u);
  EXPECT_TRUE(info.depth_clamp);
  EXPECT_TRUE(info.anisotropy);
  EXPECT_EQ(info.api_version, (uint32_t)VK_API_VERSION_1_1);
}

TEST_F(GpuTest, FormatAndSampleCountQueries) {
  EXPECT_TRUE(gpu_supports_format(dev, GPU_FORMAT_RGBA8, GPU_TEXTURE_SAMPLER | GPU_TEXTURE_COLOR_TARGET));
  EXPECT_TRUE(gpu_supports_format(dev, GPU_FORMAT_D32S8, GPU_TEXTURE_DEPTH_STENCIL_TARGET));
  EXPECT_FALSE(gpu_supports_format(dev, GPU_FORMAT_BC1, GPU_TEXTURE_COLOR_TARGET));
  EXPECT_FALSE(gpu_supports_format(dev, GPU_FORMAT_INVALID, GPU_TEXTURE_SAMPLER));
  EXPECT_TRUE(gpu_supports_sample_count(dev, GPU_FORMAT_RGBA8, 1));
  EXPECT_TRUE(gpu_supports_sample_count(dev, GPU_FORMAT_RGBA8, 4));
  EXPECT_FALSE(gpu_supports_sample_count(dev, GPU_FORMAT_RGBA8, 3));
  EXPECT_FALSE(gpu_supports_sample_count(dev, GPU_FORMAT_RGBA8, 16));
}

TEST_F(GpuTest, VulkanHandlesAreGiven) {
  VkInstance inst = VK_NULL_HANDLE;
  VkPhysicalDevice phys = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  uint32_t qfam = 99;
  ASSERT_TRUE(gpu_vk_handles(dev, &inst, &phys, &device, &qfam));
  EXPECT_NE(inst, VK_NULL_HANDLE);
  EXPECT_NE(phys, VK_NULL_HANDLE);
  EXPECT_NE(device, VK_NULL_HANDLE);
  EXPECT_NE(qfam, 99u);
  EXPECT_FALSE(gpu_vk_handles(nullptr, &inst, &phys, &device, &qfam));
  PFN_vkGetInstanceProcAddr gipa = gpu_vk_get_instance_proc_addr();
  ASSERT_NE(gipa, nullptr);
  EXPECT_NE(gipa(inst, "vkCmdBlitImage"), nullptr);

  GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
  EXPECT_NE(gpu_vk_command_buffer(cmd), VK_NULL_HANDLE);
  ASSERT_TRUE(gpu_begin_copy_pass(cmd));
  EXPECT_EQ(gpu_vk_command_buffer(cmd), VK_NULL_HANDLE) << "no handle while a pass is open";
  gpu_end_copy_pass(cmd);
  GpuTexture *tex = texture(8, 8);
  EXPECT_NE(gpu_vk_image(tex), VK_NULL_HANDLE);
  EXPECT_EQ(gpu_vk_image(nullptr), VK_NULL_HANDLE);
  EXPECT_TRUE(gpu_cancel(cmd));
}

TEST_F(GpuTest, PipelineCacheGetBeforeSetIsEmptyAndJunkStillGivesACache) {
  std::vector<uint8_t> buf(1 << 16);
  EXPECT_EQ(gpu_vk_cache_data(dev, nullptr, 0), 0u);
  EXPECT_EQ(gpu_vk_cache_data(dev, buf.data(), buf.size()), 0u);

  std::vector<uint8_t> junk(4096, 0xA5);
  bool taken = true;
  ASSERT_TRUE(gpu_vk_set_cache_data(dev, junk.data(), junk.size(), &taken)) << gpu_error();
  EXPECT_FALSE(taken) << "junk is replaced by an empty cache";
  size_t size = gpu_vk_cache_data(dev, nullptr, 0);
  EXPECT_GE(size, 16u + VK_UUID_SIZE) << "an empty cache still has its header";
  ASSERT_EQ(gpu_vk_cache_data(dev, buf.data(), buf.size()), size);

  // Real data goes back in; a header that names another device is dropped, not passed on.
  EXPECT_TRUE(gpu_vk_set_cache_data(dev, buf.data(), size, &taken));
  EXPECT_TRUE(taken);
  std::vector<uint8_t> foreign(buf.begin(), buf.begin() + size);
  foreign[16] ^= 0xFF;  // the cache UUID
  EXPECT_TRUE(gpu_vk_set_cache_data(dev, foreign.data(), foreign.size(), &taken));
  EXPECT_FALSE(taken);
  uint32_t length = 8;  // a header length shorter than the header itself
  std::memcpy(foreign.data(), &length, 4);
  EXPECT_TRUE(gpu_vk_set_cache_data(dev, foreign.data(), foreign.size()));
  EXPECT_TRUE(gpu_vk_set_cache_data(dev, nullptr, 0, &taken));
  EXPECT_FALSE(taken);
  EXPECT_FALSE(gpu_vk_set_cache_data(nullptr, nullptr, 0));
}

TEST(GpuDevice, FrameGenerationDeviceWithAFeatureChain) {
  VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  f12.vulkanMemoryModel = VK_TRUE;
  VkPhysicalDeviceFeatures core{};
  core.shaderStorageImageWriteWithoutFormat = VK_TRUE;
  GpuDeviceDesc desc;
  desc.api_version = VK_API_VERSION_1_3;
  desc.feature_chain = &f12;
  desc.features = &core;
  desc.debug = true;
  uint32_t before = gpu_validation_messages(nullptr);
  GpuDevice *dev = gpu_create_device(desc);
  if (!dev) {  // a 1.2 driver: the second attempt frame generation makes
    desc.api_version = VK_API_VERSION_1_2;
    dev = gpu_create_device(desc);
  }
  ASSERT_NE(dev, nullptr) << gpu_error();
  EXPECT_GE(gpu_device_info(dev).api_version, (uint32_t)VK_API_VERSION_1_2);
  gpu_destroy_device(dev);
  EXPECT_EQ(gpu_validation_messages(nullptr), before);
}

TEST(GpuDevice, UnavailableVersionFailsWithAReason) {
  GpuDeviceDesc desc;
  desc.api_version = VK_MAKE_API_VERSION(0, 1, 9, 0);
  EXPECT_EQ(gpu_create_device(desc), nullptr);
  EXPECT_GT(std::strlen(gpu_error()), 0u);
}

// The checks the other tests rely on are really on: a write-after-write hazard recorded by hand
// into the layer's command buffer (two fills of one buffer, no barrier between) is reported.
TEST(GpuDevice, SynchronisationValidationReportsHazards) {
  GpuDeviceDesc desc;
  desc.debug = true;
  GpuDevice *dev = gpu_create_device(desc);
  ASSERT_NE(dev, nullptr) << gpu_error();
  VkPhysicalDevice phys;
  VkDevice device;
  gpu_vk_handles(dev, nullptr, &phys, &device, nullptr);
  VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bi.size = 256;
  bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  VkBuffer buf;
  ASSERT_EQ(vkCreateBuffer(device, &bi, nullptr, &buf), VK_SUCCESS);
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(device, buf, &req);
  VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = (uint32_t)__builtin_ctz(req.memoryTypeBits);
  VkDeviceMemory mem;
  ASSERT_EQ(vkAllocateMemory(device, &ai, nullptr, &mem), VK_SUCCESS);
  vkBindBufferMemory(device, buf, mem, 0);

  GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
  VkCommandBuffer cb = gpu_vk_command_buffer(cmd);
  vkCmdFillBuffer(cb, buf, 0, 256, 1);
  vkCmdFillBuffer(cb, buf, 0, 256, 2);
  GpuFence *f = gpu_submit_fence(cmd);
  gpu_fence_wait(dev, true, &f, 1);
  gpu_fence_release(dev, f);
  EXPECT_GT(gpu_validation_messages(dev), 0u);
  vkDestroyBuffer(device, buf, nullptr);
  vkFreeMemory(device, mem, nullptr);
  gpu_destroy_device(dev);
}

// The second, basic attempt of graphics start: neither depth clamping nor anisotropy, and what
// needs them is refused with a reason.
TEST(GpuDevice, BasicDeviceRefusesClampAndAnisotropy) {
  GpuDeviceDesc desc;
  desc.want_depth_clamp = desc.want_anisotropy = false;
  desc.debug = true;
  uint32_t before = gpu_validation_messages(nullptr);
  GpuDevice *dev = gpu_create_device(desc);
  ASSERT_NE(dev, nullptr) << gpu_error();
  EXPECT_FALSE(gpu_device_info(dev).depth_clamp);
  EXPECT_FALSE(gpu_device_info(dev).anisotropy);
  GpuSamplerDesc sd;
  sd.anisotropy = true;
  sd.max_anisotropy = 4;
  EXPECT_EQ(gpu_create_sampler(dev, sd), nullptr);
  EXPECT_NE(std::strstr(gpu_error(), "anisotropic"), nullptr) << gpu_error();
  gpu_destroy_device(dev);
  EXPECT_EQ(gpu_validation_messages(nullptr), before);
}
