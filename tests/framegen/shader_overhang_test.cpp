// A translated stand-in shader on lavapipe with a dispatch that overhangs its images, as the passes
// dispatch whole tiles over odd sizes. The translator's output stores and loads without bounds
// checks, so the device is made with image robustness (robustImageAccess), which drops the stores
// outside an image; every pixel inside must hold what the shader computed for it.
#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <cstring>
#include <deque>

#include "framegen/shader_pack.h"
#include "support/gpu_fixture.h"
#include "support/standin_pack.h"

namespace {

class OverhangTest : public GpuTest {
 protected:
  void SetUp() override {
    VkPhysicalDeviceVulkan13Features v13{};
    v13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    v13.robustImageAccess = VK_TRUE;
    VkPhysicalDeviceFeatures features{};
    features.shaderStorageImageWriteWithoutFormat = VK_TRUE;
    GpuDeviceDesc desc;
    desc.debug = true;
    desc.api_version = VK_API_VERSION_1_3;
    desc.feature_chain = &v13;
    desc.features = &features;
    desc.want_depth_clamp = false;
    desc.want_anisotropy = false;
    dev = gpu_create_device(desc);
    ASSERT_NE(dev, nullptr) << gpu_error();
    VkInstance instance;
    ASSERT_TRUE(gpu_vk_handles(dev, &instance, &phys, &device, &family));
    vkGetDeviceQueue(device, family, 0, &queue);
    VkCommandPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pool.queueFamilyIndex = family;
    ASSERT_EQ(vkCreateCommandPool(device, &pool, nullptr, &command_pool), VK_SUCCESS);
  }
  void TearDown() override {
    if (device) {
      vkDeviceWaitIdle(device);
      for (auto &i : images) {
        vkDestroyImageView(device, i.view, nullptr);
        vkDestroyImage(device, i.image, nullptr);
        vkFreeMemory(device, i.memory, nullptr);
      }
      vkDestroyBuffer(device, staging, nullptr);
      vkFreeMemory(device, staging_memory, nullptr);
      vkDestroyCommandPool(device, command_pool, nullptr);
    }
    GpuTest::TearDown();
  }

  uint32_t memory_type(uint32_t bits, VkMemoryPropertyFlags want) {
    VkPhysicalDeviceMemoryProperties p;
    vkGetPhysicalDeviceMemoryProperties(phys, &p);
    for (uint32_t i = 0; i < p.memoryTypeCount; i++)
      if ((bits & (1u << i)) && (p.memoryTypes[i].propertyFlags & want) == want) return i;
    return 0;
  }

  struct Image {
    VkImage image;
    VkDeviceMemory memory;
    VkImageView view;
    uint32_t w, h;
  };
  Image &image(uint32_t w, uint32_t h, VkImageUsageFlags usage) {
    Image i{VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, w, h};
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = VK_FORMAT_R8G8B8A8_UNORM;
    ci.extent = {w, h, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    EXPECT_EQ(vkCreateImage(device, &ci, nullptr, &i.image), VK_SUCCESS);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, i.image, &req);
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    EXPECT_EQ(vkAllocateMemory(device, &ai, nullptr, &i.memory), VK_SUCCESS);
    vkBindImageMemory(device, i.image, i.memory, 0);
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = i.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = ci.format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    EXPECT_EQ(vkCreateImageView(device, &vi, nullptr, &i.view), VK_SUCCESS);
    images.push_back(i);
    return images.back();
  }

  void barrier(VkCommandBuffer cmd, const Image &i, VkImageLayout from, VkImageLayout to, VkAccessFlags src,
               VkAccessFlags dst, VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = i.image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
  }

  VkPhysicalDevice phys = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  uint32_t family = 0;
  VkQueue queue = VK_NULL_HANDLE;
  VkCommandPool command_pool = VK_NULL_HANDLE;
  std::deque<Image> images;  // references to its images stay valid as it grows
  VkBuffer staging = VK_NULL_HANDLE;
  VkDeviceMemory staging_memory = VK_NULL_HANDLE;
};

}  // namespace

