// The core classes: images, buffers, samplers, shader modules, pipelines, pools and sets.
#include "framegen/lsfg_core.h"

#include <cstring>

#include "framegen/lsfg_record.h"
#include "framegen/lsfg_vulkan.h"

namespace LSFG {

vulkan_error::vulkan_error(VkResult error, const std::string &message)
    : std::runtime_error(message + " (error " + std::to_string((int32_t)error) + ")"), error_(error) {}

namespace Core {

namespace {

// A shared cell made empty before the Vulkan object it will hold, so that a failed creation and
// any later failure of the same constructor release exactly what exists.
template <class H, class Destroy>
std::shared_ptr<H> make_handle(VkDevice device, Destroy destroy) {
  return std::shared_ptr<H>(new H(VK_NULL_HANDLE), [device, destroy](H *h) {
    if (*h) destroy(device, *h);
    delete h;
  });
}

// Throws for a failed call; a failure leaves the cell empty.
template <class H>
void require(VkResult result, H &handle, const char *message) {
  if (result != VK_SUCCESS) {
    handle = VK_NULL_HANDLE;
    throw vulkan_error(result, message);
  }
  if (!handle) throw vulkan_error(VK_SUCCESS, message);
}

std::shared_ptr<VkDeviceMemory> allocate(VkDevice device, VkDeviceSize size, uint32_t type, const char *message) {
  auto memory =
      make_handle<VkDeviceMemory>(device, [](VkDevice d, VkDeviceMemory m) { lsfg_vk.vkFreeMemory(d, m, nullptr); });
  VkMemoryAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  ai.allocationSize = size;
  ai.memoryTypeIndex = type;
  require(lsfg_vk.vkAllocateMemory(device, &ai, nullptr, memory.get()), *memory, message);
  return memory;
}

// The lowest allowed memory type whose flags hold all of want, or -1.
int memory_type(const VkPhysicalDeviceMemoryProperties &p, uint32_t allowed, VkMemoryPropertyFlags want) {
  for (uint32_t i = 0; i < p.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; i++)
    if ((allowed & (1u << i)) && (p.memoryTypes[i].propertyFlags & want) == want) return (int)i;
  return -1;
}

VkMemoryPropertyFlags memory_flags(const Device &device, const VkMemoryRequirements &req,
                                   VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred, int *index) {
  VkPhysicalDeviceMemoryProperties p{};
  lsfg_vk.vkGetPhysicalDeviceMemoryProperties(device.physical_device, &p);
  *index = memory_type(p, req.memoryTypeBits, required | preferred);
  if (*index < 0) *index = memory_type(p, req.memoryTypeBits, required);
  return *index < 0 ? 0 : p.memoryTypes[*index].propertyFlags;
}

}  // namespace

// ---------------------------------------------------------------- image

Image::Image(const Device &device, VkExtent2D extent, VkFormat format, uint32_t usage, uint32_t aspect)
    : extent_(extent), format_(format), aspect_(aspect) {
  VkDevice d = device.device;
  auto image = make_handle<VkImage>(d, [](VkDevice dv, VkImage h) { lsfg_vk.vkDestroyImage(dv, h, nullptr); });
  VkImageCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  ci.imageType = VK_IMAGE_TYPE_2D;
  ci.format = format;
  ci.extent = {extent.width, extent.height, 1};
  ci.mipLevels = 1;
  ci.arrayLayers = 1;
  ci.samples = VK_SAMPLE_COUNT_1_BIT;
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  ci.usage = usage;
  ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  require(lsfg_vk.vkCreateImage(d, &ci, nullptr, image.get()), *image, "Failed to create Vulkan image");

  VkMemoryRequirements req{};
  lsfg_vk.vkGetImageMemoryRequirements(d, *image, &req);
  int type;
  memory_flags(device, req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0, &type);
  if (type < 0) throw vulkan_error(VK_ERROR_UNKNOWN, "Unable to find memory type for image");
  auto memory = allocate(d, req.size, (uint32_t)type, "Failed to allocate memory for Vulkan image");
  VkResult bound = lsfg_vk.vkBindImageMemory(d, *image, *memory, 0);
  if (bound != VK_SUCCESS) throw vulkan_error(bound, "Failed to bind memory to Vulkan image");

  auto view = make_handle<VkImageView>(d, [](VkDevice dv, VkImageView h) { lsfg_vk.vkDestroyImageView(dv, h, nullptr); });
  VkImageViewCreateInfo vi{};
  vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  vi.image = *image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = format;
  vi.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                   VK_COMPONENT_SWIZZLE_IDENTITY};
  vi.subresourceRange = {aspect, 0, 1, 0, 1};
  require(lsfg_vk.vkCreateImageView(d, &vi, nullptr, view.get()), *view, "Failed to create image view");

