// The frame-generation bridge: the flow-scale setting, the pacing slot on an injected clock and a
// start without a device on the CPU; then, on the debug device with the stand-in Lossless.dll,
// the start's texts, the failure latch, the scene-detection buffer's failures, a failure while
// feeding, and whole game frames at 256 x 144: every generated frame p of n is lerp(previous,
// current, (p + 1) / (n + 1)) within one step per channel (the stand-in generate shader mixes its
// two frames by the constant block's t).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "framegen/lsfg_bridge.h"
#include "framegen/lsfg_bridge_state.h"
#include "framegen/lsfg_generator.h"
#include "framegen/lsfg_status.h"
#include "host/clock.h"
#include "lsfg_device_fixture.h"
#include "support/log_capture.h"
#include "support/standin_pack.h"
#include "support/test_support.h"

namespace {

uint64_t fake_now = 0;
uint64_t fake_clock(void) { return fake_now; }

struct FlowEnv {
  explicit FlowEnv(const char *value) {
    if (value)
      setenv("KVR_LSFG_FLOW", value, 1);
    else
      unsetenv("KVR_LSFG_FLOW");
  }
  ~FlowEnv() { unsetenv("KVR_LSFG_FLOW"); }
};

const char *kNoDll =
    "Lossless.dll was not found: choose it in Options > Advanced, or put it in the lossless_scaling folder next to the "
    "settings.";

}  // namespace

TEST(LsfgBridgeCpu, FlowScaleFromTheEnvironmentOrTheHeight) {
  struct Case {
    const char *env;
    uint32_t height;
    float want;
  } cases[] = {
      {"2", 1080, 1.0f},   {"0.1", 1080, 0.25f}, {"0.6", 2160, 0.6f},  {"0", 1440, 0.75f}, {"-1", 2160, 0.5f},
      {"abc", 4320, 0.25f}, {"", 1080, 1.0f},     {nullptr, 720, 1.0f}, {nullptr, 1440, 0.75f},
      {nullptr, 2160, 0.5f}, {nullptr, 8640, 0.25f},
  };
  for (const Case &c : cases) {
    FlowEnv env(c.env);
    EXPECT_FLOAT_EQ(lsfg_flow_scale(c.height), c.want) << (c.env ? c.env : "(unset)") << " at " << c.height;
  }
}

TEST(LsfgBridgeCpu, PacingSlotSmoothsGameFrameIntervals) {
  lsfg_clock_ns = fake_clock;
  fake_now = 5'000'000'000;
  EXPECT_EQ(lsfg_frame_slot_ns(3), 0u);  // no previous time yet
  for (int i = 0; i < 20; i++) {
    fake_now += 33'300'000;
    lsfg_frame_slot_ns(3);
  }
  fake_now += 33'300'000;
  const uint64_t settled = lsfg_frame_slot_ns(3);
  EXPECT_NEAR((double)settled, 11'100'000.0, 1000.0);
  fake_now += 300'000'000;  // a pause: the interval keeps its value
  EXPECT_EQ(lsfg_frame_slot_ns(3), settled);
  fake_now += 40'000'000;  // 0.75 x 33.3 + 0.25 x 40 ms
  EXPECT_NEAR((double)lsfg_frame_slot_ns(1), 34'975'000.0, 1000.0);
  fake_now += 20'000'000;
  EXPECT_EQ(lsfg_frame_slot_ns(0), 0u);
  lsfg_clock_ns = host_clock_ns;
}

TEST(LsfgBridgeCpu, FailedStartKeepsItsTextAndResetsTheRest) {
  LogCapture log;
  lsfg_set_settings(4, true);
  EXPECT_EQ(lsfg_current_multiplier(), 4);
  EXPECT_FALSE(lsfg_start(nullptr, "Lossless.dll", "shaders.bin"));
  EXPECT_STREQ(lsfg_status_text(), "Frame generation needs the Vulkan GPU driver.");
  EXPECT_TRUE(log.has("lsfg: Frame generation needs the Vulkan GPU driver."));
  EXPECT_EQ(lsfg_current_multiplier(), 2);
  int dummy = 0;
  EXPECT_EQ(lsfg_feed_frame((GpuCommandBuffer *)&dummy, (GpuTexture *)&dummy, 64, 64), 0u);
  EXPECT_FALSE(lsfg_scene_cut());
  lsfg_present_frame((GpuCommandBuffer *)&dummy, 0, nullptr, 0, 0, (GpuTexture *)&dummy, 64, 64);  // does nothing
  lsfg_set_status("");
}

