// The game's own render targets on lavapipe: drawn sizes at fractional scales, replacement, the
// 65th target, shadow maps, targets sampled by later draws and by the draw that fills them, clipped
// copies, and multisampled targets whose samples are seeded again after each resolving pass.
#include <gtest/gtest.h>

#include <vector>

#include "frame_run_fixture.h"
#include "gfx/render_targets.h"
#include "gfx/renderer.h"
#include "gfx/texture_cache.h"
#include "support/log_capture.h"

namespace {

class Targets : public FrameRun {
 protected:
  void TearDown() override {
    gfx_switches = GfxSwitches();
    gfx_recording_reset_for_test();
    FrameRun::TearDown();
  }
  // A full-target quad showing stage 0's texture, point-sampled, read from a render target.
  FrameCommand &sampling(TestFrame &f, const SurfaceRef &surface, uint32_t side, bool mirrored = false) {
    uint32_t first = (uint32_t)f.vertices.size();
    FrameCommand &c = f.quad(-1, 1, 0.5f, 0xFF000000);
    DrawState &s = c.state;
    s.ff.color_op[0][1] = s.ff.alpha_op[0][1] = 2;  // the texture
    s.ff.stage_misc[0][1] = 1;
    s.ff.tc_scale[0][0] = s.ff.tc_scale[0][1] = 1;
    s.stages[0] = {surface.address, surface.format, surface.size, 1, 1, 0, 1, 1, {}};
    if (mirrored)
      for (uint32_t i = first; i < f.vertices.size(); i++) f.vertices[i].tc[0][0] = 1 - f.vertices[i].tc[0][0];
    target_refs.push_back({f.commands.size() - 1, {nullptr, surface.address, side, side}});
    return c;
  }
  // The record with the stage references the hand-off gives surfaces noted as targets.
  std::vector<Rgba> run_sampling(TestFrame &f) {
    f.record();
    f.refs.assign(4 * f.commands.size(), TextureRef{});
    for (auto &r : target_refs) f.refs[4 * r.first] = r.second;
    f.rec.texture_refs = f.refs.data();
    target_refs.clear();
    return run(f, true);
  }
  std::vector<std::pair<size_t, TextureRef>> target_refs;
};

TEST_F(Targets, DrawnSizesFollowTheScaleAndShadowMapsStayAtTheGameSizeWithLowShadows) {
  struct Case {
    int32_t render_scale;
    uint8_t shadows;
    uint32_t width, height;
    bool depth_only;
    uint32_t drawn_width, drawn_height;
  } cases[] = {
      {3, 0, 640, 480, false, 960, 720}, {3, 0, 101, 7, false, 152, 11}, {3, 1, 101, 7, false, 152, 11},
      {3, 1, 64, 32, true, 64, 32},      {4, 0, 64, 32, true, 128, 64},  {2, 1, 33, 1, false, 33, 1},
  };
  for (const Case &k : cases) {
    settings.render_scale = k.render_scale;
    settings.shadows = k.shadows;
    start();
    RenderTarget *t = gfx_create_render_target(linear_surface(0x00100000, k.width, k.height), k.depth_only);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->drawn_width, k.drawn_width) << k.width << " at setting " << k.render_scale;
    EXPECT_EQ(t->drawn_height, k.drawn_height) << k.height << " at setting " << k.render_scale;
    EXPECT_EQ(gpu_texture_width(t->colour), k.drawn_width);
    EXPECT_EQ(gpu_texture_height(t->depth), k.drawn_height);
    gfx_renderer_release_for_test();
    gfx_renderer_use_device_for_test(dev);
  }
}

