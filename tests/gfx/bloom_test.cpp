// Bloom on lavapipe: the bloom textures' size, the bright pass read back, the glow added at both
// strengths with the picture's alpha kept (one sample and four), none on a shadow map, and its
// place in a frame: after the last 3D draw, before the screen-space draws that follow it.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "frame_run_fixture.h"
#include "gfx/bloom.h"
#include "gfx/frame_record.h"
#include "gfx/frame_run.h"
#include "gfx/render_targets.h"
#include "gfx/renderer.h"
#include "support/log_capture.h"

namespace {

class Bloom : public FrameRun {
 protected:
  void begin(int32_t width = kSide, int32_t height = kSide) {
    start(width, height);
    ASSERT_TRUE(gfx_make_present_pass());
  }
  // Marks a quad as a draw of the 3D scene: a fixed-function draw, not pre-transformed, that
  // carries its CPU vertices.
  static void scene(TestFrame &f, FrameCommand &c) {
    static FfDrawBlock block{};
    f.rec.ff_blocks = &block;
    f.rec.ff_block_count = 1;
    c.ff_block = 0;
    c.cpu_vertices = 1;
  }
};

uint32_t grey(uint8_t alpha, uint8_t v) { return (uint32_t)alpha << 24 | v << 16 | v << 8 | v; }

// What the GPU computes for an opaque uniform picture of one 8-bit level v: the glow of its bright
// pass (k squared times the colour, stored in 8 bits; blurring a uniform texture keeps it), times
// the strength, added.
int expected_level(int v, float strength) {
  float c = v / 255.0f;
  float k = std::fmin(std::fmax((c - 0.6f) / 0.1f, 0.0f), 1.0f);
  float glow = std::round(c * k * k * 255) / 255;
  return std::min(255, (int)std::lround((c + glow * strength) * 255));
}

TEST(BloomSide, AQuarterOfEachSideAndAtLeastOne) {
  const uint32_t cases[][2] = {{1280, 320}, {720, 180}, {6, 1}, {7, 1}, {8, 2}, {3, 1}, {1, 1}, {0, 1}};
  for (const auto &c : cases) EXPECT_EQ(gfx_bloom_side(c[0]), c[1]) << c[0];
}

TEST_F(Bloom, TexturesAreMadeAtAQuarterOfTheDrawnSize) {
  settings.bloom = 1;
  begin(1280, 720);
  TestFrame &f = frame();
  f.clear(0xFF000000);
  scene(f, f.quad(-1, 1, 0.5f, 0xFFFFFFFF));
  run(f);
  uint32_t w, h;
  gfx_bloom_texture_size(&w, &h);
  EXPECT_EQ(w, 320u);
  EXPECT_EQ(h, 180u);
  // A 6 x 6 target: 1 x 1.
  GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
  gfx_current_target = gfx_create_render_target(linear_surface(0x00400000, 6, 6), false);
  ASSERT_NE(gfx_current_target, nullptr);
  gfx_bloom(cmd, 1);
  submit_and_wait(cmd);
  gfx_bloom_texture_size(&w, &h);
  EXPECT_EQ(w, 1u);
  EXPECT_EQ(h, 1u);
  gfx_current_target = nullptr;
}

TEST_F(Bloom, TheBrightPassKeepsWhatIsAboveTheThresholdSquaredIn) {
  begin();
  ASSERT_TRUE(gfx_bloom_shader());
  GpuGraphicsPipeline *plain = gfx_bloom_pipeline(1, false);
  ASSERT_NE(plain, nullptr);
  struct Case {
    uint8_t r, g, b;
    float want[3];  // the values the bright pass gives for the stored colour
  };
  // (0.65, 0.2, 0.2) gives k = 0.5 and (0.1625, 0.05, 0.05); stored in 8 bits, 0.65 is 166/255.
  const Case cases[] = {
      {166, 51, 51, {0.1625f, 0.05f, 0.05f}}, {128, 128, 128, {0, 0, 0}}, {230, 25, 0, {0.9f, 0.1f, 0}}};
  for (const Case &c : cases) {
    GpuTexture *source = texture(8, 8), *out = texture(2, 2);
    std::vector<uint8_t> texels(8 * 8 * 4);
    for (size_t i = 0; i < texels.size(); i += 4)
      texels[i] = c.r, texels[i + 1] = c.g, texels[i + 2] = c.b, texels[i + 3] = 255;
    upload(source, {0, 0, 0, 8, 8}, texels.data(), (uint32_t)texels.size());
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
    const float params[4] = {0, 0.6f, 0, 0};
    gfx_bloom_pass(cmd, plain, out, nullptr, source, params, false);
    submit_and_wait(cmd);
    Rgba got = pixels(out)[0];
    const uint8_t stored[3] = {c.r, c.g, c.b};
    float hi = std::fmax(c.r, std::fmax(c.g, c.b)) / 255.0f;
    float k = std::fmin(std::fmax((hi - 0.6f) / 0.1f, 0.0f), 1.0f);
    const uint8_t values[3] = {got.r, got.g, got.b};
    for (int ch = 0; ch < 3; ch++) {
      EXPECT_NEAR(values[ch], stored[ch] * k * k, 1.0) << "channel " << ch << " of " << got;
      EXPECT_NEAR(values[ch] / 255.0f, c.want[ch], 2.0 / 255) << "channel " << ch << " of " << got;
    }
    EXPECT_EQ(got.a, 255);
  }
  gpu_release_graphics_pipeline(dev, plain);
}

TEST_F(Bloom, TheGlowIsAddedAtEachStrengthAndTheAlphaStays) {
  for (int samples : {1, 4}) {
    settings.msaa = samples;
    begin();
    ASSERT_EQ(gfx_r.samples, samples);
    for (int level : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << samples << " samples, level " << level);
      settings.bloom = level;
      TestFrame &f = frame();
      f.clear(0xFF000000);
      scene(f, f.quad(-1, 1, 0.5f, grey(0x40, 179)));  // 0.7 in 8 bits
      std::vector<Rgba> px = run(f);
      int want = level ? expected_level(179, level == 1 ? 0.2f : 0.4f) : 179;
      for (const Rgba &p : px) {
        ASSERT_NEAR(p.r, want, 2) << p;
        ASSERT_EQ(p.g, p.r);
        ASSERT_EQ(p.a, 0x40) << "the picture's alpha";
      }
    }
    gfx_renderer_release_for_test();
    gfx_renderer_use_device_for_test(dev);
  }
}

