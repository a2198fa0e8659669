// The picture and window passes on lavapipe, drawn into a texture of the test's own in the
// window's format: where the picture lands for each fit and movie setting, the picture controls,
// FXAA, the overlay; and the frame targets, render scale and sample choice they rest on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "gfx/frame_record.h"
#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "gfx/renderer.h"
#include "guest/program_table.h"
#include "support/gpu_fixture.h"
#include "support/log_capture.h"
#include "test_settings.h"

namespace {

// Four distinct colours, so a sampled pixel tells which quarter of the frame it came from. The
// index is row * 2 + column: 0 and 1 are the top pair, 2 and 3 the bottom pair.
const Rgba kQuadrants[4] = {{200, 30, 40, 255}, {20, 180, 60, 255}, {10, 40, 220, 255}, {230, 220, 20, 255}};

// A test calls start() once, fills the main colour target, runs passes() and reads the result
// through shown() and at(). It can change settings between two passes() calls and compare the
// images. render_scale and msaa also shape the targets, so they are set before start() or followed
// by gfx_apply_render_scale().
class PresentPass : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    gfx_renderer_use_device_for_test(dev);
  }
  // The reverse of SetUp: the renderer lets go of its resources before the base fixture is torn
  // down. The current program is global and some tests leave it at 1, so it goes back to 0 for the
  // next test.
  void TearDown() override {
    gfx_renderer_release_for_test();
    program_set_current(0);
    GpuTest::TearDown();
  }
  // The frame targets and presentation resources for a back buffer, drawing into a BGRA8 target.
  void start(int32_t bb_w, int32_t bb_h, uint32_t target_w, uint32_t target_h) {
    gfx_r.bb_width = bb_w, gfx_r.bb_height = bb_h;
    gfx_choose_depth();
    // Depth format and sample count are settled before the targets are made with them. A failed
    // ASSERT further down leaves only start(), not the test that called it.
    gfx_choose_samples();
    ASSERT_TRUE(gfx_make_main_target(gfx_scaled(bb_w), gfx_scaled(bb_h), &gfx_r.main_colour, &gfx_r.main_depth,
                                     &gfx_r.main_msaa));
    target = texture(target_w, target_h, GPU_FORMAT_BGRA8, GPU_TEXTURE_COLOR_TARGET | GPU_TEXTURE_SAMPLER);
    gfx_set_window_target_for_test(target, GPU_FORMAT_BGRA8);
    ASSERT_TRUE(gfx_make_present_pass());
  }
  // The main colour target in four quadrants of kQuadrants (top left, top right, bottom left, right).
  void fill_quadrants() {
    uint32_t w = gpu_texture_width(gfx_r.main_colour), h = gpu_texture_height(gfx_r.main_colour);
    std::vector<Rgba> px(w * h);
    // The comparisons give 0 or 1, and the right and bottom halves begin exactly at w / 2 and h /
    // 2. In a 640 x 480 target, pixel (320, 240) gets 1 * 2 + 1 = 3, the bottom right colour.
    for (uint32_t y = 0; y < h; y++)
      for (uint32_t x = 0; x < w; x++) px[y * w + x] = kQuadrants[(y >= h / 2) * 2 + (x >= w / 2)];
    upload(gfx_r.main_colour, {0, 0, 0, w, h}, px.data(), w * h * 4);
  }
  void fill(const std::vector<Rgba> &px) {
    uint32_t w = gpu_texture_width(gfx_r.main_colour), h = gpu_texture_height(gfx_r.main_colour);
    // The upload reads w * h * 4 bytes from px, so its size has to match the target, which has the
    // scaled size and not always the back buffer's.
    ASSERT_EQ(px.size(), w * h);
    upload(gfx_r.main_colour, {0, 0, 0, w, h}, px.data(), w * h * 4);
  }
  void passes(bool picture = true) {
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
    // The picture pass is recorded first because the window pass draws its result. Waiting for the
    // submit makes the pixels ready for shown().
    if (picture) gfx_picture_pass(cmd);
    gfx_window_pass(cmd);
    submit_and_wait(cmd);
  }
  // The target's pixels as RGBA.
  std::vector<Rgba> shown() {
    std::vector<Rgba> px = pixels(target);
    // The target stores blue first, so {200, 30, 40} reads back as {40, 30, 200} until red and
    // blue change places.
    for (Rgba &p : px) std::swap(p.r, p.b);
    return px;
  }
  Rgba at(const std::vector<Rgba> &px, uint32_t x, uint32_t y) { return px[y * gpu_texture_width(target) + x]; }

  TestGfxSettings settings;
  GpuTexture *target = nullptr;
};