TEST_F(Targets, ASurfaceBackAtAnotherSizeReplacesItsTarget) {
  settings.render_scale = 2;
  start();
  LogCapture log;
  RenderTarget *first = gfx_create_render_target(linear_surface(0x00200000, 512, 512), false);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(gfx_create_render_target(linear_surface(0x80200000, 512, 512), false), first) << "bit 31 is not the key";
  ASSERT_NE(gfx_create_render_target(linear_surface(0x00300000, 16, 16), false), nullptr);  // moves into its place
  RenderTarget *second = gfx_create_render_target(linear_surface(0x00200000, 256, 256), false);
  ASSERT_NE(second, nullptr);
  uint32_t count = 0;
  gfx_render_targets(&count);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(gfx_find_render_target(0x00200000, 512, 512), nullptr);
  EXPECT_EQ(gfx_find_render_target(0x00200000, 256, 256), second);
  EXPECT_NE(gfx_find_render_target(0x00300000, 16, 16), nullptr);
  EXPECT_EQ(gpu_texture_width(second->colour), 256u);
  EXPECT_EQ(log.count("gfx: render target 512x512 at 0x00200000 (LIN_A8R8G8B8), drawn at 512x512"), 1);
  EXPECT_EQ(log.count("gfx: render target 256x256 at 0x00200000 (LIN_A8R8G8B8), drawn at 256x256"), 1);
}

TEST_F(Targets, TheCurrentTargetFollowsItsEntryWhenACopyReplacesAnother) {
  settings.render_scale = 2;
  start();
  SurfaceRef a = linear_surface(0x00100000, kSide, kSide), b = linear_surface(0x00200000, kSide, kSide);
  SurfaceRef c = linear_surface(0x00300000, kSide, kSide);
  TestFrame &f = frame();
  f.switch_to(a);
  f.switch_to(b);
  f.switch_to(c);  // the last entry
  f.clear(0xFFFF0000);
  // A's surface comes back at another size: A goes and C moves into its entry.
  f.copy(b, linear_surface(0x00100000, 4, 4), 0, 0, 4, 4, 0, 0);
  f.quad(-1, 0, 0.5f, 0xFF0000FF);
  run(f);
  RenderTarget *t = gfx_find_render_target(0x00300000, kSide, kSide);
  ASSERT_NE(t, nullptr);
  std::vector<Rgba> px = pixels(t->colour);
  EXPECT_EQ(at(px, 1, 4), kBlue);
  EXPECT_EQ(at(px, 6, 4), kRed);
}

TEST_F(Targets, TheSixtyFifthTargetIsRefusedOnceInTheLogAndItsDrawsLandOnTheBackBuffer) {
  settings.render_scale = 2;
  start();
  LogCapture log;
  for (uint32_t i = 0; i < GFX_MAX_RENDER_TARGETS; i++)
    ASSERT_NE(gfx_create_render_target(linear_surface(0x00100000 + i * 0x1000, 4, 4), false), nullptr);
  EXPECT_EQ(gfx_create_render_target(linear_surface(0x00200000, 4, 4), false), nullptr);
  TestFrame &f = frame();
  f.clear(0xFF00FF00);
  f.switch_to(linear_surface(0x00200000, 4, 4));
  f.quad(0, 1, 0.5f, 0xFF0000FF);
  std::vector<Rgba> px = run(f);
  EXPECT_EQ(at(px, 1, 4), kGreen);
  EXPECT_EQ(at(px, 6, 4), kBlue);
  EXPECT_EQ(log.count("gfx: more than 64 render targets"), 1);
}

TEST_F(Targets, APassWithoutColourIsAShadowMapKeyedByItsDepthSurface) {
  settings.render_scale = 4;
  settings.shadows = 1;
  start();
  LogCapture log;
  SurfaceRef format_only = linear_surface(0, 64, 32);
  RenderTarget *t = gfx_switch_target(format_only, {0x00400000, 0, 0});
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->key, 0x00400000u);
  EXPECT_TRUE(t->depth_only);
  EXPECT_EQ(t->drawn_width, 64u);
  EXPECT_EQ(t->msaa, nullptr);
  EXPECT_EQ(log.count("gfx: render target 64x32 at 0x00400000 (LIN_A8R8G8B8), depth only: a shadow map, drawn at "
                      "64x32"),
            1);
  RenderTarget *none = gfx_switch_target(format_only, {});
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->key, 0x7FFFF000u);
  EXPECT_FALSE(none->depth_only);
  EXPECT_EQ(gfx_switch_target({}, {0x00400000, 0, 0}), nullptr) << "the back buffer";
  // The shadow map is read through its depth texture.
  EXPECT_EQ(gfx_stage_texture({nullptr, 0x00400000, 64, 32}), t->depth);
  EXPECT_EQ(gfx_stage_texture({nullptr, 0x00500000, 64, 32}), gfx_r.white);
}