namespace {

// A GPU device made without frame generation's features.
class LsfgBridgePlainDevice : public GpuTest {};

LsfgVulkan real;
int pools_made = 0;
VkResult counting_pool(VkDevice d, const VkDescriptorPoolCreateInfo *ci, const VkAllocationCallbacks *a,
                       VkDescriptorPool *p) {
  pools_made++;
  (void)d, (void)ci, (void)a, (void)p;
  return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}
std::vector<VkFilter> blit_filters;
void filter_spy(VkCommandBuffer cmd, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n,
                const VkImageBlit *r, VkFilter f) {
  blit_filters.push_back(f);
  real.vkCmdBlitImage(cmd, s, sl, d, dl, n, r, f);
}
void throwing_blit(VkCommandBuffer, VkImage, VkImageLayout, VkImage, VkImageLayout, uint32_t, const VkImageBlit *,
                   VkFilter) {
  throw std::runtime_error("injected blit failure");
}

// Failures of the scene-detection buffer's set-up, injected through the table: the buffer is the
// one of SCENE_BYTES for transfers only, and the next memory allocated is its memory.
enum SceneFailure { SCENE_CREATE, SCENE_NO_MEMORY_TYPE, SCENE_ALLOCATE, SCENE_BIND, SCENE_MAP };
SceneFailure scene_failure;
int scene_buffers_tried = 0;
VkBuffer scene_buffer = VK_NULL_HANDLE;
VkDeviceMemory scene_memory = VK_NULL_HANDLE;
VkResult scene_create_buffer(VkDevice d, const VkBufferCreateInfo *ci, const VkAllocationCallbacks *a, VkBuffer *b) {
  if (ci->size != lsfg::SCENE_BYTES || ci->usage != VK_BUFFER_USAGE_TRANSFER_DST_BIT)
    return real.vkCreateBuffer(d, ci, a, b);
  scene_buffers_tried++;
  if (scene_failure == SCENE_CREATE) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  VkResult r = real.vkCreateBuffer(d, ci, a, b);
  scene_buffer = *b;
  return r;
}
void scene_memory_properties(VkPhysicalDevice p, VkPhysicalDeviceMemoryProperties *props) {
  real.vkGetPhysicalDeviceMemoryProperties(p, props);
  if (scene_buffer && scene_failure == SCENE_NO_MEMORY_TYPE)
    for (uint32_t i = 0; i < props->memoryTypeCount; i++)
      props->memoryTypes[i].propertyFlags &= ~VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
}
VkResult scene_allocate(VkDevice d, const VkMemoryAllocateInfo *ai, const VkAllocationCallbacks *a, VkDeviceMemory *m) {
  if (!scene_buffer || scene_memory) return real.vkAllocateMemory(d, ai, a, m);
  if (scene_failure == SCENE_ALLOCATE) return VK_ERROR_OUT_OF_HOST_MEMORY;
  VkResult r = real.vkAllocateMemory(d, ai, a, m);
  scene_memory = *m;
  return r;
}
VkResult scene_bind(VkDevice d, VkBuffer b, VkDeviceMemory m, VkDeviceSize offset) {
  if (b == scene_buffer && scene_failure == SCENE_BIND) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  return real.vkBindBufferMemory(d, b, m, offset);
}
VkResult scene_map(VkDevice d, VkDeviceMemory m, VkDeviceSize offset, VkDeviceSize size, VkMemoryMapFlags f, void **p) {
  if (m == scene_memory && scene_failure == SCENE_MAP) return VK_ERROR_MEMORY_MAP_FAILED;
  return real.vkMapMemory(d, m, offset, size, f, p);
}

typedef std::vector<uint8_t> Frame;

// A frame of the series k: smooth ramps that move by a few steps from one k to the next, far
// below the scene-cut threshold.
Frame ramp(uint32_t w, uint32_t h, int k) {
  Frame f(w * h * 4);
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      uint8_t *p = &f[(y * w + x) * 4];
      p[0] = (uint8_t)(x / 2 + 3 * k), p[1] = (uint8_t)(y + 5 * k), p[2] = (uint8_t)((x + y) / 4 + 7 * k), p[3] = 255;
    }
  return f;
}
Frame flat(uint32_t w, uint32_t h, uint8_t v) {
  Frame f(w * h * 4, v);
  for (size_t i = 3; i < f.size(); i += 4) f[i] = 255;
  return f;
}