const Rgba kBlack = {0, 0, 0, 255};

// Alpha is not compared. The tolerance is inclusive and holds for each channel by itself, not for
// their sum.
bool near(const Rgba &a, const Rgba &b, int tolerance = 1) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

}  // namespace

// ---- where the picture goes ----

TEST(WindowLayout, FitAndMovieTable) {
  // Movie and line rectangles are edges: left, top, right, bottom. The layout's results are x, y,
  // width, height instead.
  const float movie[4] = {0, 60, 640, 420};  // a 640 x 360 movie in a 640 x 480 frame
  const float small_movie[4] = {160, 120, 480, 360};
  const float lines[4] = {100, 430, 540, 470};  // lines below the movie
  struct Case {
    const char *name;
    float W, H;
    int32_t fit, movie_fit;
    bool zoom_allowed;
    const float *movie, *extra;
    float picture[4];
  };
  // Bars take the smaller scale, min(1920 / 640, 1080 / 480) = 2.25, so 1440 wide and (1920 -
  // 1440) / 2 = 240 from the left; zoom takes the larger, 3. With a movie the scale comes from the
  // movie's size but applies to the whole frame. The small movie is 320 x 240: min(6, 4.5) = 4.5
  // makes it 1440 wide at x 240, so the frame starts at 240 - 160 * 4.5 = -480.
  const Case cases[] = {
      {"bars", 1920, 1080, 0, 0, true, nullptr, nullptr, {240, 0, 1440, 1080}},
      {"stretch", 1920, 1080, 1, 0, true, nullptr, nullptr, {0, 0, 1920, 1080}},
      {"zoom", 1920, 1080, 2, 0, true, nullptr, nullptr, {0, -180, 1920, 1440}},
      {"zoom in program 1 is bars", 1920, 1080, 2, 0, false, nullptr, nullptr, {240, 0, 1440, 1080}},
      {"movie original follows fit", 1920, 1080, 1, 0, true, movie, nullptr, {0, 0, 1920, 1080}},
      // 640 x 360 movie to 1920 x 1080: scale 3, the whole frame 1920 x 1440 moved up by 60 x 3
      {"movie bars", 1920, 1080, 0, 1, true, movie, nullptr, {0, -180, 1920, 1440}},
      {"movie stretch", 1920, 1440, 0, 2, true, movie, nullptr, {0, -240, 1920, 1920}},
      {"movie zoom", 1920, 1440, 0, 3, true, movie, nullptr, {-320, -240, 2560, 1920}},
      {"small movie bars", 1920, 1080, 0, 1, true, small_movie, nullptr, {-480, -540, 2880, 2160}},
  };
  for (const Case &c : cases) {
    GfxWindowLayoutIn in{};
    in.target_width = c.W, in.target_height = c.H;
    in.game_width = 640, in.game_height = 480, in.bb_width = 640, in.bb_height = 480;
    in.fit = c.fit, in.movie_fit = c.movie_fit, in.zoom_allowed = c.zoom_allowed;
    in.movie = c.movie != nullptr, in.movie_rect = c.movie;
    GfxWindowLayout out;
    gfx_window_layout(in, &out);
    // Exact comparison works because the scales here, such as 2.25 and 4.5, have exact float
    // values.
    for (int i = 0; i < 4; i++) EXPECT_EQ(out.picture[i], c.picture[i]) << c.name << " [" << i << "]";
    EXPECT_FALSE(out.has_extra) << c.name;
  }
  // The overlay always takes the bars rectangle; with a 16:9 view the game is wider.
  GfxWindowLayoutIn in{};
  in.target_width = 1920, in.target_height = 1080, in.game_width = 640, in.game_height = 480;
  in.bb_width = 640, in.bb_height = 480, in.fit = 2, in.zoom_allowed = true;
  GfxWindowLayout out;
  gfx_window_layout(in, &out);
  EXPECT_EQ(out.overlay[0], 240);
  EXPECT_EQ(out.overlay[2], 1440);
  // 480 * 16 / 9 is about 853.3, which at scale 2.25 fills 1920. The width is not exact in a
  // float, hence the tolerance of 1.
  in.game_width = 480 * 16.0f / 9.0f;
  gfx_window_layout(in, &out);
  EXPECT_NEAR(out.picture[0], 0, 1);
  EXPECT_NEAR(out.picture[2], 1920, 1);
  EXPECT_NEAR(out.overlay[2], 1920, 1);

  // Lines outside a movie: at the movie's scale, centred, their bottom 3% of the height above
  // the movie picture's bottom edge.
  in = {};
  in.target_width = 1920, in.target_height = 1080, in.game_width = 640, in.game_height = 480;
  in.bb_width = 640, in.bb_height = 480, in.movie_fit = 1, in.movie = true, in.movie_rect = movie;
  in.extra = true, in.extra_rect = lines;
  gfx_window_layout(in, &out);
  ASSERT_TRUE(out.has_extra);
  // es = min(3, 3, 1920 / 440) = 3; x2 = (1920 - 1320) / 2 = 300; y2 = min(1080, 1080) - 32.4 - 120
  EXPECT_EQ(out.extra_scissor[0], 300);
  // The sum gives 927.6, and the scissor holds the whole pixel 927.
  EXPECT_EQ(out.extra_scissor[1], 927);
  EXPECT_EQ(out.extra_scissor[2], 1320);
  EXPECT_EQ(out.extra_scissor[3], 120);
  // This is the whole frame at scale 3, moved so that the lines' corner (100, 430), scaled to
  // (300, 1290), lands on the scissor's corner. The scissor then hides the rest of the frame.
  EXPECT_EQ(out.extra[0], 300 - 300);
  EXPECT_EQ(out.extra[1], 927 - 1290);
  EXPECT_EQ(out.extra[2], 1920);
  EXPECT_EQ(out.extra[3], 1440);
}

