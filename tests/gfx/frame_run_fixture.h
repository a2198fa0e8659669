// The fixture that replays a frame record built by hand on the test device: the renderer on
// lavapipe with its main frame target, the white texture and the built-in shaders.
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "gfx/frame_run.h"
#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "gfx/pipelines.h"
#include "gfx/renderer.h"
#include "guest/guest_access.h"
#include "support/gpu_fixture.h"
#include "support/guest_memory_fixture.h"
#include "test_frame.h"
#include "test_settings.h"

class FrameRun : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    gfx_renderer_use_device_for_test(dev);
  }
  void start(int32_t width = kSide, int32_t height = kSide) {
    gfx_r.bb_width = width, gfx_r.bb_height = height;
    gfx_choose_depth();
    gfx_choose_samples();
    ASSERT_TRUE(gfx_make_main_target(gfx_scaled(width), gfx_scaled(height), &gfx_r.main_colour, &gfx_r.main_depth,
                                     &gfx_r.main_msaa));
    gfx_r.white = gpu_create_texture(dev, GpuTextureDesc());
    uint32_t white = 0xFFFFFFFF;
    upload(gfx_r.white, {0, 0, 0, 1, 1}, &white, 4);
    ASSERT_TRUE(gfx_make_builtin_shaders());
  }
  void TearDown() override {
    for (TestFrame &f : frames) gfx_release_record_buffers(&f.rec);
    gfx_renderer_release_for_test();
    gfx_stats_reset_for_test();
    GpuTest::TearDown();
  }
  TestFrame &frame() { return frames.emplace_back(); }  // its GPU buffers released at the end
  std::vector<Rgba> run(TestFrame &f, bool textures = false) {
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
    gfx_run_frame(cmd, textures ? &f.rec : f.record());
    submit_and_wait(cmd);
    return pixels(gfx_r.main_colour);
  }
  static Rgba at(const std::vector<Rgba> &px, uint32_t x, uint32_t y) { return px[y * kSide + x]; }

  TestGfxSettings settings;
  std::deque<TestFrame> frames;
};

// Frame execution with guest memory whose contiguous window (memory of its own here) holds the
// test's textures: the window's first window_bytes, from 0x80000000.
class WindowFrame : public FrameRun {
 protected:
  explicit WindowFrame(uint32_t window_bytes) : window_bytes_(window_bytes) {}
  void SetUp() override {
    FrameRun::SetUp();
    ASSERT_TRUE(mem.ok());
    ASSERT_TRUE(mem.back(0x80000000u, window_bytes_));
    guest_windows_clear();
    ASSERT_TRUE(guest_window_add(0x80000000u, window_bytes_, nullptr));
  }
  void TearDown() override {
    guest_windows_clear();
    FrameRun::TearDown();
  }

  GuestMemoryFixture mem{1u << 20};

 private:
  uint32_t window_bytes_;
};

inline const Rgba kBlue = {0, 0, 255, 255}, kRed = {255, 0, 0, 255}, kGreen = {0, 255, 0, 255};

// A red draw over the left half in the partner frame and the right half in this one, shown as an
// in-between frame: the partner draw it is paired with (-1: unpaired), the blend factor, and the
// columns of the middle row that come out red.
struct BlendCase {
  int32_t partner;
  float t;
  uint32_t red_from, red_to;
};
inline const BlendCase kHalfwayCases[] = {
    {0, 0.5f, 2, 6},   // halfway: the middle half
    {0, 0.0f, 0, 4},   // the partner's place
    {0, 1.0f, 4, 8},   // this frame's place
    {-1, 0.5f, 4, 8},  // unpaired: drawn as recorded
};
// The middle row of a kSide-wide picture: red in [red_from, red_to), black elsewhere.
inline void expect_red_columns(const std::vector<Rgba> &px, const BlendCase &k) {
  for (uint32_t x = 0; x < kSide; x++)
    EXPECT_EQ(px[4 * kSide + x], x >= k.red_from && x < k.red_to ? kRed : (Rgba{0, 0, 0, 255}))
        << "column " << x << ", partner " << k.partner << ", t " << k.t;
}
