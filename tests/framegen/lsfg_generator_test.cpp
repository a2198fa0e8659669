// The frame generator: the scene metric as a pure function over pixel arrays, creation's refusals
// and failures (no object left behind: the debug device reports leaks at its destruction), and
// what present, dispatch and blit_generated record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framegen/lsfg_generator.h"
#include "framegen/lsfg_record.h"
#include "lsfg_device_fixture.h"
#include "lsfg_standin_map.h"

using lsfg::FrameGenerator;
using lsfg::SceneState;

namespace {

std::vector<uint8_t> uniform(uint8_t v) {
  std::vector<uint8_t> p(lsfg::SCENE_BYTES, v);
  for (size_t i = 3; i < p.size(); i += 4) p[i] = 255;
  return p;
}
// Cells of a checker board: bright where (cell row + column) is even when `even`, else dark.
std::vector<uint8_t> checker(bool even, uint8_t bright, uint8_t dark) {
  std::vector<uint8_t> p(lsfg::SCENE_BYTES);
  for (uint32_t y = 0; y < 36; y++)
    for (uint32_t x = 0; x < 64; x++) {
      bool on = ((y / 6 + x / 8) % 2 == 0) == even;
      uint8_t *px = &p[(y * 64 + x) * 4];
      px[0] = px[1] = px[2] = on ? bright : dark;
      px[3] = 0;  // alpha never counts
    }
  return p;
}

// One fed frame: present counts it, the readback folds it in, the decision follows.
bool feed(SceneState &s, const std::vector<uint8_t> &pixels) {
  s.fed_frames++;
  return lsfg::scene_decide(s, lsfg::scene_update(s, pixels.data()), 0.15f);
}

}  // namespace

TEST(SceneMetric, FirstFrameHasNoDifferenceAndMakesNoCut) {
  SceneState s;
  EXPECT_FALSE(feed(s, checker(true, 255, 0)));
  EXPECT_EQ(s.difference, -1.0f);
  EXPECT_NEAR(s.brightness, 0.5f, 1e-6);
  EXPECT_EQ(s.previous_brightness, -1.0f);
}

TEST(SceneMetric, HardCutHoldsForTwoFrames) {
  SceneState s;
  EXPECT_FALSE(feed(s, checker(true, 230, 30)));
  EXPECT_FALSE(feed(s, checker(true, 230, 30)));
  EXPECT_EQ(s.difference, 0.0f);
  EXPECT_TRUE(feed(s, checker(false, 230, 30)));  // every cell moves by 200 / 255
  EXPECT_NEAR(s.difference, 200.0f / 255.0f, 1e-5);
  EXPECT_TRUE(feed(s, checker(false, 230, 30)));   // the frame after the cut
  EXPECT_FALSE(feed(s, checker(false, 230, 30)));  // and no further
}

TEST(SceneMetric, SmallChangesCutOnlyInTheDark) {
  struct Case {
    uint8_t from, to;
    bool cut;
  } cases[] = {
      {5, 12, true},      // 0.020 -> 0.047: a change of 0.027 with the darker frame below 0.03
      {128, 135, false},  // the same change between two mid-grey frames
      {5, 9, false},      // 0.016: too small even in the dark
      {100, 140, true},   // 0.157: at or above the threshold anywhere
      {8, 12, false},     // 0.031 -> 0.047, change 0.016
  };
  for (const Case &c : cases) {
    SceneState s;
    feed(s, uniform(c.from));
    EXPECT_EQ(feed(s, uniform(c.to)), c.cut) << int(c.from) << " -> " << int(c.to) << ": " << s.difference;
  }
}

TEST(FrameGeneratorFlow, DefaultFlowScale) {
  const std::pair<uint32_t, float> cases[] = {{720, 1.0f}, {1080, 1.0f}, {1440, 0.75f},
                                              {2160, 0.5f}, {4320, 0.25f}, {8640, 0.25f}};
  for (auto [h, want] : cases) EXPECT_FLOAT_EQ(FrameGenerator::default_flow_scale(h), want) << h;
}

TEST(FrameGeneratorPool, PoolHoldsTheLargestCount) {
  // 165 sampled images for the passes run once per game frame, 567 per generated frame (quality).
  for (uint32_t n = 1; n <= 7; n++) EXPECT_GE(lsfg::descriptors_per_type(n), 165 + 567 * n) << n;
  EXPECT_EQ(lsfg::descriptors_per_type(1), 4096u);
}

namespace {

LsfgVulkan real;
std::vector<VkFilter> blits;
int barriers = 0;
void spy_blit(VkCommandBuffer cmd, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n,
              const VkImageBlit *r, VkFilter f) {
  blits.push_back(f);
  real.vkCmdBlitImage(cmd, s, sl, d, dl, n, r, f);
}
void spy_barrier(VkCommandBuffer cmd, VkPipelineStageFlags src, VkPipelineStageFlags dst, VkDependencyFlags flags,
                 uint32_t nm, const VkMemoryBarrier *m, uint32_t nb, const VkBufferMemoryBarrier *b, uint32_t ni,
                 const VkImageMemoryBarrier *i) {
  barriers++;
  real.vkCmdPipelineBarrier(cmd, src, dst, flags, nm, m, nb, b, ni, i);
}

class Generator : public LsfgDeviceTest {
 protected:
  void SetUp() override {
    LsfgDeviceTest::SetUp();
    real = loaded;
    blits.clear();
    barriers = 0;
  }
  void TearDown() override {
    generator.reset();
    LsfgDeviceTest::TearDown();
  }
  std::unique_ptr<FrameGenerator> create(const lsfg::Settings &s, VkExtent2D e, const ShaderMap &map) {
    return FrameGenerator::create(core.physical_device, core.device, map, s, e, error);
  }
  std::unique_ptr<FrameGenerator> generator;
  std::string error;
};

}  // namespace

