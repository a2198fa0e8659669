// The window: swapchain presentation under a private Xvfb, resizing, present modes, frames in flight.
#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>

#include "support/gpu_fixture.h"
#include "support/xvfb.h"

namespace {

// One X server and SDL video for the suite (SDL's X11 driver does not start twice in a process).
class WindowTest : public GpuTest {
 protected:
  static void SetUpTestSuite() { suite_.start(320, 240); }
  static void TearDownTestSuite() { suite_.stop(); }
  void SetUp() override {
    ASSERT_TRUE(suite_.server && suite_.server->ok()) << "Xvfb did not start";
    ASSERT_TRUE(suite_.video) << "no SDL video on the X server";
    xvfb_ = suite_.server;
    GpuTest::SetUp();  // the device is made before the window, as the renderer does
    window_ = SDL_CreateWindow("gpu test", 0, 0, 160, 120, SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    SDL_PumpEvents();
    ASSERT_TRUE(gpu_claim_window(dev, window_)) << gpu_error();
  }
  void TearDown() override {
    if (dev) gpu_release_window(dev);
    GpuTest::TearDown();
    if (window_) SDL_DestroyWindow(window_);
  }
  // Presents one frame cleared to colour; the size of the swapchain texture it drew.
  void present(const float colour[4], uint32_t *w = nullptr, uint32_t *h = nullptr) {
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
    GpuTexture *tex = nullptr;
    uint32_t tw = 0, th = 0;
    ASSERT_TRUE(gpu_acquire_swapchain_texture(cmd, &tex, &tw, &th)) << gpu_error();
    ASSERT_NE(tex, nullptr);
    GpuColorTargetInfo c;
    c.texture = tex;
    c.load = GPU_CLEAR;
    for (int i = 0; i < 4; i++) c.clear[i] = colour[i];
    ASSERT_TRUE(gpu_begin_render_pass(cmd, &c, nullptr)) << gpu_error();
    gpu_end_render_pass(cmd);
    EXPECT_FALSE(gpu_cancel(cmd)) << "a command buffer holding a swapchain texture is submitted";
    ASSERT_TRUE(gpu_submit(cmd)) << gpu_error();
    if (w) *w = tw;
    if (h) *h = th;
  }
  unsigned long screen_pixel(int x, int y) { return xvfb_->pixel(x, y); }
  static inline XvfbVideo suite_;
  static inline Xvfb *xvfb_ = nullptr;
  SDL_Window *window_ = nullptr;
};

}  // namespace

TEST_F(WindowTest, PresentedFramesReachTheScreen) {
  EXPECT_EQ(gpu_swapchain_format(dev), GPU_FORMAT_BGRA8);
  EXPECT_EQ(gpu_present_mode(dev), GPU_PRESENT_VSYNC);
  for (int i = 0; i < 119; i++) {
    const float c[4] = {i / 119.0f, 0, 1 - i / 119.0f, 1};
    present(c);
  }
  const float last[4] = {0.2f, 0.6f, 0.4f, 1};
  uint32_t w = 0, h = 0;
  present(last, &w, &h);
  EXPECT_EQ(w, 160u);
  EXPECT_EQ(h, 120u);
  gpu_wait_idle(dev);
  unsigned long p = 0;
  for (int i = 0; i < 200 && (p = screen_pixel(80, 60)) != 0x339966; i++) SDL_Delay(10);
  EXPECT_EQ(p, 0x339966ul) << std::hex << p;
  EXPECT_EQ(screen_pixel(200, 200), 0ul) << "outside the window";
}

TEST_F(WindowTest, ResizeRecreatesTheSwapchain) {
  const float c[4] = {1, 0, 0, 1};
  present(c);
  uint32_t gen = gpu_swapchain_generation(dev);
  SDL_SetWindowSize(window_, 200, 150);
  SDL_PumpEvents();
  uint32_t w = 0, h = 0;
  for (int i = 0; i < 50 && w != 200; i++) {
    present(c, &w, &h);
    SDL_Delay(5);
  }
  EXPECT_EQ(w, 200u);
  EXPECT_EQ(h, 150u);
  EXPECT_GT(gpu_swapchain_generation(dev), gen);
}

TEST_F(WindowTest, PresentModesFallBackTowardVsync) {
  if (!gpu_supports_present_mode(dev, GPU_PRESENT_MAILBOX) || !gpu_supports_present_mode(dev, GPU_PRESENT_IMMEDIATE))
    GTEST_SKIP() << "this surface lacks mailbox or immediate";
  struct Case { std::vector<GpuPresentMode> offered; GpuPresentMode wanted, got; };
  const Case cases[] = {
      {{GPU_PRESENT_VSYNC}, GPU_PRESENT_IMMEDIATE, GPU_PRESENT_VSYNC},
      {{GPU_PRESENT_VSYNC, GPU_PRESENT_MAILBOX}, GPU_PRESENT_IMMEDIATE, GPU_PRESENT_MAILBOX},
      {{GPU_PRESENT_VSYNC, GPU_PRESENT_IMMEDIATE}, GPU_PRESENT_MAILBOX, GPU_PRESENT_VSYNC},
      {{GPU_PRESENT_VSYNC, GPU_PRESENT_IMMEDIATE}, GPU_PRESENT_IMMEDIATE, GPU_PRESENT_IMMEDIATE},
      {{GPU_PRESENT_VSYNC, GPU_PRESENT_MAILBOX, GPU_PRESENT_IMMEDIATE}, GPU_PRESENT_MAILBOX, GPU_PRESENT_MAILBOX},
  };
  const float c[4] = {0, 0, 1, 1};
  for (const Case &k : cases) {
    gpu_override_present_modes(dev, k.offered.data(), (uint32_t)k.offered.size());
    GpuPresentMode got = gpu_present_mode_fallback(dev, k.wanted);
    EXPECT_EQ(got, k.got) << "wanted " << k.wanted;
    uint32_t gen = gpu_swapchain_generation(dev);
    ASSERT_TRUE(gpu_set_present_mode(dev, got)) << gpu_error();
    EXPECT_EQ(gpu_present_mode(dev), got);
    EXPECT_GT(gpu_swapchain_generation(dev), gen);
    if (k.wanted != got) {
      EXPECT_FALSE(gpu_set_present_mode(dev, k.wanted)) << "not offered";
    }
    present(c);
  }
  gpu_override_present_modes(dev, nullptr, 0);
}

TEST_F(WindowTest, FramesInFlightFromOneToThree) {
  EXPECT_FALSE(gpu_set_frames_in_flight(dev, 0));
  EXPECT_FALSE(gpu_set_frames_in_flight(dev, 4));
  const float c[4] = {0, 1, 0, 1};
  for (uint32_t n : {1u, 3u, 2u}) {
    ASSERT_TRUE(gpu_set_frames_in_flight(dev, n));
    for (int i = 0; i < 8; i++) present(c);
  }
}

TEST_F(WindowTest, MinimisedWindowGivesNoTexture) {
  ASSERT_TRUE(xvfb_->set_hidden(window_, true));
  for (int i = 0; i < 100 && !(SDL_GetWindowFlags(window_) & SDL_WINDOW_MINIMIZED); i++) {
    SDL_PumpEvents();
    SDL_Delay(5);
  }
  ASSERT_TRUE(SDL_GetWindowFlags(window_) & SDL_WINDOW_MINIMIZED);
  GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
  GpuTexture *tex = reinterpret_cast<GpuTexture *>(1);
  EXPECT_TRUE(gpu_acquire_swapchain_texture(cmd, &tex, nullptr, nullptr));
  EXPECT_EQ(tex, nullptr);
  EXPECT_TRUE(gpu_cancel(cmd)) << "nothing acquired, so the command buffer may be dropped";

  ASSERT_TRUE(xvfb_->set_hidden(window_, false));
  for (int i = 0; i < 100 && (SDL_GetWindowFlags(window_) & SDL_WINDOW_MINIMIZED); i++) {
    SDL_PumpEvents();
    SDL_Delay(5);
  }
  const float c[4] = {1, 1, 1, 1};
  present(c);
}