class LsfgBridge : public LsfgDeviceTest {
 protected:
  void SetUp() override {
    LsfgDeviceTest::SetUp();
    if (!dev) return;
    dll_path = dir / "Lossless.dll";
    dxbc::Bytes dll = standin::dll();
    std::ofstream(dll_path, std::ios::binary).write((const char *)dll.data(), (std::streamsize)dll.size());
    cache_path = dir / "data/lossless_scaling/shaders.bin";
    lsfg_set_status("");
  }
  void TearDown() override {
    lsfg_stop();
    lsfg_set_status("");
    lsfg_vk = loaded;
    LsfgDeviceTest::TearDown();
  }
  void start(int32_t multiplier, bool performance) {
    lsfg_set_settings(multiplier, performance);
    ASSERT_TRUE(lsfg_start(dev, dll_path.c_str(), cache_path.c_str())) << lsfg_status_text();
    real = lsfg_vk;
  }
  // A colour target rests as a colour attachment, one that is also sampled in shader-read layout.
  GpuTexture *frame_texture(uint32_t w, uint32_t h, const Frame &pixels, uint32_t usage = GPU_TEXTURE_COLOR_TARGET) {
    GpuTexture *t = texture(w, h, GPU_FORMAT_RGBA8, usage);
    upload(t, {0, 0, 0, w, h}, pixels.data(), (uint32_t)pixels.size());
    return t;
  }
  uint32_t feed(GpuTexture *frame, uint32_t w, uint32_t h) {
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
    uint32_t n = lsfg_feed_frame(cmd, frame, w, h);
    submit_and_wait(cmd);
    return n;
  }
  Frame present(int32_t index, GpuTexture *frame, uint32_t w, uint32_t h, GpuTexture *target, uint32_t tw,
                uint32_t th) {
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
    lsfg_present_frame(cmd, index, frame, w, h, target, tw, th);
    submit_and_wait(cmd);
    return download(target, {0, 0, 0, tw, th});
  }
  // The worst channel difference against lerp(a, b, t).
  static double lerp_error(const Frame &got, const Frame &a, const Frame &b, double t) {
    double worst = 0;
    for (size_t i = 0; i < got.size(); i++) worst = std::max(worst, std::abs(got[i] - (a[i] + (b[i] - a[i]) * t)));
    return worst;
  }

  TempDir dir;
  std::string dll_path, cache_path;
};

}  // namespace

TEST_F(LsfgBridgePlainDevice, GpuCheckTextBecomesTheStatus) {
  EXPECT_FALSE(lsfg_start(dev, "Lossless.dll", "shaders.bin"));
  EXPECT_STREQ(lsfg_status_text(), "The GPU doesn't support the Vulkan memory model.");
  lsfg_set_status("");
}

TEST_F(LsfgBridge, StartTexts) {
  EXPECT_FALSE(lsfg_start(dev, "", cache_path.c_str()));
  EXPECT_STREQ(lsfg_status_text(), kNoDll);
  EXPECT_FALSE(lsfg_start(dev, nullptr, cache_path.c_str()));
  EXPECT_STREQ(lsfg_status_text(), kNoDll);
  const std::string junk = dir / "junk.dll";
  write_text(junk, "not a PE file");
  lsfg_set_settings(3, false);
  EXPECT_FALSE(lsfg_start(dev, junk.c_str(), cache_path.c_str()));
  EXPECT_EQ(std::string(lsfg_status_text()).rfind("Lossless.dll can't be used: ", 0), 0u) << lsfg_status_text();
  EXPECT_EQ(lsfg_current_multiplier(), 2);

  LogCapture log;
  ASSERT_TRUE(lsfg_start(dev, dll_path.c_str(), cache_path.c_str())) << lsfg_status_text();
  EXPECT_STREQ(lsfg_status_text(), "");
  EXPECT_EQ(log.count_prefix("lsfg: on "), 1);
  EXPECT_EQ(log.count_prefix("lsfg: Lossless Scaling's shaders ready in "), 1);
  EXPECT_TRUE(path_exists(cache_path));  // its folder was made
  EXPECT_TRUE(lsfg_start(dev, "", ""));  // started once per process: nothing more happens
  EXPECT_EQ(log.count_prefix("lsfg: Lossless Scaling's shaders ready in "), 1);
}