TEST_F(Bloom, ComesAfterTheLastSceneDrawAndBeforeTheScreenSpaceDrawsAfterIt) {
  settings.bloom = 1;
  begin();
  const int lit = expected_level(179, 0.2f);
  // The scene, then a screen-space draw on the right half: it is drawn over the glow, as it is.
  TestFrame &f = frame();
  f.clear(0xFF000000);
  scene(f, f.quad(-1, 1, 0.5f, grey(0xFF, 179)));
  f.quad(0, 1, 0.5f, grey(0xFF, 230));
  EXPECT_EQ(gfx_bloom_index(f.record(), 1), 2u);
  std::vector<Rgba> px = run(f);
  EXPECT_NEAR(at(px, 1, 4).r, lit, 2);
  EXPECT_EQ(at(px, 6, 4).r, 230) << "the screen-space draw after the scene gets no glow";

  // The screen-space draw first and the scene last: bloom after the last command, over both.
  TestFrame &g = frame();
  g.clear(0xFF000000);
  g.quad(0, 1, 0.5f, grey(0xFF, 230));
  scene(g, g.quad(-1, 0, 0.5f, grey(0xFF, 179)));
  EXPECT_EQ(gfx_bloom_index(g.record(), 1), 3u);
  px = run(g);
  EXPECT_GT(at(px, 1, 4).r, 179);
  EXPECT_GT(at(px, 6, 4).r, 230);

  // No scene draw, or no commands at all: no bloom.
  TestFrame &h = frame();
  h.clear(0xFF000000);
  h.quad(-1, 1, 0.5f, grey(0xFF, 230));
  EXPECT_EQ(gfx_bloom_index(h.record(), 1), UINT32_MAX);
  EXPECT_EQ(at(run(h), 4, 4).r, 230);
  TestFrame &empty = frame();
  EXPECT_EQ(gfx_bloom_index(empty.record(), 1), UINT32_MAX);
  EXPECT_EQ(at(run(empty), 4, 4).r, 230) << "the target as it was";
  EXPECT_EQ(gfx_bloom_index(f.record(), 0), UINT32_MAX) << "bloom off";
}

TEST_F(Bloom, AFailureIsLoggedOnceAndTurnsBloomOffForTheRun) {
  begin();
  LogCapture log;
  GpuShader *vertex = gfx_r.present_vs;
  gfx_r.present_vs = gfx_r.ff_fs;  // a pipeline of the wrong stage cannot be made
  for (int i = 0; i < 2; i++) {
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
    gfx_bloom(cmd, 1);
    if (i == 0) gfx_r.present_vs = vertex;  // from now on it could be, but bloom stays off
    submit_and_wait(cmd);
  }
  EXPECT_EQ(log.count("gfx: no bloom ("), 1);
  uint32_t w, h;
  gfx_bloom_texture_size(&w, &h);
  EXPECT_EQ(w, 0u);
}

TEST_F(Bloom, NoneOnAShadowMap) {
  settings.bloom = 2;
  settings.shadows = 1;
  begin();
  TestFrame &f = frame();
  f.clear(0xFF000000);
  f.quad(-1, 1, 0.5f, grey(0xFF, 179));
  f.switch_to(linear_surface(0, kSide, kSide), {0x00400000, 0, 0});
  f.clear(0, 1, 2 | 4);
  FrameCommand &shadow = f.quad(-1, 1, 0.5f, 0xFFFFFFFF, 0, true);
  scene(f, shadow);
  shadow.state.colour_write_mask = 0;
  ASSERT_EQ(gfx_bloom_index(f.record(), 2), f.commands.size());
  std::vector<Rgba> px = run(f);
  RenderTarget *t = gfx_find_render_target(0x00400000, kSide, kSide);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->depth_only);
  uint32_t w, h;
  gfx_bloom_texture_size(&w, &h);
  EXPECT_EQ(w, 0u) << "no bloom textures made";
  EXPECT_EQ(at(px, 4, 4).r, 179);
}

}  // namespace