TEST_F(Generator, RefusesZeroCountsSizesAndTooSmallFlowImages) {
  struct Case {
    uint32_t count, w, h;
    float flow;
    const char *error;
  } cases[] = {
      {0, 256, 144, 1.0f, "Invalid frame generation settings."},
      {1, 0, 144, 1.0f, "Invalid frame generation settings."},
      {1, 256, 0, 1.0f, "Invalid frame generation settings."},
      {1, 124, 200, 1.0f, "The frame is too small for frame generation: 124x200 at flow scale 1.00 needs at least 125 pixels a side."},
      {1, 256, 144, 0.5f, "The frame is too small for frame generation: 256x144 at flow scale 0.50 needs at least 125 pixels a side."},
      {1, 256, 144, 0.1f, "The frame is too small for frame generation: 256x144 at flow scale 0.25 needs at least 125 pixels a side."},
  };
  for (const Case &c : cases) {
    error.clear();
    EXPECT_EQ(create({c.count, false, c.flow, false}, {c.w, c.h}, standin_shader_map()), nullptr);
    EXPECT_EQ(error, c.error);
  }
  // The smallest flow size that makes every image at least one pixel.
  generator = create({1, true, 1.0f, false}, {125, 125}, standin_shader_map());
  ASSERT_NE(generator, nullptr) << error;
  EXPECT_EQ(generator->state().performance_context->beta->outputs[5].extent().width, 1u);
}

TEST_F(Generator, MissingShaderLeavesNothingBehind) {
  ShaderMap map = standin_shader_map();
  map.erase("beta[2]");
  EXPECT_EQ(create({3, false, 1.0f, false}, {256, 144}, map), nullptr);
  EXPECT_EQ(error, "Frame generation failed to start: Shader code is empty: beta[2]");
  map = standin_shader_map();
  map.erase("p_generate");
  EXPECT_EQ(create({1, true, 1.0f, false}, {256, 144}, map), nullptr);
  EXPECT_EQ(error, "Frame generation failed to start: Shader code is empty: p_generate");
  // The device's leak report at teardown fails the test if any object was left.
}

TEST_F(Generator, FailureOfTheDescriptorPoolBecomesTheErrorText) {
  lsfg_vk.vkCreateDescriptorPool = [](VkDevice, const VkDescriptorPoolCreateInfo *, const VkAllocationCallbacks *,
                                      VkDescriptorPool *) { return VK_ERROR_OUT_OF_DEVICE_MEMORY; };
  EXPECT_EQ(create({1, false, 1.0f, false}, {256, 144}, standin_shader_map()), nullptr);
  EXPECT_EQ(error, "Frame generation failed to start: Unable to create descriptor pool (error -2)");
}

TEST_F(Generator, QualityModeWithSevenFramesFitsThePool) {
  generator = create({7, false, 1.0f, false}, {256, 144}, standin_shader_map());
  ASSERT_NE(generator, nullptr) << error;
  EXPECT_EQ(generator->state().quality_context->generate->outputs.size(), 7u);
}

TEST_F(Generator, PresentDispatchAndBlitRecording) {
  generator = create({2, false, 1.0f, false}, {256, 144}, standin_shader_map());
  ASSERT_NE(generator, nullptr) << error;
  EXPECT_EQ(generator->settings().count, 2u);
  GpuTexture *frame = texture(256, 144, GPU_FORMAT_RGBA8, GPU_TEXTURE_COLOR_TARGET);
  GpuTexture *target = texture(256, 144, GPU_FORMAT_RGBA8, GPU_TEXTURE_COLOR_TARGET);
  lsfg_vk.vkCmdBlitImage = spy_blit;
  lsfg_vk.vkCmdPipelineBarrier = spy_barrier;
  bool first = true, second = false;
  for (int k = 0; k < 2; k++) {
    record_and_wait([&](VkCommandBuffer cmd) {
      const VkImage image = gpu_vk_image(frame);
      lsfg_cmd_image_barrier(cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                             VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
      generator->present(cmd, gpu_vk_image(frame), {256, 144});
      (k == 0 ? first : second) = generator->dispatch(cmd);
      lsfg_cmd_image_barrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                             VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
    });
    EXPECT_FALSE(generator->scene_cut(0.15f));
  }
  EXPECT_FALSE(first);
  EXPECT_TRUE(second);
  // A frame of the generator's size goes into the source image unfiltered; the scene copy filters.
  ASSERT_EQ(blits.size(), 4u);
  EXPECT_EQ(blits[0], VK_FILTER_NEAREST);
  EXPECT_EQ(blits[1], VK_FILTER_LINEAR);
  EXPECT_EQ(generator->state().scene.fed_frames, 2u);
  EXPECT_EQ(generator->state().quality_context->frame_counter, 2u);

  // An index equal to the count records nothing at all.
  blits.clear();
  barriers = 0;
  record_and_wait([&](VkCommandBuffer cmd) { generator->blit_generated(cmd, 2, gpu_vk_image(target), {0, 0}, {8, 8}); });
  EXPECT_EQ(blits.size(), 0u);
  EXPECT_EQ(barriers, 0);
}
