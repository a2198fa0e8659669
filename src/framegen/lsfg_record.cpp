// Descriptor writes, image barriers, clears and dispatches.
#include "framegen/lsfg_record.h"

#include "framegen/lsfg_vulkan.h"

namespace LSFG::Core {

namespace {

VkImageMemoryBarrier colour_barrier(VkImage image, VkImageAspectFlags aspect, VkAccessFlags src, VkAccessFlags dst,
                                    VkImageLayout from, VkImageLayout to) {
  VkImageMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  b.srcAccessMask = src;
  b.dstAccessMask = dst;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {aspect, 0, 1, 0, 1};
  return b;
}

VkImageMemoryBarrier image_barrier(const Image &image, VkAccessFlags src, VkAccessFlags dst, VkImageLayout from) {
  return colour_barrier(image.handle(), image.aspect(), src, dst, from, VK_IMAGE_LAYOUT_GENERAL);
}

}  // namespace

DescriptorUpdate &DescriptorUpdate::add(VkDescriptorType type, const Image &image) {
  entries_.push_back({type, {VK_NULL_HANDLE, image.view(), VK_IMAGE_LAYOUT_GENERAL}, {}, false});
  return *this;
}

DescriptorUpdate &DescriptorUpdate::add(VkDescriptorType type, const Sampler &sampler) {
  entries_.push_back({type, {sampler.handle(), VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED}, {}, false});
  return *this;
}

DescriptorUpdate &DescriptorUpdate::add(VkDescriptorType type, const Buffer &buffer) {
  entries_.push_back({type, {}, {buffer.handle(), 0, buffer.size()}, true});
  return *this;
}

void DescriptorUpdate::apply() {
  std::vector<VkWriteDescriptorSet> writes(entries_.size());
  for (size_t i = 0; i < entries_.size(); i++) {
    VkWriteDescriptorSet &w = writes[i];
    w = VkWriteDescriptorSet{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set_.handle();
    w.dstBinding = (uint32_t)i;
    w.dstArrayElement = 0;
    w.descriptorCount = 1;
    w.descriptorType = entries_[i].type;
    if (entries_[i].is_buffer)
      w.pBufferInfo = &entries_[i].buffer;
    else
      w.pImageInfo = &entries_[i].image;
  }
  lsfg_vk.vkUpdateDescriptorSets(device_.device, (uint32_t)writes.size(), writes.data(), 0, nullptr);
  entries_.clear();
  entries_.shrink_to_fit();
}

void BarrierBatch::add(const Image &image, VkAccessFlags src, VkAccessFlags dst) {
  barriers_.push_back(image_barrier(image, src, dst, image.layout()));
  image.set_layout(VK_IMAGE_LAYOUT_GENERAL);
}

BarrierBatch &BarrierBatch::add_input(const Image &image) {
  add(image, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
  return *this;
}

BarrierBatch &BarrierBatch::add_output(const Image &image) {
  add(image, VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_SHADER_WRITE_BIT);
  return *this;
}

void BarrierBatch::submit() {
  lsfg_vk.vkCmdPipelineBarrier(command_buffer_, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                               VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 0, nullptr,
                               (uint32_t)barriers_.size(), barriers_.data());
}

}  // namespace LSFG::Core

void lsfg_cmd_clear_image(VkCommandBuffer &command_buffer, const LSFG::Core::Image &image) {
  VkImageMemoryBarrier b =
      LSFG::Core::image_barrier(image, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED);
  lsfg_vk.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                               0, nullptr, 0, nullptr, 1, &b);
  VkClearColorValue zero{};
  lsfg_vk.vkCmdClearColorImage(command_buffer, image.handle(), VK_IMAGE_LAYOUT_GENERAL, &zero, 1,
                               &b.subresourceRange);
  b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
  b.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
  lsfg_vk.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                               0, 0, nullptr, 0, nullptr, 1, &b);
  image.set_layout(VK_IMAGE_LAYOUT_GENERAL);
}

void lsfg_cmd_dispatch(VkCommandBuffer &command_buffer, uint32_t x, uint32_t y, uint32_t z) {
  lsfg_vk.vkCmdDispatch(command_buffer, x, y, z);
}

void lsfg_cmd_image_barrier(VkCommandBuffer command_buffer, VkImage image, VkImageLayout from, VkImageLayout to,
                            VkPipelineStageFlags src_stage, VkAccessFlags src_access, VkPipelineStageFlags dst_stage,
                            VkAccessFlags dst_access) {
  VkImageMemoryBarrier b =
      LSFG::Core::colour_barrier(image, VK_IMAGE_ASPECT_COLOR_BIT, src_access, dst_access, from, to);
  lsfg_vk.vkCmdPipelineBarrier(command_buffer, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}