TEST_F(PresentPass, BarsStretchAndZoomOnScreen) {
  start(640, 480, 1920, 1080);
  fill_quadrants();
  struct Case {
    int32_t fit;
    int program;
    uint32_t x, y;
    Rgba want;
  };
  // The bars cases sample both sides of each edge, 239 and 240, 1679 and 1680. The rows 535 and
  // 545 keep clear of the seam, where filtering could mix two colours.
  const Case cases[] = {
      {0, 0, 239, 540, kBlack},          {0, 0, 240, 10, kQuadrants[0]},   {0, 0, 1679, 1070, kQuadrants[3]},
      {0, 0, 1680, 540, kBlack},         {1, 0, 0, 0, kQuadrants[0]},      {1, 0, 1919, 1079, kQuadrants[3]},
      {2, 0, 0, 0, kQuadrants[0]},       {2, 0, 1919, 1079, kQuadrants[3]},
      // zoom: the picture's middle row (720 of 1440) sits at y 540
      {2, 0, 10, 535, kQuadrants[0]},    {2, 0, 10, 545, kQuadrants[2]},   {2, 1, 100, 540, kBlack},
  };
  for (const Case &c : cases) {
    settings.fit = c.fit;
    program_set_current(c.program);
    passes();
    std::vector<Rgba> px = shown();
    EXPECT_EQ(at(px, c.x, c.y), c.want) << "fit " << c.fit << " program " << c.program << " at " << c.x << "," << c.y;
  }
  // Depends on the order of the cases: the last one must stay zoom in program 1.
  EXPECT_EQ(gfx_r.picture_rect[0], 240) << "the last pass (zoom in program 1, as bars)";
  EXPECT_EQ(gfx_r.picture_rect[2], 1440);
}