TEST_F(LsfgBridge, FailedSizesAreNotRetriedUntilTheSizeOrSettingsChange) {
  start(2, false);
  GpuTexture *small = frame_texture(100, 100, flat(100, 100, 9));
  GpuTexture *big = frame_texture(320, 180, flat(320, 180, 9));
  EXPECT_EQ(feed(small, 100, 100), 0u);
  EXPECT_STREQ(lsfg_status_text(),
               "The frame is too small for frame generation: 100x100 at flow scale 1.00 needs at least 125 pixels a side.");
  EXPECT_EQ(lsfg_current_generator(), nullptr);

  lsfg_vk.vkCreateDescriptorPool = counting_pool;  // every build fails from here on
  pools_made = 0;
  EXPECT_EQ(feed(big, 320, 180), 0u);
  EXPECT_EQ(pools_made, 1);
  EXPECT_EQ(std::string(lsfg_status_text()), "Frame generation failed to start: Unable to create descriptor pool (error -2)");
  EXPECT_EQ(feed(big, 320, 180), 0u);  // latched for 320 x 180
  EXPECT_EQ(pools_made, 1);
  lsfg_set_settings(2, false);  // unchanged settings keep the latch
  EXPECT_EQ(feed(big, 320, 180), 0u);
  EXPECT_EQ(pools_made, 1);
  lsfg_set_settings(3, false);  // a changed multiplier clears it
  EXPECT_EQ(feed(big, 320, 180), 0u);
  EXPECT_EQ(pools_made, 2);
  lsfg_set_settings(3, true);  // so does a changed mode
  EXPECT_EQ(feed(big, 320, 180), 0u);
  EXPECT_EQ(pools_made, 3);
  EXPECT_EQ(feed(small, 100, 100), 0u);  // another size is tried (and refused before any pool)
  EXPECT_EQ(feed(big, 320, 180), 0u);    // and then this one again
  EXPECT_EQ(pools_made, 4);

  lsfg_vk.vkCreateDescriptorPool = real.vkCreateDescriptorPool;
  lsfg_set_settings(1, true);  // a multiplier of 1 builds nothing
  EXPECT_EQ(feed(big, 320, 180), 0u);
  EXPECT_EQ(lsfg_current_generator(), nullptr);
  lsfg_set_settings(9, true);  // above 8 counts as 8
  EXPECT_EQ(feed(big, 320, 180), 0u);
  ASSERT_NE(lsfg_current_generator(), nullptr);
  EXPECT_EQ(lsfg_current_generator()->settings().count, 7u);
  EXPECT_EQ(feed(big, 320, 180), 7u);
}

TEST_F(LsfgBridge, FailureWhileFeedingStopsTheGenerator) {
  start(4, false);
  GpuTexture *frame = frame_texture(256, 144, ramp(256, 144, 0));
  EXPECT_EQ(feed(frame, 256, 144), 0u);
  ASSERT_NE(lsfg_current_generator(), nullptr);
  lsfg_vk.vkCmdBlitImage = throwing_blit;
  GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
  EXPECT_EQ(lsfg_feed_frame(cmd, frame, 256, 144), 0u);
  EXPECT_TRUE(gpu_cancel(cmd));  // the recording stopped half-way
  EXPECT_STREQ(lsfg_status_text(), "Frame generation stopped: injected blit failure");
  EXPECT_EQ(lsfg_current_generator(), nullptr);
  lsfg_vk.vkCmdBlitImage = real.vkCmdBlitImage;
  EXPECT_EQ(feed(frame, 256, 144), 0u);  // latched for this size
  EXPECT_EQ(lsfg_current_generator(), nullptr);
}

