// Whole presentations of hand-built records on lavapipe: the frame run, the picture pass and the
// window pass into a texture of the test's own, in a temporary current folder that takes the
// capture files.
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
#include "support/bitmap_read.h"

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
