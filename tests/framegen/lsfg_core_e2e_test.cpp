// End to end on the debug device of frame generation's request: every kind of core object is made,
// used in one recorded, submitted and awaited dispatch of a translated stand-in shader that
// overhangs its images, and destroyed; validation (the report of objects left at device
// destruction included) stays silent, and the stored pixels are the shader's.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "framegen/lsfg_record.h"
#include "framegen/lsfg_resource_cache.h"
#include "lsfg_device_fixture.h"

using namespace LSFG::Core;

namespace {

using LsfgCoreEndToEnd = LsfgDeviceTest;

constexpr uint32_t W = 12, H = 12;  // 2 x 2 groups of 8 x 8 cover 16 x 16
typedef std::array<uint8_t, W * H * 4> Pixels;

// A test-side fill of an image with one colour, left in GENERAL and visible to compute reads.
void fill(VkCommandBuffer cmd, const Image &image, const VkClearColorValue &colour) {
  VkImageMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image.handle();
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  lsfg_vk.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                               0, nullptr, 1, &b);
  lsfg_vk.vkCmdClearColorImage(cmd, image.handle(), VK_IMAGE_LAYOUT_GENERAL, &colour, 1, &b.subresourceRange);
  b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
  b.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
  lsfg_vk.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0,
                               nullptr, 0, nullptr, 1, &b);
  image.set_layout(VK_IMAGE_LAYOUT_GENERAL);
}

VkClearColorValue unorm(int r, int g, int b, int a) {
  VkClearColorValue c{};
  c.float32[0] = r / 255.0f, c.float32[1] = g / 255.0f, c.float32[2] = b / 255.0f, c.float32[3] = a / 255.0f;
  return c;
}

}  // namespace

TEST_F(LsfgCoreEndToEnd, EveryKindOfObjectInOneDispatch) {
  // Resource 274 ("delta[9]"): constant buffer, 2 samplers, 3 sampled images, 1 storage image; it
  // stores the sum of the three textures times the constant block's timestamp.
  const uint32_t resource = 274;
  GeneratorResources r;
  r.device = core;
  r.descriptor_pool = DescriptorPool(core);
  r.shader_objects.shader_loader = [](const std::string &name) {
    return name == "delta[9]" ? standin_code(274) : std::vector<uint8_t>{};
  };
  const VkImageUsageFlags in_usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  const VkImageUsageFlags out_usage =
      VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  {
    std::array<Image, 3> inputs;
    for (Image &i : inputs) i = Image(core, {W, H}, VK_FORMAT_R8G8B8A8_UNORM, in_usage, VK_IMAGE_ASPECT_COLOR_BIT);
    Image output(core, {W, H}, VK_FORMAT_R8G8B8A8_UNORM, out_usage, VK_IMAGE_ASPECT_COLOR_BIT);
    Buffer readback(core, Pixels{}, VK_BUFFER_USAGE_TRANSFER_DST_BIT);

    ShaderModule module =
        lsfg_resource_cache_get_module(r.shader_objects, core, "delta[9]", standin_bindings(resource));
    Pipeline pipeline = lsfg_resource_cache_get_pipeline(r.shader_objects, core, "delta[9]");
    Buffer constants = lsfg_resource_cache_get_buffer(r.buffers_and_samplers, core, 0.5f, false, false);
    std::array<Sampler, 2> samplers{
        lsfg_resource_cache_get_sampler(r.buffers_and_samplers, core, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
                                        VK_COMPARE_OP_NEVER, false),
        lsfg_resource_cache_get_sampler(r.buffers_and_samplers, core, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
                                        VK_COMPARE_OP_ALWAYS, true)};
    DescriptorSet set(core, r.descriptor_pool, module);
    set.update(core)
        .add(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, constants)
        .add(VK_DESCRIPTOR_TYPE_SAMPLER, samplers)
        .add(VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, inputs)
        .add(VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, output)
        .apply();
    // As the generator does once its context is built: the passes keep what they hold.
    r.shader_objects = ShaderObjectCache();

    record_and_wait([&](VkCommandBuffer cmd) {
      fill(cmd, inputs[0], unorm(34, 68, 102, 136));
      fill(cmd, inputs[1], unorm(68, 0, 34, 0));
      fill(cmd, inputs[2], unorm(0, 34, 0, 34));
      lsfg_cmd_clear_image(cmd, output);
      BarrierBatch batch(cmd);
      batch.add_input(inputs).add_output(output).submit();
      pipeline.bind(cmd);
      set.bind(cmd, pipeline);
      lsfg_cmd_dispatch(cmd, (W + 7) / 8, (H + 7) / 8, 1);

      VkImageMemoryBarrier b{};
      b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
      b.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
      b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
      b.oldLayout = output.layout();
      b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
      b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      b.image = output.handle();
      b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      lsfg_vk.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                                   nullptr, 0, nullptr, 1, &b);
      output.set_layout(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
      VkBufferImageCopy copy{};
      copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      copy.imageExtent = {W, H, 1};
      lsfg_vk.vkCmdCopyImageToBuffer(cmd, output.handle(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.handle(), 1,
                                     &copy);
      VkBufferMemoryBarrier host{};
      host.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
      host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
      host.srcQueueFamilyIndex = host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      host.buffer = readback.handle();
      host.size = VK_WHOLE_SIZE;
      lsfg_vk.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1,
                                   &host, 0, nullptr);
    });

    std::vector<uint8_t> p = bytes_of(readback);
    ASSERT_EQ(p.size(), sizeof(Pixels));
    const int want[4] = {51, 51, 68, 85};  // (34+68+0, 68+0+34, 102+34+0, 136+0+34) / 2
    int wrong = 0;
    for (uint32_t i = 0; i < W * H; i++)
      for (int c = 0; c < 4; c++) wrong += std::abs(p[4 * i + c] - want[c]) > 1;
    EXPECT_EQ(wrong, 0) << "first pixel " << int(p[0]) << " " << int(p[1]) << " " << int(p[2]) << " " << int(p[3]);
  }
  r = GeneratorResources();  // the pool and the cached buffers and samplers go before the device
}