TEST_F(LsfgBridge, SceneBufferFailuresTurnFrameGenerationOffForTheSize) {
  start(2, false);
  const Frame pixels = ramp(256, 144, 1);
  GpuTexture *frame = frame_texture(256, 144, pixels);
  GpuTexture *target = texture(256, 144, GPU_FORMAT_RGBA8, GPU_TEXTURE_COLOR_TARGET);
  lsfg_vk.vkCreateBuffer = scene_create_buffer;
  lsfg_vk.vkGetPhysicalDeviceMemoryProperties = scene_memory_properties;
  lsfg_vk.vkAllocateMemory = scene_allocate;
  lsfg_vk.vkBindBufferMemory = scene_bind;
  lsfg_vk.vkMapMemory = scene_map;
  const char *create = "Frame generation failed to start: Couldn't create the scene detection buffer.";
  const char *set_up = "Frame generation failed to start: Couldn't set up the scene detection buffer.";
  const struct {
    SceneFailure failure;
    const char *text;
  } cases[] = {{SCENE_CREATE, create}, {SCENE_NO_MEMORY_TYPE, set_up}, {SCENE_ALLOCATE, set_up},
               {SCENE_BIND, set_up}, {SCENE_MAP, set_up}};
  bool performance = false;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.failure);
    lsfg_set_settings(2, performance);  // each case in the other mode, which clears the latch
    performance = !performance;
    lsfg_set_status("");
    scene_failure = c.failure;
    scene_buffer = VK_NULL_HANDLE, scene_memory = VK_NULL_HANDLE, scene_buffers_tried = 0;
    LogCapture log;
    EXPECT_EQ(feed(frame, 256, 144), 0u);
    EXPECT_EQ(scene_buffers_tried, 1);
    EXPECT_STREQ(lsfg_status_text(), c.text);
    EXPECT_EQ(lsfg_current_generator(), nullptr);
    EXPECT_EQ(feed(frame, 256, 144), 0u);  // latched for the size: not built again
    EXPECT_EQ(scene_buffers_tried, 1);
    EXPECT_EQ(log.count_prefix(std::string("lsfg: ") + c.text), 1);
    EXPECT_FALSE(lsfg_scene_cut());
    EXPECT_EQ(present(-1, frame, 256, 144, target, 256, 144), pixels);  // the game goes on without generated frames
  }
  // Everything built before each failure was released (the device's leak report at teardown), and
  // with the buffer's calls working again a changed setting builds the generator.
  lsfg_vk = real;
  lsfg_set_settings(2, performance);
  EXPECT_EQ(feed(frame, 256, 144), 0u);
  ASSERT_NE(lsfg_current_generator(), nullptr) << lsfg_status_text();
  EXPECT_EQ(feed(frame, 256, 144), 1u);
}

TEST_F(LsfgBridge, GameFrameIsBlittedWithoutAGenerator) {
  start(1, false);
  const Frame pixels = ramp(256, 144, 2);
  GpuTexture *frame = frame_texture(256, 144, pixels, GPU_TEXTURE_SAMPLER | GPU_TEXTURE_COLOR_TARGET);
  GpuTexture *target = texture(256, 144, GPU_FORMAT_RGBA8, GPU_TEXTURE_COLOR_TARGET);
  EXPECT_EQ(feed(frame, 256, 144), 0u);
  EXPECT_FALSE(lsfg_scene_cut());
  lsfg_vk.vkCmdBlitImage = filter_spy;
  blit_filters.clear();
  EXPECT_EQ(present(0, frame, 256, 144, target, 256, 144), pixels);  // same size: unfiltered
  GpuTexture *wide = texture(512, 288, GPU_FORMAT_RGBA8, GPU_TEXTURE_COLOR_TARGET);
  Frame scaled = present(-1, frame, 256, 144, wide, 512, 288);
  EXPECT_EQ(blit_filters, (std::vector<VkFilter>{VK_FILTER_NEAREST, VK_FILTER_LINEAR}));
  EXPECT_NEAR(scaled[(100 * 512 + 200) * 4 + 1], pixels[(50 * 256 + 100) * 4 + 1], 1);
}

TEST_F(LsfgBridge, PacingStartsAfreshWithEveryGenerator) {
  start(4, false);
  lsfg_clock_ns = fake_clock;
  fake_now = 9'000'000'000;
  lsfg_frame_slot_ns(3);
  fake_now += 30'000'000;
  EXPECT_EQ(lsfg_frame_slot_ns(3), 10'000'000u);
  EXPECT_EQ(feed(frame_texture(256, 144, ramp(256, 144, 0)), 256, 144), 0u);  // builds a generator
  fake_now += 30'000'000;
  EXPECT_EQ(lsfg_frame_slot_ns(3), 0u);  // no previous time for the new generator
  fake_now += 33'300'000;
  EXPECT_EQ(lsfg_frame_slot_ns(3), 11'100'000u);
  lsfg_clock_ns = host_clock_ns;
}

namespace {

struct Mode {
  int32_t multiplier;
  bool performance;
};
void PrintTo(const Mode &m, std::ostream *os) {
  *os << "x" << m.multiplier << (m.performance ? " performance" : " quality");
}

}  // namespace