TEST_F(PresentPass, MoviePlacedAloneWithItsLinesLog) {
  start(640, 480, 1920, 1080);
  fill_quadrants();
  settings.movie_fit = 1;
  gfx_r.movie_active = true;
  const float movie[4] = {0, 60, 640, 420};
  memcpy(gfx_r.movie_picture, movie, sizeof movie);
  LogCapture log;
  passes();
  // The same placement a second time must not log again, so the count below is 1 after two passes.
  passes();
  EXPECT_EQ(log.count("gfx: a movie: its 640x360 picture at 0,60 alone, 1920x1080 in the 1920x1080 window"), 1);
  std::vector<Rgba> px = shown();
  // The movie fills the window: its top edge (frame row 60) at y 0.
  EXPECT_EQ(at(px, 5, 2), kQuadrants[0]);
  // Window row y shows frame row (y + 180) / 3, so 1077 is row 419, the movie's last.
  EXPECT_EQ(at(px, 1915, 1077), kQuadrants[3]);
}

TEST_F(PresentPass, IdentityPictureControlsKeepEveryColour) {
  start(64, 64, 64, 64);
  std::vector<Rgba> px(64 * 64);
  // Over 4096 pixels each channel takes all 256 values: red counts up, green steps by 7, blue
  // steps by 5 every 16 pixels. Target and picture have the same size, so scaling adds no error.
  for (uint32_t i = 0; i < px.size(); i++)
    px[i] = {(uint8_t)(i & 255), (uint8_t)((i * 7 + 3) & 255), (uint8_t)((i / 16 * 5) & 255), 255};
  fill(px);
  passes();
  std::vector<Rgba> out = shown();
  int worst = 0;
  for (uint32_t i = 0; i < px.size(); i++) {
    worst = std::max({worst, std::abs(out[i].r - px[i].r), std::abs(out[i].g - px[i].g), std::abs(out[i].b - px[i].b)});
    if (!near(out[i], px[i])) ADD_FAILURE() << "pixel " << i << ": " << out[i] << " for " << px[i];
    if (HasFailure()) break;
  }
  EXPECT_LE(worst, 1);
}

TEST_F(PresentPass, GammaTableAndPictureControls) {
  start(64, 64, 64, 64);
  std::vector<Rgba> px(64 * 64, Rgba{200, 100, 50, 255});
  fill(px);
  for (int i = 0; i < 256; i++) gfx_r.gamma[i][0] = gfx_r.gamma[i][1] = gfx_r.gamma[i][2] = (uint8_t)(255 - i);
  // The table is written directly here, so the flag has to be set by hand to have it taken up.
  gfx_r.lut_dirty = true;
  passes();
  EXPECT_TRUE(near(shown()[100], Rgba{55, 155, 205, 255})) << shown()[100] << ": the table inverts";
  // Without this the inverting table would still act on the cases below.
  gfx_reset_gamma_table();
  struct Case {
    int32_t brightness, contrast, gamma, saturation;
    Rgba want;
  };
  // Neutral is brightness 0 and 100 for the others. Brightness 20 adds 0.2 * 255 = 51, so 200
  // becomes 251. Gamma 200 means exponent 100 / 200, and 255 * sqrt(100 / 255) is about 160. The
  // grey is 59.8 + 58.7 + 5.7 = 124.2.
  const Case cases[] = {
      {20, 100, 100, 100, {251, 151, 101, 255}},  // + 0.2
      {0, 0, 100, 100, {128, 128, 128, 255}},     // no contrast: all 0.5
      {0, 100, 100, 0, {124, 124, 124, 255}},     // grey: 0.299, 0.587, 0.114 of the colour
      {0, 100, 200, 100, {226, 160, 113, 255}},   // exponent 0.5
  };
  for (const Case &c : cases) {
    settings.picture_brightness = c.brightness, settings.picture_contrast = c.contrast;
    settings.picture_gamma = c.gamma, settings.picture_saturation = c.saturation;
    passes();
    Rgba got = shown()[100];
    EXPECT_TRUE(near(got, c.want, 2)) << got << " for " << c.want << " (brightness " << c.brightness << ", contrast "
                                      << c.contrast << ", gamma " << c.gamma << ", saturation " << c.saturation << ")";
  }
}

