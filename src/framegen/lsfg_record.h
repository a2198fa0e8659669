// What the passes record with the core objects: the descriptor writes of a set (once, when a pass
// is built) and, at each dispatch, image barriers, the binds and the dispatch. Every barrier here
// moves an image to GENERAL and writes that into the image's shared layout cell.
#pragma once
#include <vulkan/vulkan.h>

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "framegen/lsfg_core.h"

namespace LSFG::Core {

// The writes of one set: the n-th add fills binding n (array element 0, one descriptor), so a pass
// adds its resources in the order of the module's binding list. apply() is called once, after the
// last add and before the set is first bound.
class DescriptorUpdate {
 public:
  DescriptorUpdate(const DescriptorSet &set, const Device &device) : set_(set), device_(device) {
    entries_.reserve(16);  // more than any pass's binding list: one allocation per update
  }
  DescriptorUpdate &add(VkDescriptorType type, const Image &image);      // view, layout GENERAL
  DescriptorUpdate &add(VkDescriptorType type, const Sampler &sampler);  // sampler, layout UNDEFINED
  DescriptorUpdate &add(VkDescriptorType type, const Buffer &buffer);    // offset 0, the whole size
  template <class T, size_t N>
  DescriptorUpdate &add(VkDescriptorType type, const std::array<T, N> &list) {
    for (const T &item : list) add(type, item);
    return *this;
  }
  void apply();  // one vkUpdateDescriptorSets with every write; records nothing

 private:
  struct Entry {
    VkDescriptorType type;
    VkDescriptorImageInfo image;
    VkDescriptorBufferInfo buffer;
    bool is_buffer;
  };
  const DescriptorSet &set_;
  const Device &device_;
  std::vector<Entry> entries_;
};

// The image barriers before one dispatch, recorded as one vkCmdPipelineBarrier from compute to
// compute. An input becomes readable after earlier shader writes, an output writable after earlier
// reads; both go to GENERAL, and an image already in GENERAL still gets its barrier.
class BarrierBatch {
 public:
  explicit BarrierBatch(VkCommandBuffer &command_buffer) : command_buffer_(command_buffer) { barriers_.reserve(16); }
  BarrierBatch &add_input(const Image &image);
  BarrierBatch &add_output(const Image &image);
  BarrierBatch &add_input(const std::optional<Image> &image) {
    if (image) add_input(*image);
    return *this;
  }
  template <size_t N>
  BarrierBatch &add_input(const std::array<Image, N> &images) {
    for (const Image &i : images) add_input(i);
    return *this;
  }
  template <size_t N>
  BarrierBatch &add_output(const std::array<Image, N> &images) {
    for (const Image &i : images) add_output(i);
    return *this;
  }
  void submit();  // records every barrier collected, in order; the list is kept
  const std::vector<VkImageMemoryBarrier> &barriers() const { return barriers_; }

 private:
  void add(const Image &image, VkAccessFlags src, VkAccessFlags dst);
  VkCommandBuffer &command_buffer_;
  std::vector<VkImageMemoryBarrier> barriers_;
};

}  // namespace LSFG::Core

// Records a clear of the whole image to zero: UNDEFINED -> GENERAL for the transfer (old contents
// discarded), the clear, then transfer -> compute reads; the cell then reads GENERAL.
void lsfg_cmd_clear_image(VkCommandBuffer &command_buffer, const LSFG::Core::Image &image);
void lsfg_cmd_dispatch(VkCommandBuffer &command_buffer, uint32_t x, uint32_t y, uint32_t z);
// One vkCmdPipelineBarrier with one colour-image barrier (level 0, layer 0, queue families
// ignored) from one layout to another; no layout cell is involved.
void lsfg_cmd_image_barrier(VkCommandBuffer command_buffer, VkImage image, VkImageLayout from, VkImageLayout to,
                            VkPipelineStageFlags src_stage, VkAccessFlags src_access, VkPipelineStageFlags dst_stage,
                            VkAccessFlags dst_access);
