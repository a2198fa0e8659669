// The recording operations, watched through a recording wrapper around the function table: every
// call still reaches the driver, and the commands run on lavapipe under synchronisation validation.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "framegen/lsfg_record.h"
#include "framegen/lsfg_resource_cache.h"
#include "lsfg_device_fixture.h"

using namespace LSFG::Core;

namespace {

LsfgVulkan real;

struct Barrier {
  VkPipelineStageFlags src_stage, dst_stage;
  std::vector<VkImageMemoryBarrier> images;
  uint32_t memory_barriers, buffer_barriers;
  VkDependencyFlags flags;
};
struct Write {
  VkWriteDescriptorSet write;
  VkDescriptorImageInfo image;
  VkDescriptorBufferInfo buffer;
};
struct Recorded {
  std::vector<std::string> calls;
  std::vector<Barrier> barriers;
  std::vector<std::vector<Write>> updates;
  std::vector<VkImageLayout> clear_layouts;
  std::vector<VkClearColorValue> clear_colours;
  std::vector<std::array<uint32_t, 3>> dispatches;
};
Recorded rec;

void spy_barrier(VkCommandBuffer cmd, VkPipelineStageFlags src, VkPipelineStageFlags dst, VkDependencyFlags flags,
                 uint32_t nm, const VkMemoryBarrier *m, uint32_t nb, const VkBufferMemoryBarrier *b, uint32_t ni,
                 const VkImageMemoryBarrier *i) {
  rec.calls.push_back("barrier");
  rec.barriers.push_back({src, dst, std::vector<VkImageMemoryBarrier>(i, i + ni), nm, nb, flags});
  real.vkCmdPipelineBarrier(cmd, src, dst, flags, nm, m, nb, b, ni, i);
}
void spy_update(VkDevice d, uint32_t n, const VkWriteDescriptorSet *w, uint32_t nc, const VkCopyDescriptorSet *c) {
  rec.calls.push_back("update");
  std::vector<Write> writes;
  for (uint32_t k = 0; k < n; k++)
    writes.push_back({w[k], w[k].pImageInfo ? *w[k].pImageInfo : VkDescriptorImageInfo{},
                      w[k].pBufferInfo ? *w[k].pBufferInfo : VkDescriptorBufferInfo{}});
  rec.updates.push_back(writes);
  real.vkUpdateDescriptorSets(d, n, w, nc, c);
}
void spy_clear(VkCommandBuffer cmd, VkImage i, VkImageLayout l, const VkClearColorValue *c, uint32_t n,
               const VkImageSubresourceRange *r) {
  rec.calls.push_back("clear");
  rec.clear_layouts.push_back(l);
  rec.clear_colours.push_back(*c);
  real.vkCmdClearColorImage(cmd, i, l, c, n, r);
}
void spy_bind_pipeline(VkCommandBuffer cmd, VkPipelineBindPoint p, VkPipeline pl) {
  rec.calls.push_back(p == VK_PIPELINE_BIND_POINT_COMPUTE ? "bind pipeline" : "bind pipeline (graphics)");
  real.vkCmdBindPipeline(cmd, p, pl);
}
void spy_bind_sets(VkCommandBuffer cmd, VkPipelineBindPoint p, VkPipelineLayout l, uint32_t first, uint32_t n,
                   const VkDescriptorSet *s, uint32_t nd, const uint32_t *d) {
  rec.calls.push_back(p == VK_PIPELINE_BIND_POINT_COMPUTE && first == 0 && n == 1 && nd == 0 ? "bind set"
                                                                                            : "bind set (odd)");
  real.vkCmdBindDescriptorSets(cmd, p, l, first, n, s, nd, d);
}
void spy_dispatch(VkCommandBuffer cmd, uint32_t x, uint32_t y, uint32_t z) {
  rec.calls.push_back("dispatch");
  rec.dispatches.push_back({x, y, z});
  real.vkCmdDispatch(cmd, x, y, z);
}

class Recording : public LsfgDeviceTest {
 protected:
  void SetUp() override {
    LsfgDeviceTest::SetUp();
    real = loaded;
    rec = Recorded{};
    lsfg_vk.vkCmdPipelineBarrier = spy_barrier;
    lsfg_vk.vkUpdateDescriptorSets = spy_update;
    lsfg_vk.vkCmdClearColorImage = spy_clear;
    lsfg_vk.vkCmdBindPipeline = spy_bind_pipeline;
    lsfg_vk.vkCmdBindDescriptorSets = spy_bind_sets;
    lsfg_vk.vkCmdDispatch = spy_dispatch;
  }
};

void expect_barrier(const VkImageMemoryBarrier &b, const Image &i, VkAccessFlags src, VkAccessFlags dst,
                    VkImageLayout from) {
  EXPECT_EQ(b.sType, VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
  EXPECT_EQ(b.srcAccessMask, src);
  EXPECT_EQ(b.dstAccessMask, dst);
  EXPECT_EQ(b.oldLayout, from);
  EXPECT_EQ(b.newLayout, VK_IMAGE_LAYOUT_GENERAL);
  EXPECT_EQ(b.srcQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
  EXPECT_EQ(b.dstQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
  EXPECT_EQ(b.image, i.handle());
  EXPECT_EQ(b.subresourceRange.aspectMask, (VkImageAspectFlags)VK_IMAGE_ASPECT_COLOR_BIT);
  EXPECT_EQ(b.subresourceRange.baseMipLevel, 0u);
  EXPECT_EQ(b.subresourceRange.levelCount, 1u);
  EXPECT_EQ(b.subresourceRange.baseArrayLayer, 0u);
  EXPECT_EQ(b.subresourceRange.layerCount, 1u);
}

const VkAccessFlags READ = VK_ACCESS_SHADER_READ_BIT, WRITE = VK_ACCESS_SHADER_WRITE_BIT;
const VkImageLayout UNDEFINED = VK_IMAGE_LAYOUT_UNDEFINED, GENERAL = VK_IMAGE_LAYOUT_GENERAL;

}  // namespace

// Two steps of a pass: step 1 writes a and b from a cleared c; step 2 reads a and b and writes c.
TEST_F(Recording, TwoStepsOfAPassWithTheirBarriersWritesBindsAndDispatches) {
  ShaderObjectCache shaders;
  shaders.shader_loader = [](const std::string &) { return standin_code(268); };  // 1 sampler, 2 sampled, 2 storage
  BufferSamplerCache constants;
  ShaderModule m = lsfg_resource_cache_get_module(shaders, core, "step", standin_bindings(268));
  Pipeline p = lsfg_resource_cache_get_pipeline(shaders, core, "step");
  Sampler s = lsfg_resource_cache_get_sampler(constants, core, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
                                              VK_COMPARE_OP_NEVER, false);
  DescriptorPool pool(core);
  Image a = image(16, 16), b = image(16, 16), c = image(16, 16), d = image(16, 16);
  DescriptorSet first(core, pool, m), second(core, pool, m);
  first.update(core).add(VK_DESCRIPTOR_TYPE_SAMPLER, s).add(VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, std::array{c, d})
      .add(VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, std::array{a, b}).apply();
  second.update(core).add(VK_DESCRIPTOR_TYPE_SAMPLER, s).add(VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, std::array{a, b})
      .add(VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, std::array{c, d}).apply();

  // Descriptor writes: binding = order of adds, one descriptor each, GENERAL for images.
  ASSERT_EQ(rec.updates.size(), 2u);
  ASSERT_EQ(rec.updates[0].size(), 5u);
  const VkDescriptorType types[] = {VK_DESCRIPTOR_TYPE_SAMPLER, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
                                    VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
                                    VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
  const VkImageView views[] = {VK_NULL_HANDLE, c.view(), d.view(), a.view(), b.view()};
  for (uint32_t n = 0; n < 5; n++) {
    const Write &w = rec.updates[0][n];
    EXPECT_EQ(w.write.dstSet, first.handle());
    EXPECT_EQ(w.write.dstBinding, n);
    EXPECT_EQ(w.write.dstArrayElement, 0u);
    EXPECT_EQ(w.write.descriptorCount, 1u);
    EXPECT_EQ(w.write.descriptorType, types[n]);
    EXPECT_EQ(w.write.pBufferInfo, nullptr);
    EXPECT_EQ(w.write.pTexelBufferView, nullptr);
    EXPECT_EQ(w.image.imageView, views[n]);
    EXPECT_EQ(w.image.sampler, n == 0 ? s.handle() : VK_NULL_HANDLE);
    EXPECT_EQ(w.image.imageLayout, n == 0 ? UNDEFINED : GENERAL);
  }

  record_and_wait([&](VkCommandBuffer cmd) {
    lsfg_cmd_clear_image(cmd, c);
    lsfg_cmd_clear_image(cmd, d);
    BarrierBatch one(cmd);
    one.add_input(std::array{c, d}).add_output(std::array{a, b}).submit();
    p.bind(cmd);
    first.bind(cmd, p);
    lsfg_cmd_dispatch(cmd, 2, 2, 1);
    BarrierBatch two(cmd);
    two.add_input(std::optional<Image>()).add_input(std::optional<Image>(a)).add_input(b);
    two.add_output(c).add_output(d).submit();
    p.bind(cmd);
    second.bind(cmd, p);
    lsfg_cmd_dispatch(cmd, 2, 2, 1);
  });

  EXPECT_EQ(rec.calls, (std::vector<std::string>{"update", "update", "barrier", "clear", "barrier", "barrier",
                                                 "clear", "barrier", "barrier", "bind pipeline", "bind set",
                                                 "dispatch", "barrier", "bind pipeline", "bind set", "dispatch"}));
  ASSERT_EQ(rec.barriers.size(), 6u);
  // The clear of c: UNDEFINED -> GENERAL for the transfer, to zero, then on to compute reads.
  const Barrier &into = rec.barriers[0], &out = rec.barriers[1];
  EXPECT_EQ(into.src_stage, (VkPipelineStageFlags)VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT);
  EXPECT_EQ(into.dst_stage, (VkPipelineStageFlags)VK_PIPELINE_STAGE_TRANSFER_BIT);
  ASSERT_EQ(into.images.size(), 1u);
  expect_barrier(into.images[0], c, 0, VK_ACCESS_TRANSFER_WRITE_BIT, UNDEFINED);
  EXPECT_EQ(rec.clear_layouts[0], GENERAL);
  for (int k = 0; k < 4; k++) EXPECT_EQ(rec.clear_colours[0].float32[k], 0.0f);
  EXPECT_EQ(out.src_stage, (VkPipelineStageFlags)VK_PIPELINE_STAGE_TRANSFER_BIT);
  EXPECT_EQ(out.dst_stage, (VkPipelineStageFlags)VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
  ASSERT_EQ(out.images.size(), 1u);
  expect_barrier(out.images[0], c, VK_ACCESS_TRANSFER_WRITE_BIT, READ, GENERAL);
  // Step 1: inputs c, d (GENERAL after their clears), fresh outputs a, b from UNDEFINED.
  const Barrier &s1 = rec.barriers[4], &s2 = rec.barriers[5];
  for (const Barrier *bb : {&s1, &s2}) {
    EXPECT_EQ(bb->src_stage, (VkPipelineStageFlags)VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    EXPECT_EQ(bb->dst_stage, (VkPipelineStageFlags)VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    EXPECT_EQ(bb->flags, 0u);
    EXPECT_EQ(bb->memory_barriers + bb->buffer_barriers, 0u);
  }
  ASSERT_EQ(s1.images.size(), 4u);
  expect_barrier(s1.images[0], c, WRITE, READ, GENERAL);
  expect_barrier(s1.images[1], d, WRITE, READ, GENERAL);
  expect_barrier(s1.images[2], a, READ, WRITE, UNDEFINED);
  expect_barrier(s1.images[3], b, READ, WRITE, UNDEFINED);
  // Step 2: the outputs of step 1 are read, GENERAL to GENERAL; an absent image adds nothing.
  ASSERT_EQ(s2.images.size(), 4u);
  expect_barrier(s2.images[0], a, WRITE, READ, GENERAL);
  expect_barrier(s2.images[1], b, WRITE, READ, GENERAL);
  expect_barrier(s2.images[2], c, READ, WRITE, GENERAL);
  expect_barrier(s2.images[3], d, READ, WRITE, GENERAL);
  for (const Image *i : {&a, &b, &c, &d}) EXPECT_EQ(i->layout(), GENERAL);
  EXPECT_EQ(rec.dispatches[0], (std::array<uint32_t, 3>{2, 2, 1}));
}

TEST_F(Recording, BarrierBatchEdges) {
  Image fresh = image(), copy = fresh;
  VkCommandBuffer none = VK_NULL_HANDLE;
  BarrierBatch batch(none);
  EXPECT_GE(batch.barriers().capacity(), 16u);
  batch.add_output(fresh);
  EXPECT_EQ(copy.layout(), GENERAL);  // written into the cell every copy shares
  expect_barrier(batch.barriers()[0], fresh, READ, WRITE, UNDEFINED);
  batch.add_input(copy);
  expect_barrier(batch.barriers()[1], fresh, WRITE, READ, GENERAL);
  // More than the reserved 16 grow the list, in order.
  std::array<Image, 7> seven{fresh, fresh, fresh, fresh, fresh, fresh, fresh};
  batch.add_input(seven).add_output(seven).add_input(seven);
  EXPECT_EQ(batch.barriers().size(), 23u);
  EXPECT_EQ(batch.barriers()[22].dstAccessMask, READ);
  EXPECT_EQ(rec.calls, std::vector<std::string>{});  // nothing recorded before submit

  // A clear of an image already in GENERAL still starts from UNDEFINED; submit keeps the list.
  record_and_wait([&](VkCommandBuffer cmd) {
    lsfg_cmd_clear_image(cmd, fresh);
    BarrierBatch again(cmd);
    again.add_input(fresh);
    again.submit();
    again.submit();
  });
  ASSERT_EQ(rec.barriers.size(), 4u);
  EXPECT_EQ(rec.barriers[0].images[0].oldLayout, UNDEFINED);
  EXPECT_EQ(rec.barriers[2].images.size(), 1u);
  EXPECT_EQ(rec.barriers[3].images.size(), 1u);
}

TEST_F(Recording, DescriptorUpdateOfABufferASamplerAndTwoImages) {
  ShaderModule m(core, standin_code(274), {{1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER}, {1, VK_DESCRIPTOR_TYPE_SAMPLER},
                                           {2, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE}});
  DescriptorPool pool(core);
  DescriptorSet set(core, pool, m);
  Buffer buffer(core, lsfg_constant_block(false, 1, 0.5f), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
  Sampler sampler(core, VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_COMPARE_OP_NEVER, false);
  Image x = image(), y = image();
  DescriptorUpdate update = set.update(core);
  update.add(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, buffer).add(VK_DESCRIPTOR_TYPE_SAMPLER, sampler);
  update.add(VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, x).add(VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, y);
  EXPECT_TRUE(rec.updates.empty());
  update.apply();
  ASSERT_EQ(rec.updates.size(), 1u);
  const std::vector<Write> &w = rec.updates[0];
  ASSERT_EQ(w.size(), 4u);
  for (uint32_t n = 0; n < 4; n++) EXPECT_EQ(w[n].write.dstBinding, n);
  EXPECT_EQ(w[0].write.descriptorType, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
  EXPECT_EQ(w[0].write.pImageInfo, nullptr);
  EXPECT_EQ(w[0].buffer.buffer, buffer.handle());
  EXPECT_EQ(w[0].buffer.offset, 0u);
  EXPECT_EQ(w[0].buffer.range, 48u);
  EXPECT_EQ(w[1].image.sampler, sampler.handle());
  EXPECT_EQ(w[1].image.imageView, VK_NULL_HANDLE);
  EXPECT_EQ(w[2].image.imageView, x.view());
  EXPECT_EQ(w[3].image.imageView, y.view());
}