TEST_F(PresentPass, FxaaOnlyWithOneSample) {
  start(64, 64, 64, 64);
  std::vector<Rgba> px(64 * 64);
  for (uint32_t y = 0; y < 64; y++)
    for (uint32_t x = 0; x < 64; x++) px[y * 64 + x] = x > y ? Rgba{255, 255, 255, 255} : Rgba{0, 0, 0, 255};
  fill(px);
  passes();
  std::vector<Rgba> plain = shown();
  EXPECT_EQ(plain, px) << "the window pass at the picture's size copies it";
  settings.fxaa = 1;
  passes();
  EXPECT_NE(shown(), plain) << "FXAA softens the staircase";
  // fxaa stays 1 and no targets are rebuilt, so the msaa setting by itself has to turn FXAA off.
  for (int32_t msaa : {2, 4, 8}) {
    settings.msaa = msaa;
    passes();
    EXPECT_EQ(shown(), plain) << "no FXAA with msaa " << msaa;
  }
}

TEST_F(PresentPass, OverlayBlendedAtTheBarsRectangle) {
  start(640, 480, 1280, 480);
  fill_quadrants();
  settings.fit = 1;  // the picture stretched; the overlay still at the bars rectangle
  static std::vector<uint8_t> surface(640 * 480 * 4 + 64 * 480);
  // 64 bytes of padding follow each row, so a reader that took rows as 640 * 4 bytes would shear
  // the image.
  const int32_t pitch = 640 * 4 + 64;
  for (uint32_t y = 0; y < 480; y++)
    for (uint32_t x = 0; x < 640; x++) {
      uint8_t *p = &surface[y * pitch + x * 4];
      // The clear half is white too, so only its alpha can keep it off the picture.
      bool opaque = x < 320;
      p[0] = 255, p[1] = 255, p[2] = 255, p[3] = opaque ? 255 : 0;
    }
  static int rect[4];
  // The callbacks capture nothing: surface and rect are static and pitch is a constant.
  settings.cb.overlay_draw = [](bool *redrawn, int32_t *p) -> const void * {
    *redrawn = true;
    *p = pitch;
    return surface.data();
  };
  settings.cb.overlay_set_picture_rect = [](int32_t x, int32_t y, int32_t w, int32_t h) {
    rect[0] = x, rect[1] = y, rect[2] = w, rect[3] = h;
  };
  passes();
  std::vector<Rgba> px = shown();
  // Bars in 1280 x 480 have scale 1, so the overlay is 640 wide at (1280 - 640) / 2 = 320.
  EXPECT_EQ(rect[0], 320);
  EXPECT_EQ(rect[2], 640);
  EXPECT_EQ(at(px, 100, 10), kQuadrants[0]) << "left of the overlay: the stretched picture";
  EXPECT_EQ(at(px, 330, 10), (Rgba{255, 255, 255, 255})) << "the overlay's opaque half";
  // The picture is stretched twofold across, so x 700 shows frame column 350, in the right half.
  EXPECT_EQ(at(px, 700, 10), kQuadrants[1]) << "the overlay's clear half";
}

// ---- targets, scale and samples ----