TEST_F(Targets, NotedSurfacesResolveToTheirTargetsAndShadowMapsOnlyThroughDepthFormats) {
  settings.render_scale = 2;
  start();
  SurfaceRef colour = linear_surface(0x00400000, 8, 8);
  gfx_note_render_target(&colour, 0);
  SurfaceRef shadow = linear_surface(0x00500000, 8, 8);
  gfx_note_render_target(&shadow, 1);
  TextureRef ref;
  gfx_resolve_texture(&ref, {0x80400000, colour.format, colour.size, 1, 1, 0, 1, 1, {}});
  EXPECT_EQ(ref.texture, nullptr);
  EXPECT_EQ(ref.address, 0x80400000u);
  EXPECT_EQ(ref.width, 8u);
  uint32_t depth_format = 0x2Eu << 8;
  gfx_resolve_texture(&ref, {0x00500000, depth_format, shadow.size, 1, 1, 0, 1, 1, {}});
  EXPECT_EQ(ref.address, 0x00500000u);
  EXPECT_EQ(ref.height, 8u);
  // At another size it is not the target.
  gfx_resolve_texture(&ref, {0x00400000, colour.format, linear_surface(0, 16, 16).size, 1, 1, 0, 1, 1, {}});
  EXPECT_EQ(ref.width, 0u);
}

TEST_F(Targets, ALaterDrawSamplesWhatATargetGotAndADrawReadingItsOwnTargetReadsASnapshot) {
  settings.render_scale = 3;  // 1.5x: the surface is drawn at 12 x 12
  start();
  SurfaceRef surface = linear_surface(0x00400000, kSide, kSide);
  TestFrame &f = frame();
  f.switch_to(surface);
  f.clear(0xFFFF0000);
  f.quad(-1, 0, 0.5f, 0xFF0000FF);  // left half blue, right half red
  // Mirrored in place: the draw reads its own target, so it reads a copy taken before it.
  sampling(f, surface, kSide, true);
  f.switch_to({});
  f.clear(0xFF000000);
  sampling(f, surface, kSide);
  std::vector<Rgba> px = run_sampling(f);
  RenderTarget *t = gfx_find_render_target(0x00400000, kSide, kSide);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->drawn_width, 12u);
  std::vector<Rgba> own = pixels(t->colour);
  EXPECT_EQ(own[6 * 12 + 1], kRed);
  EXPECT_EQ(own[6 * 12 + 10], kBlue);
  EXPECT_EQ(own[6 * 12 + 5], kRed) << "the viewport covers the whole target";
  EXPECT_EQ(gfx_stats.passes[2].load(), 1u) << "one snapshot";
  uint32_t main_side = (uint32_t)gfx_scaled(kSide);
  EXPECT_EQ(px[4 * main_side + 1], kRed);
  EXPECT_EQ(px[4 * main_side + main_side - 2], kBlue);
  EXPECT_EQ(gfx_stats.recorded_draws.load(), 3u);
}

TEST_F(Targets, AShadowMapSampledWhileItIsDrawnLeavesTheDrawOut) {
  settings.render_scale = 2;
  start();
  LogCapture log;
  SurfaceRef format_only = linear_surface(0, kSide, kSide);
  SurfaceRef depth_view = {0x00400000, 0x2Eu << 8, format_only.size};
  TestFrame &f = frame();
  f.switch_to(format_only, {0x00400000, 0, 0});
  f.clear(0xFF000000);
  sampling(f, depth_view, kSide);
  sampling(f, depth_view, kSide);
  run_sampling(f);
  EXPECT_EQ(gfx_stats.recorded_draws.load(), 0u);
  EXPECT_EQ(log.count("gfx: a draw samples the shadow map it draws into at 0x00400000: left out"), 1);
}