  layout_ = std::make_shared<VkImageLayout>(VK_IMAGE_LAYOUT_UNDEFINED);
  image_ = std::move(image);
  memory_ = std::move(memory);
  view_ = std::move(view);
}

// ---------------------------------------------------------------- buffer

void Buffer::construct(const Device &device, const void *data, uint32_t usage) {
  VkDevice d = device.device;
  auto buffer = make_handle<VkBuffer>(d, [](VkDevice dv, VkBuffer h) { lsfg_vk.vkDestroyBuffer(dv, h, nullptr); });
  VkBufferCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  ci.size = size_;
  ci.usage = usage;
  ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  require(lsfg_vk.vkCreateBuffer(d, &ci, nullptr, buffer.get()), *buffer, "Failed to create Vulkan buffer");

  VkMemoryRequirements req{};
  lsfg_vk.vkGetBufferMemoryRequirements(d, *buffer, &req);
  // Host-visible memory is required for the write; memory that is not also host-coherent is
  // flushed after it, or the GPU might never see the contents.
  int type;
  VkMemoryPropertyFlags flags =
      memory_flags(device, req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, &type);
  if (type < 0) throw vulkan_error(VK_ERROR_UNKNOWN, "Unable to find memory type for buffer");
  auto memory = allocate(d, req.size, (uint32_t)type, "Failed to allocate memory for Vulkan buffer");
  VkResult r = lsfg_vk.vkBindBufferMemory(d, *buffer, *memory, 0);
  if (r != VK_SUCCESS) throw vulkan_error(r, "Failed to bind memory to Vulkan buffer");

  void *mapped = nullptr;
  r = lsfg_vk.vkMapMemory(d, *memory, 0, size_, 0, &mapped);
  if (r != VK_SUCCESS) throw vulkan_error(r, "Failed to map memory for Vulkan buffer");
  if (!mapped) throw vulkan_error(VK_SUCCESS, "Failed to map memory for Vulkan buffer");
  if (size_) std::memcpy(mapped, data, size_);
  if (!(flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
    VkMappedMemoryRange range{};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = *memory;
    range.size = VK_WHOLE_SIZE;
    r = lsfg_vk.vkFlushMappedMemoryRanges(d, 1, &range);
  }
  lsfg_vk.vkUnmapMemory(d, *memory);
  if (r != VK_SUCCESS) throw vulkan_error(r, "Failed to flush memory for Vulkan buffer");

  buffer_ = std::move(buffer);
  memory_ = std::move(memory);
}

// ---------------------------------------------------------------- sampler

Sampler::Sampler(const Device &device, VkSamplerAddressMode mode, VkCompareOp compare, bool white_border) {
  auto sampler =
      make_handle<VkSampler>(device.device, [](VkDevice d, VkSampler h) { lsfg_vk.vkDestroySampler(d, h, nullptr); });
  VkSamplerCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  ci.magFilter = ci.minFilter = VK_FILTER_LINEAR;
  ci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
  ci.addressModeU = ci.addressModeV = ci.addressModeW = mode;
  ci.mipLodBias = 0;
  ci.anisotropyEnable = VK_FALSE;
  ci.maxAnisotropy = 0;
  ci.compareEnable = VK_FALSE;
  ci.compareOp = compare;
  ci.minLod = 0;
  ci.maxLod = 1000;
  ci.borderColor = white_border ? VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE : VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  ci.unnormalizedCoordinates = VK_FALSE;
  require(lsfg_vk.vkCreateSampler(device.device, &ci, nullptr, sampler.get()), *sampler, "Unable to create sampler");
  sampler_ = std::move(sampler);
}

// ---------------------------------------------------------------- shader module

ShaderModule::ShaderModule(const Device &device, const std::vector<uint8_t> &code, const BindingList &bindings) {
  VkDevice d = device.device;
  auto module =
      make_handle<VkShaderModule>(d, [](VkDevice dv, VkShaderModule h) { lsfg_vk.vkDestroyShaderModule(dv, h, nullptr); });
  // SPIR-V is read as whole 32-bit words: code of another length never reaches the driver, which
  // would read past its end, and the words are copied to an aligned buffer.
  if (code.empty() || code.size() % 4) throw vulkan_error(VK_ERROR_UNKNOWN, "Failed to create shader module");
  std::vector<uint32_t> words(code.size() / 4);
  std::memcpy(words.data(), code.data(), code.size());
  VkShaderModuleCreateInfo mi{};
  mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  mi.codeSize = code.size();
  mi.pCode = words.data();
  require(lsfg_vk.vkCreateShaderModule(d, &mi, nullptr, module.get()), *module, "Failed to create shader module");

  std::vector<VkDescriptorSetLayoutBinding> expanded;
  uint32_t n = 0;
  for (const auto &[count, type] : bindings)
    for (uint64_t i = 0; i < count; i++)
      expanded.push_back({n++, type, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
  auto layout = make_handle<VkDescriptorSetLayout>(
      d, [](VkDevice dv, VkDescriptorSetLayout h) { lsfg_vk.vkDestroyDescriptorSetLayout(dv, h, nullptr); });
  VkDescriptorSetLayoutCreateInfo li{};
  li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  li.bindingCount = (uint32_t)expanded.size();
  li.pBindings = expanded.empty() ? nullptr : expanded.data();
  require(lsfg_vk.vkCreateDescriptorSetLayout(d, &li, nullptr, layout.get()), *layout,
          "Failed to create descriptor set layout");
  module_ = std::move(module);
  layout_ = std::move(layout);
}

// ---------------------------------------------------------------- pipeline

Pipeline::Pipeline(const Device &device, const ShaderModule &module) {
  VkDevice d = device.device;
  auto layout = make_handle<VkPipelineLayout>(
      d, [](VkDevice dv, VkPipelineLayout h) { lsfg_vk.vkDestroyPipelineLayout(dv, h, nullptr); });
  VkDescriptorSetLayout set_layout = module.layout();
  VkPipelineLayoutCreateInfo li{};
  li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  li.setLayoutCount = 1;
  li.pSetLayouts = &set_layout;
  require(lsfg_vk.vkCreatePipelineLayout(d, &li, nullptr, layout.get()), *layout, "Failed to create pipeline layout");

  auto pipeline = make_handle<VkPipeline>(d, [](VkDevice dv, VkPipeline h) { lsfg_vk.vkDestroyPipeline(dv, h, nullptr); });
  VkComputePipelineCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  ci.stage.module = module.handle();
  ci.stage.pName = "main";
  ci.layout = *layout;
  ci.basePipelineHandle = VK_NULL_HANDLE;
  ci.basePipelineIndex = 0;
  require(lsfg_vk.vkCreateComputePipelines(d, VK_NULL_HANDLE, 1, &ci, nullptr, pipeline.get()), *pipeline,
          "Failed to create compute pipeline");
  layout_ = std::move(layout);
  pipeline_ = std::move(pipeline);
}

void Pipeline::bind(VkCommandBuffer &command_buffer) const {
  lsfg_vk.vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, handle());
}

// ---------------------------------------------------------------- descriptor pool and sets

DescriptorPool::DescriptorPool(const Device &device, uint32_t descriptors_per_type) {
  auto pool = make_handle<VkDescriptorPool>(
      device.device, [](VkDevice d, VkDescriptorPool h) { lsfg_vk.vkDestroyDescriptorPool(d, h, nullptr); });
  const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_SAMPLER, descriptors_per_type},
                                        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, descriptors_per_type},
                                        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, descriptors_per_type},
                                        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, descriptors_per_type}};
  VkDescriptorPoolCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  ci.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  ci.maxSets = MAX_SETS;
  ci.poolSizeCount = 4;
  ci.pPoolSizes = sizes;
  require(lsfg_vk.vkCreateDescriptorPool(device.device, &ci, nullptr, pool.get()), *pool,
          "Unable to create descriptor pool");
  pool_ = std::move(pool);
}

DescriptorSet::DescriptorSet(const Device &device, const DescriptorPool &pool, const ShaderModule &module) {
  std::shared_ptr<VkDescriptorPool> owner = pool.pool_;
  auto set = make_handle<VkDescriptorSet>(device.device, [owner](VkDevice d, VkDescriptorSet h) {
    lsfg_vk.vkFreeDescriptorSets(d, *owner, 1, &h);
  });
  VkDescriptorSetLayout layout = module.layout();
  VkDescriptorSetAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  ai.descriptorPool = pool.handle();
  ai.descriptorSetCount = 1;
  ai.pSetLayouts = &layout;
  require(lsfg_vk.vkAllocateDescriptorSets(device.device, &ai, set.get()), *set, "Unable to allocate descriptor set");
  set_ = std::move(set);
}

DescriptorUpdate DescriptorSet::update(const Device &device) const { return DescriptorUpdate(*this, device); }

void DescriptorSet::bind(VkCommandBuffer &command_buffer, const Pipeline &pipeline) const {
  VkDescriptorSet set = handle();
  lsfg_vk.vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout(), 0, 1, &set, 0,
                                  nullptr);
}

}  // namespace Core
}  // namespace LSFG
