// Whole presentations of hand-built records on lavapipe: the frame run, the picture pass and the
// window pass into a texture of the test's own, in a temporary current folder that takes the
// capture files; and a reader of the 32-bit bitmaps the renderer writes.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frame_run_fixture.h"
#include "gfx/capture.h"
#include "gfx/gpuprof.h"
#include "gfx/screenshot.h"

// A 32-bit bitmap as the renderer writes it: pixels from the top, empty when unreadable.
struct Bitmap {
  uint32_t width = 0, height = 0;
  std::vector<Rgba> pixels;
  Rgba at(uint32_t x, uint32_t y) const { return pixels[y * width + x]; }
};

inline Bitmap read_bitmap(const std::string &path) {
  Bitmap b;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&f](size_t at) { return (uint32_t)f[at] | f[at + 1] << 8 | f[at + 2] << 16 | (uint32_t)f[at + 3] << 24; };
  if (f.size() < 54 || f[0] != 'B' || f[1] != 'M' || (f[28] | f[29] << 8) != 32) return b;
  uint32_t w = u32(18), h = u32(22), offset = u32(10);
  if ((uint64_t)offset + (uint64_t)w * h * 4 > f.size()) return b;
  b.width = w, b.height = h;
  b.pixels.resize((size_t)w * h);
  for (uint32_t y = 0; y < h; y++)  // stored from the bottom row, blue, green, red, alpha
    for (uint32_t x = 0; x < w; x++) {
      const uint8_t *p = &f[offset + ((size_t)(h - 1 - y) * w + x) * 4];
      b.pixels[(size_t)y * w + x] = {p[2], p[1], p[0], p[3]};
    }
  return b;
}

class PresentedFrame : public FrameRun {
 protected:
  void SetUp() override {
    FrameRun::SetUp();
    folder = std::filesystem::temp_directory_path() / ("kvr_g7_" + std::to_string(getpid()) + "_" +
                                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    previous_folder = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    gfx_capture_reset_for_test();
  }
  void start_presenting() {
    start();
    target = texture(kSide, kSide, GPU_FORMAT_BGRA8, GPU_TEXTURE_COLOR_TARGET | GPU_TEXTURE_SAMPLER);
    gfx_set_window_target_for_test(target, GPU_FORMAT_BGRA8);
    ASSERT_TRUE(gfx_make_present_pass());
  }
  void TearDown() override {
    gfx_gpuprof_reset_for_test();
    gfx_set_clock_source(nullptr);
    gfx_set_screenshot_rules(nullptr, nullptr);
    gfx_set_capture(0, 0);
    gfx_capture_reset_for_test();
    gfx_set_window_target_for_test(nullptr, GPU_FORMAT_INVALID);
    FrameRun::TearDown();
    std::filesystem::current_path(previous_folder);
    std::filesystem::remove_all(folder);
  }
  // Presents the record alone, as the main loop does for a frame without a partner.
  void present(FrameRecord *record, uint64_t number) {
    record->number = number;
    gfx_replaying = 1;
    gfx_present_frame(record, nullptr, 1);
    gfx_replaying = 0;
    gpu_wait_idle(dev);
  }
  bool exists(const std::string &name) { return std::filesystem::exists(folder / name); }
  std::vector<Rgba> shown() {  // the window target as RGBA
    std::vector<Rgba> px = pixels(target);
    for (Rgba &p : px) std::swap(p.r, p.b);
    return px;
  }

  std::filesystem::path folder, previous_folder;
  GpuTexture *target = nullptr;
};