TEST_F(OverhangTest, StoresOutsideTheImagesAreDroppedAndTheRestIsRight) {
  // Resource 267 ("alpha[0]"): sampler 0, sampled image 1, storage images 2 and 3, 8 x 8 groups.
  const standin::Shader &row = standin::kShaders[12];
  ASSERT_EQ(row.resource, 267u);
  dxbc::Bytes dxbc = standin::shader(row);
  ShaderBytes code = shader_pack_translate(dxbc.data(), dxbc.size());

  const uint32_t W = 12, H = 12, w1 = 6, h1 = 6;  // 2 x 2 groups cover 16 x 16
  Image &source = image(W, H, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
  Image &out0 = image(W, H, VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
  Image &out1 = image(w1, h1, VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);

  // One host-visible buffer: the source texels first, then room for both read-backs.
  const VkDeviceSize src_bytes = W * H * 4, out0_at = src_bytes, out1_at = 2 * src_bytes;
  VkBufferCreateInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  bi.size = out1_at + w1 * h1 * 4;
  bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  ASSERT_EQ(vkCreateBuffer(device, &bi, nullptr, &staging), VK_SUCCESS);
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(device, staging, &req);
  VkMemoryAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  ai.allocationSize = req.size;
  ai.memoryTypeIndex =
      memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  ASSERT_EQ(vkAllocateMemory(device, &ai, nullptr, &staging_memory), VK_SUCCESS);
  vkBindBufferMemory(device, staging, staging_memory, 0);
  uint8_t *mapped = nullptr;
  ASSERT_EQ(vkMapMemory(device, staging_memory, 0, VK_WHOLE_SIZE, 0, (void **)&mapped), VK_SUCCESS);
  for (uint32_t y = 0; y < H; y++)
    for (uint32_t x = 0; x < W; x++) {
      uint8_t *p = mapped + 4 * (y * W + x);
      p[0] = (uint8_t)(x * 20), p[1] = (uint8_t)(y * 20), p[2] = 7, p[3] = 255;
    }

  VkSamplerCreateInfo si{};

  si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  si.magFilter = si.minFilter = VK_FILTER_NEAREST;
  si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
  si.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  VkSampler sampler;
  ASSERT_EQ(vkCreateSampler(device, &si, nullptr, &sampler), VK_SUCCESS);
  VkDescriptorSetLayoutBinding bindings[4] = {
      {0, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {2, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {3, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
  VkDescriptorSetLayoutCreateInfo li{};
  li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  li.bindingCount = 4;
  li.pBindings = bindings;
  VkDescriptorSetLayout set_layout;
  ASSERT_EQ(vkCreateDescriptorSetLayout(device, &li, nullptr, &set_layout), VK_SUCCESS);
  VkPipelineLayoutCreateInfo pli{};
  pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  pli.setLayoutCount = 1;
  pli.pSetLayouts = &set_layout;
  VkPipelineLayout pipeline_layout;
  ASSERT_EQ(vkCreatePipelineLayout(device, &pli, nullptr, &pipeline_layout), VK_SUCCESS);
  VkShaderModuleCreateInfo mi{};
  mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  mi.codeSize = code.size();
  mi.pCode = (const uint32_t *)code.data();
  VkShaderModule module;
  ASSERT_EQ(vkCreateShaderModule(device, &mi, nullptr, &module), VK_SUCCESS);
  VkComputePipelineCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT, module, "main", nullptr};
  ci.layout = pipeline_layout;
  VkPipeline pipeline;
  ASSERT_EQ(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &ci, nullptr, &pipeline), VK_SUCCESS);
  VkDescriptorPoolSize sizes[3] = {{VK_DESCRIPTOR_TYPE_SAMPLER, 1}, {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1},
                                   {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 2}};
  VkDescriptorPoolCreateInfo dpi{};
  dpi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  dpi.maxSets = 1;
  dpi.poolSizeCount = 3;
  dpi.pPoolSizes = sizes;
  VkDescriptorPool pool;
  ASSERT_EQ(vkCreateDescriptorPool(device, &dpi, nullptr, &pool), VK_SUCCESS);
  VkDescriptorSetAllocateInfo dai{};
  dai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  dai.descriptorPool = pool;
  dai.descriptorSetCount = 1;
  dai.pSetLayouts = &set_layout;
  VkDescriptorSet set;
  ASSERT_EQ(vkAllocateDescriptorSets(device, &dai, &set), VK_SUCCESS);
  VkDescriptorImageInfo infos[4] = {{sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED},
                                    {VK_NULL_HANDLE, source.view, VK_IMAGE_LAYOUT_GENERAL},
                                    {VK_NULL_HANDLE, out0.view, VK_IMAGE_LAYOUT_GENERAL},
                                    {VK_NULL_HANDLE, out1.view, VK_IMAGE_LAYOUT_GENERAL}};
  VkWriteDescriptorSet writes[4];
  for (uint32_t b = 0; b < 4; b++) {
    writes[b] = {};
    writes[b].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[b].dstSet = set;
    writes[b].dstBinding = b;
    writes[b].descriptorCount = 1;
    writes[b].descriptorType = bindings[b].descriptorType;
    writes[b].pImageInfo = &infos[b];
  }
  vkUpdateDescriptorSets(device, 4, writes, 0, nullptr);

  VkCommandBufferAllocateInfo cai{};

  cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  cai.commandPool = command_pool;
  cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cai.commandBufferCount = 1;
  VkCommandBuffer cmd;
  ASSERT_EQ(vkAllocateCommandBuffers(device, &cai, &cmd), VK_SUCCESS);
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  vkBeginCommandBuffer(cmd, &begin);
  const VkPipelineStageFlags T = VK_PIPELINE_STAGE_TRANSFER_BIT, C = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
  const VkImageLayout G = VK_IMAGE_LAYOUT_GENERAL, DST = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                      SRC = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  for (Image *i : {&source, &out0, &out1})
    barrier(cmd, *i, VK_IMAGE_LAYOUT_UNDEFINED, DST, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, T);
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {W, H, 1};
  vkCmdCopyBufferToImage(cmd, staging, source.image, DST, 1, &copy);
  VkClearColorValue grey{{0.5f, 0.5f, 0.5f, 0.5f}};
  VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdClearColorImage(cmd, out0.image, DST, &grey, 1, &range);
  vkCmdClearColorImage(cmd, out1.image, DST, &grey, 1, &range);
  barrier(cmd, source, DST, G, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, T, C);
  for (Image *i : {&out0, &out1}) barrier(cmd, *i, DST, G, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_WRITE_BIT, T, C);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1, &set, 0, nullptr);
  vkCmdDispatch(cmd, (W + 7) / 8, (H + 7) / 8, 1);
  for (Image *i : {&out0, &out1}) barrier(cmd, *i, G, SRC, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, C, T);
  copy.bufferOffset = out0_at;
  vkCmdCopyImageToBuffer(cmd, out0.image, SRC, staging, 1, &copy);
  copy.bufferOffset = out1_at;
  copy.imageExtent = {w1, h1, 1};
  vkCmdCopyImageToBuffer(cmd, out1.image, SRC, staging, 1, &copy);
  VkBufferMemoryBarrier host{};
  host.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
  host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  host.srcQueueFamilyIndex = host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  host.buffer = staging;
  host.size = VK_WHOLE_SIZE;
  vkCmdPipelineBarrier(cmd, T, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &host, 0, nullptr);
  vkEndCommandBuffer(cmd);
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  ASSERT_EQ(vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
  ASSERT_EQ(vkQueueWaitIdle(queue), VK_SUCCESS);

  // Each stored pixel is the source texel at its own coordinate (the shader samples at the pixel's
  // centre over the first storage image's size); nothing of the 16 x 16 threads' overhang shows.
  int wrong = 0;
  for (uint32_t y = 0; y < H; y++)
    for (uint32_t x = 0; x < W; x++) wrong += memcmp(mapped + out0_at + 4 * (y * W + x), mapped + 4 * (y * W + x), 4) != 0;
  for (uint32_t y = 0; y < h1; y++)
    for (uint32_t x = 0; x < w1; x++)
      wrong += memcmp(mapped + out1_at + 4 * (y * w1 + x), mapped + 4 * (y * W + x), 4) != 0;
  EXPECT_EQ(wrong, 0);

  vkDestroyPipeline(device, pipeline, nullptr);
  vkDestroyShaderModule(device, module, nullptr);
  vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
  vkDestroyDescriptorPool(device, pool, nullptr);
  vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
  vkDestroySampler(device, sampler, nullptr);
}