TEST(RenderScale, ScaleAndSampleTable) {
  // Entry i stands for 1 << i samples: 1, 2, 4, 8.
  const bool lavapipe[4] = {true, false, true, false};  // 1 and 4 samples
  const bool all[4] = {true, true, true, true};
  struct Case {
    int32_t render_scale, msaa;
    const bool *supported;
    float scale;
    int32_t samples;
  };
  // The scale is render_scale / 2 held within 1 to 8: 3 gives 1.5, 1 gives 1 and 20 gives 8.
  // Samples go down to the nearest supported count: 3 becomes 2, and 8 becomes 4 where only 1 and
  // 4 exist.
  const Case cases[] = {
      {3, 1, all, 1.5f, 1}, {1, 1, all, 1.0f, 1},      {0, 1, all, 1.0f, 1},      {20, 1, all, 8.0f, 1},
      {2, 3, all, 1.0f, 2}, {2, 2, lavapipe, 1.0f, 1}, {2, 8, lavapipe, 1.0f, 4}, {2, 16, all, 1.0f, 8},
      {2, 0, all, 1.0f, 1}, {4, 4, lavapipe, 2.0f, 4},
  };
  for (const Case &c : cases) {
    float scale;
    int32_t samples;
    gfx_samples_for(c.render_scale, c.msaa, c.supported, &scale, &samples);
    EXPECT_EQ(scale, c.scale) << "render_scale " << c.render_scale;
    EXPECT_EQ(samples, c.samples) << "msaa " << c.msaa;
  }
}

TEST_F(PresentPass, SampleChoiceOnThisGpu) {
  if (!gpu_supports_sample_count(dev, GPU_FORMAT_RGBA8, 4) || gpu_supports_sample_count(dev, GPU_FORMAT_RGBA8, 2))
    GTEST_SKIP() << "not a GPU with 1 and 4 samples only";
  for (auto [msaa, want] : {std::pair{2, 1}, {8, 4}, {4, 4}}) {
    settings.msaa = msaa;
    gfx_choose_samples();
    EXPECT_EQ(gfx_r.samples, want) << "msaa " << msaa;
  }
}

TEST_F(PresentPass, TargetsAtTheScaledSizeWithMultisampling) {
  settings.render_scale = 3;
  settings.msaa = 4;
  start(320, 240, 320, 240);
  EXPECT_EQ(gpu_texture_width(gfx_r.main_colour), 480u);
  EXPECT_EQ(gpu_texture_height(gfx_r.picture), 360u);
  EXPECT_NE(gfx_r.main_msaa, nullptr);
  EXPECT_NE(gfx_r.msaa_seed, nullptr) << "the seed pipeline at 4 samples";
  GpuTexture *colour, *depth, *msaa;
  ASSERT_TRUE(gfx_make_target_set(64, 32, &colour, &depth, &msaa, true));
  EXPECT_EQ(msaa, nullptr) << "a depth-only target has one sample";
  for (GpuTexture *t : {colour, depth}) gpu_release_texture(dev, t);
  // A target with a side above 100 now fails, here the width of 128. A failed call leaves null
  // pointers, so there is nothing to release. The limit is global and 0 lifts it again.
  gfx_fail_targets_above_for_test(100);
  EXPECT_FALSE(gfx_make_target_set(128, 32, &colour, &depth, &msaa, false));
  EXPECT_EQ(colour, nullptr);
  EXPECT_EQ(depth, nullptr);
  gfx_fail_targets_above_for_test(0);
}