class LsfgBridgeFrames : public LsfgBridge, public ::testing::WithParamInterface<Mode> {};

TEST_P(LsfgBridgeFrames, GeneratedFramesInterpolateBetweenGameFrames) {
  const Mode mode = GetParam();
  const uint32_t W = 256, H = 144, n = (uint32_t)mode.multiplier - 1;
  LogCapture log;
  start(mode.multiplier, mode.performance);
  GpuTexture *target = texture(W, H, GPU_FORMAT_RGBA8, GPU_TEXTURE_COLOR_TARGET);
  std::vector<Frame> frames;
  for (int k = 0; k < 4; k++) {
    frames.push_back(ramp(W, H, k));
    GpuTexture *frame = frame_texture(W, H, frames.back());
    const uint32_t count = feed(frame, W, H);
    EXPECT_EQ(count, k == 0 ? 0u : n) << k;
    EXPECT_FALSE(lsfg_scene_cut()) << k;
    EXPECT_FALSE(lsfg_scene_cut()) << "a second query for frame " << k;
    for (uint32_t p = 0; p < count; p++) {
      Frame got = present((int32_t)p, frame, W, H, target, W, H);
      EXPECT_LE(lerp_error(got, frames[k - 1], frames[k], (p + 1.0) / (n + 1.0)), 1.0) << "frame " << k << " p " << p;
    }
    EXPECT_EQ(present(-1, frame, W, H, target, W, H), frames.back()) << k;
  }
  char line[160];
  snprintf(line, sizeof line, "lsfg: generating %u frame%s per game frame at 256x144 (%s mode, flow scale 1.00)", n,
           n == 1 ? "" : "s", mode.performance ? "performance" : "quality");
  EXPECT_TRUE(log.has(line)) << line;
}

INSTANTIATE_TEST_SUITE_P(Multipliers, LsfgBridgeFrames,
                         ::testing::Values(Mode{2, false}, Mode{4, false}, Mode{8, false}, Mode{2, true},
                                           Mode{4, true}, Mode{8, true}),
                         [](const ::testing::TestParamInfo<Mode> &i) {
                           return std::string(i.param.performance ? "Performance" : "Quality") + "X" +
                                  std::to_string(i.param.multiplier);
                         });

TEST_F(LsfgBridge, BlackToWhiteCutHidesTwoGameFrames) {
  start(4, false);
  const uint32_t W = 256, H = 144;
  GpuTexture *black = frame_texture(W, H, flat(W, H, 0)), *white = frame_texture(W, H, flat(W, H, 255));
  struct Step {
    GpuTexture *frame;
    uint32_t count;
    bool cut;
  } steps[] = {{black, 0, false}, {black, 3, false}, {white, 3, true}, {white, 3, true}, {white, 3, false}};
  for (const Step &s : steps) {
    EXPECT_EQ(feed(s.frame, W, H), s.count);
    EXPECT_EQ(lsfg_scene_cut(), s.cut);
    EXPECT_FALSE(lsfg_scene_cut());
  }
}

TEST_F(LsfgBridge, ResizeRebuildsWithoutAStaleFrame) {
  start(4, true);
  GpuTexture *target = texture(320, 180, GPU_FORMAT_RGBA8, GPU_TEXTURE_COLOR_TARGET);
  for (int k = 0; k < 2; k++) feed(frame_texture(256, 144, ramp(256, 144, 5 + k)), 256, 144);
  const lsfg::FrameGenerator *before = lsfg_current_generator();
  ASSERT_NE(before, nullptr);
  const Frame a = ramp(320, 180, 0), b = ramp(320, 180, 1);
  const uint32_t sampled = GPU_TEXTURE_SAMPLER | GPU_TEXTURE_COLOR_TARGET;
  GpuTexture *first = frame_texture(320, 180, a, sampled), *second = frame_texture(320, 180, b, sampled);
  EXPECT_EQ(feed(first, 320, 180), 0u);  // a new generator: no previous frame of this size
  EXPECT_EQ(lsfg_current_generator()->extent().width, 320u);
  EXPECT_EQ(feed(second, 320, 180), 3u);
  for (uint32_t p = 0; p < 3; p++)
    EXPECT_LE(lerp_error(present((int32_t)p, second, 320, 180, target, 320, 180), a, b, (p + 1) / 4.0), 1.0) << p;
}
