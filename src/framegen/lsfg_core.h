// The frame-generation core: value classes around the few Vulkan objects the compute passes need,
// on a device frame generation does not own. Each Vulkan object sits in a reference-counted shared
// handle whose deleter destroys it through `lsfg_vk`; copying an object shares its Vulkan objects.
// Constructors throw LSFG::vulkan_error and destroy what they had made before the failure. A call
// fails when it returns anything but VK_SUCCESS, or success with a null handle (result 0).
#pragma once
#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace LSFG {

// what() is "message (error N)", N the result as a signed number.
class vulkan_error : public std::runtime_error {
 public:
  vulkan_error(VkResult error, const std::string &message);
  VkResult error() const { return error_; }

 private:
  VkResult error_;
};

namespace Core {

// The device pair every constructor takes; owns nothing.
struct Device {
  VkDevice device = VK_NULL_HANDLE;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
};

// A 2D colour image: 1 level, 1 layer, optimal tiling, in the first DEVICE_LOCAL memory type its
// requirements allow, with a 2D view of the whole image. All copies share one layout cell, which
// starts as UNDEFINED; whoever records a layout change writes the new layout there.
class Image {
 public:
  Image() = default;
  Image(const Device &device, VkExtent2D extent, VkFormat format, uint32_t usage, uint32_t aspect);
  Image(const Image &) = default;
  Image(Image &&) = default;
  // Through a swap, so that an overwritten image releases its objects in the destructor's order.
  Image &operator=(Image other) noexcept {
    std::swap(image_, other.image_);
    std::swap(memory_, other.memory_);
    std::swap(view_, other.view_);
    std::swap(layout_, other.layout_);
    std::swap(extent_, other.extent_);
    std::swap(format_, other.format_);
    std::swap(aspect_, other.aspect_);
    return *this;
  }
  VkImage handle() const { return image_ ? *image_ : VK_NULL_HANDLE; }
  VkDeviceMemory memory() const { return memory_ ? *memory_ : VK_NULL_HANDLE; }
  VkImageView view() const { return view_ ? *view_ : VK_NULL_HANDLE; }
  VkExtent2D extent() const { return extent_; }
  VkFormat format() const { return format_; }
  uint32_t aspect() const { return aspect_; }
  VkImageLayout layout() const { return layout_ ? *layout_ : VK_IMAGE_LAYOUT_UNDEFINED; }
  void set_layout(VkImageLayout layout) const {  // the cell shared by every copy
    if (layout_) *layout_ = layout;
  }

 private:
  // Released in the reverse order: layout cell, view, memory, image.
  std::shared_ptr<VkImage> image_;
  std::shared_ptr<VkDeviceMemory> memory_;
  std::shared_ptr<VkImageView> view_;
  std::shared_ptr<VkImageLayout> layout_;
  VkExtent2D extent_{};
  VkFormat format_ = VK_FORMAT_UNDEFINED;
  uint32_t aspect_ = 0;
};

// A small buffer written once from a plain record at construction, in host-visible memory
// (host-coherent preferred; other memory is flushed after the write).
class Buffer {
 public:
  Buffer() = default;
  template <class T>
  Buffer(const Device &device, const T &data, uint32_t usage) : size_(sizeof(T)) {
    static_assert(std::is_trivially_copyable_v<T>, "a buffer is made from plain data");
    construct(device, &data, usage);
  }
  VkBuffer handle() const { return buffer_ ? *buffer_ : VK_NULL_HANDLE; }
  VkDeviceMemory memory() const { return memory_ ? *memory_ : VK_NULL_HANDLE; }
  uint64_t size() const { return size_; }

 private:
  void construct(const Device &device, const void *data, uint32_t usage);
  std::shared_ptr<VkBuffer> buffer_;
  std::shared_ptr<VkDeviceMemory> memory_;
  uint64_t size_ = 0;
};

// A linear sampler with one address mode for U, V and W. Compare stays off: the compare op only
// tells samplers apart in the cache.
class Sampler {
 public:
  Sampler() = default;
  Sampler(const Device &device, VkSamplerAddressMode mode, VkCompareOp compare, bool white_border);
  VkSampler handle() const { return sampler_ ? *sampler_ : VK_NULL_HANDLE; }

 private:
  std::shared_ptr<VkSampler> sampler_;
};

// (count, type) pairs: count consecutive bindings of the type, numbered from 0 in list order.
typedef std::vector<std::pair<uint64_t, VkDescriptorType>> BindingList;

// A compute shader module with the layout of its one descriptor set (compute-stage bindings of
// one descriptor each, expanded from the binding list).
class ShaderModule {
 public:
  ShaderModule() = default;
  ShaderModule(const Device &device, const std::vector<uint8_t> &code, const BindingList &bindings);
  VkShaderModule handle() const { return module_ ? *module_ : VK_NULL_HANDLE; }
  VkDescriptorSetLayout layout() const { return layout_ ? *layout_ : VK_NULL_HANDLE; }

 private:
  std::shared_ptr<VkShaderModule> module_;
  std::shared_ptr<VkDescriptorSetLayout> layout_;
};

// A compute pipeline ("main", no pipeline cache) with its own layout: the module's set layout and
// no push constants. It keeps no hold on the module.
class Pipeline {
 public:
  Pipeline() = default;
  Pipeline(const Device &device, const ShaderModule &module);
  void bind(VkCommandBuffer &command_buffer) const;
  VkPipeline handle() const { return pipeline_ ? *pipeline_ : VK_NULL_HANDLE; }
  VkPipelineLayout layout() const { return layout_ ? *layout_ : VK_NULL_HANDLE; }

 private:
  std::shared_ptr<VkPipeline> pipeline_;
  std::shared_ptr<VkPipelineLayout> layout_;
};

// The pool of every descriptor set of one generator: sets freed one by one, 16384 sets, and
// descriptors_per_type (4096 unless a generator needs more) each of SAMPLER, SAMPLED_IMAGE,
// STORAGE_IMAGE and UNIFORM_BUFFER descriptors.
class DescriptorPool {
 public:
  static constexpr uint32_t MAX_SETS = 16384, DESCRIPTORS_PER_TYPE = 4096;
  DescriptorPool() = default;
  explicit DescriptorPool(const Device &device, uint32_t descriptors_per_type = DESCRIPTORS_PER_TYPE);
  VkDescriptorPool handle() const { return pool_ ? *pool_ : VK_NULL_HANDLE; }

 private:
  friend class DescriptorSet;
  std::shared_ptr<VkDescriptorPool> pool_;
};

class DescriptorUpdate;

// One set of a module's layout; its deleter keeps the pool alive until the set is freed.
class DescriptorSet {
 public:
  DescriptorSet() = default;
  DescriptorSet(const Device &device, const DescriptorPool &pool, const ShaderModule &module);
  // An empty update of this set; device must outlive it.
  DescriptorUpdate update(const Device &device) const;
  // Binds the set as set 0 of the pipeline's layout for compute.
  void bind(VkCommandBuffer &command_buffer, const Pipeline &pipeline) const;
  VkDescriptorSet handle() const { return set_ ? *set_ : VK_NULL_HANDLE; }

 private:
  std::shared_ptr<VkDescriptorSet> set_;
};

}  // namespace Core
}  // namespace LSFG