TEST_F(PresentPass, SettingsChangesRebuildOnceAndAFailureIsNotRetried) {
  start(320, 240, 320, 240);
  LogCapture log;
  gfx_apply_render_scale();
  EXPECT_EQ(log.count_prefix("gfx: rendering at"), 0) << "nothing changed";
  // The size stays the same, yet this setting also calls for a rebuild.
  settings.shadows = 1;
  gfx_apply_render_scale();
  EXPECT_TRUE(log.has("gfx: rendering at 1x (320x240), 1 sample")) << log.joined();
  settings.render_scale = 4;
  gfx_apply_render_scale();
  EXPECT_TRUE(log.has("gfx: rendering at 2x (640x480), 1 sample"));
  EXPECT_EQ(gpu_texture_width(gfx_r.picture), 640u);

  gfx_fail_targets_above_for_test(1000);
  settings.render_scale = 8;  // 4x: 1280 x 960
  // An earlier step already logged 1x (320x240), which would be counted with the fallback.
  log.clear();
  // The first call fails, as 1280 is above 1000, and falls back to 1x. The other two see the same
  // setting and do nothing.
  for (int i = 0; i < 3; i++) gfx_apply_render_scale();
  EXPECT_EQ(log.count("gfx: cannot render at 4x with 1 samples"), 1) << log.joined();
  EXPECT_EQ(log.count_prefix("gfx: rendering at 1x (320x240)"), 1) << "the fallback, made once";
  EXPECT_EQ(gpu_texture_width(gfx_r.main_colour), 320u);
  settings.render_scale = 6;  // a new setting is tried: 3x, 960 x 720
  gfx_apply_render_scale();
  EXPECT_TRUE(log.has("gfx: rendering at 3x (960x720), 1 sample"));
  gfx_fail_targets_above_for_test(0);
}

TEST_F(PresentPass, BasicDeviceLacksDepthClampAndAnisotropy) {
  // The variable is set only around gfx_create_device(), since it belongs to the whole process and
  // would reach devices made later.
  setenv("KVR_GPU_BASIC", "1", 1);
  gfx_set_debug_devices_for_test(true);
  LogCapture log;
  GpuDevice *basic = gfx_create_device();
  unsetenv("KVR_GPU_BASIC");
  gfx_set_debug_devices_for_test(false);
  ASSERT_NE(basic, nullptr);
  EXPECT_FALSE(gpu_device_info(basic).depth_clamp);
  EXPECT_FALSE(gpu_device_info(basic).anisotropy);
  EXPECT_FALSE(gfx_r.depth_clamp);
  EXPECT_FALSE(gfx_r.anisotropy);
  EXPECT_TRUE(log.has("gfx: this GPU lacks depth clamping or anisotropic filtering: the device is made without both"));
  gpu_destroy_device(basic);
}

TEST_F(PresentPass, LinesOutsideAMovieAreDrawnAgainAtTheirOwnPlace) {
  start(640, 480, 1920, 1080);
  // Black frame with a mid-grey movie area and white lines below it.
  std::vector<Rgba> px(640 * 480, Rgba{0, 0, 0, 255});
  for (uint32_t y = 60; y < 420; y++)
    for (uint32_t x = 0; x < 640; x++) px[y * 640 + x] = {100, 100, 100, 255};
  // At the movie's scale row 430 would land at 430 * 3 - 180 = 1110, below the window, so the
  // lines show only if drawn separately.
  for (uint32_t y = 430; y < 470; y++)
    for (uint32_t x = 100; x < 540; x++) px[y * 640 + x] = {255, 255, 255, 255};
  fill(px);
  settings.movie_fit = 1;
  gfx_r.movie_active = true;
  const float movie[4] = {0, 60, 640, 420}, lines[4] = {100, 430, 540, 470};
  memcpy(gfx_r.movie_picture, movie, sizeof movie);
  memcpy(gfx_r.extra_rect, lines, sizeof lines);
  gfx_r.extra_valid = true;
  passes();
  std::vector<Rgba> out = shown();
  // The scissor (300, 927, 1320, 120) holds the lines at 3x over the movie, by the maximum.
  EXPECT_EQ(at(out, 960, 980), (Rgba{255, 255, 255, 255})) << "the lines";
  EXPECT_EQ(at(out, 960, 900), (Rgba{100, 100, 100, 255})) << "above the scissor: the movie";
  EXPECT_EQ(at(out, 250, 980), (Rgba{100, 100, 100, 255})) << "left of the scissor: the movie";
  // The flag alone turns the lines off; extra_rect keeps its values. The same pixel then shows
  // frame row (980 + 180) / 3 = 386, inside the grey movie.
  gfx_r.extra_valid = false;
  passes();
  EXPECT_EQ(at(shown(), 960, 980), (Rgba{100, 100, 100, 255})) << "without the lines";
}