TEST_F(Targets, CopiesAreClippedToBothTargets) {
  settings.render_scale = 2;
  start();
  SurfaceRef src = linear_surface(0x00100000, 16, 16), dst = linear_surface(0x00200000, 32, 16);
  struct Case {
    int32_t x, w, dx;
    uint32_t blue_from, blue_to;  // destination columns that get the source
  } cases[] = {
      {-8, 16, 0, 8, 16},   // the source starts left of the target: the destination moves right
      {0, 16, -4, 0, 12},   // the destination starts left of its target: the source moves right
      {8, 64, 28, 28, 32},  // wider than both: cut at the destination's edge
      {0, 0, 0, 0, 0},      // empty
  };
  for (const Case &k : cases) {
    TestFrame &f = frame();
    f.switch_to(src);
    f.clear(0xFF0000FF);
    f.switch_to(dst);
    f.clear(0xFFFF0000);
    f.copy(src, dst, k.x, 0, k.w, 16, k.dx, 0);
    run(f);
    std::vector<Rgba> px = pixels(gfx_find_render_target(0x00200000, 32, 16)->colour);
    for (uint32_t x = 0; x < 32; x++)
      EXPECT_EQ(px[5 * 32 + x], x >= k.blue_from && x < k.blue_to ? kBlue : kRed)
          << "column " << x << " of copy at " << k.x;
  }
  EXPECT_EQ(gfx_stats.passes[3].load(), 3u);
  // Onto the back buffer; a copy of a target onto itself does nothing.
  TestFrame &f = frame();
  f.clear(0xFF00FF00);
  f.copy(src, {}, 0, 0, 4, 8, 2, 0);
  f.copy(src, src, 0, 0, 4, 4, 8, 8);
  std::vector<Rgba> px = run(f);
  EXPECT_EQ(at(px, 1, 3), kGreen);
  EXPECT_EQ(at(px, 3, 3), kBlue);
  EXPECT_EQ(at(px, 6, 3), kGreen);
  EXPECT_EQ(gfx_stats.passes[3].load(), 4u);
}

TEST_F(Targets, FourSampleTargetsAreSeededAgainAfterACopyOrEveryPassWhenResolvingOnly) {
  for (bool resolve_only : {false, true}) {
    settings.msaa = 4;
    settings.render_scale = 2;
    gfx_switches.msaa_resolve_only = resolve_only;
    start();
    ASSERT_EQ(gfx_r.samples, 4);
    gfx_make_present_pass();
    gfx_make_msaa_seed();
    ASSERT_NE(gfx_r.msaa_seed, nullptr);
    SurfaceRef surface = linear_surface(0x00400000, kSide, kSide), other = linear_surface(0x00500000, kSide, kSide);
    TestFrame &first = frame();
    first.switch_to(other);
    first.clear(0xFF00FF00);
    first.switch_to(surface);
    first.clear(0xFFFF0000);
    first.quad(-1, 0, 0.5f, 0xFF0000FF);  // left half blue
    first.copy(other, surface, 0, 0, 2, kSide, 6, 0);  // the last two columns green
    run(first);
    EXPECT_EQ(gfx_stats.passes[1].load(), 0u) << "colour clears need no seed";
    TestFrame &second = frame();
    second.switch_to(surface);
    second.quad(-1, -0.5f, 0.5f, 0xFF000000);  // the first two columns black
    second.switch_to({});
    second.switch_to(surface);
    second.quad(-0.5f, 0, 0.5f, 0xFFFFFF00);  // a new pass: columns 2 and 3 yellow
    run(second);
    // After the copy the samples are refilled once; when resolving only, every pass refills them.
    EXPECT_EQ(gfx_stats.passes[1].load(), resolve_only ? 2u : 1u);
    // The copied green survives the passes after it: their samples were seeded from it.
    std::vector<Rgba> px = pixels(gfx_find_render_target(0x00400000, kSide, kSide)->colour);
    const Rgba black = {0, 0, 0, 255}, yellow = {255, 255, 0, 255};
    const Rgba expected[8] = {black, black, yellow, yellow, kRed, kRed, kGreen, kGreen};
    for (uint32_t x = 0; x < kSide; x++)
      EXPECT_EQ(px[3 * kSide + x], expected[x]) << "column " << x << ", resolve only " << resolve_only;
    for (TestFrame &t : frames) gfx_release_record_buffers(&t.rec);
    frames.clear();
    gfx_renderer_release_for_test();
    gfx_renderer_use_device_for_test(dev);
    gfx_stats_reset_for_test();
  }
}

}  // namespace
