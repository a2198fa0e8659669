// The main loop's capture of a pair: with blending on and KVR_CAPTURE_INTERP set, the capture frame
// and the frame before it give the in-between runs and the earlier frame's run before the capture
// frame is presented alone, in a temporary current folder that takes the capture files.
#include <gtest/gtest.h>

#include <filesystem>

#include "gfx/capture.h"
#include "main_loop_fixture.h"
#include "support/env_switch.h"

TEST_F(MainLoop, TheCaptureFrameAndTheOneBeforeItGiveTheCaptureOfThePair) {
  namespace fs = std::filesystem;
  fs::path folder = fs::temp_directory_path() / ("kvr_g7_loop_" + std::to_string(getpid()));
  fs::create_directories(folder);
  fs::path previous = fs::current_path();
  fs::current_path(folder);
  EnvSwitch interp("KVR_CAPTURE_INTERP", "1");
  EnvSwitch capture("KVR_CAPTURE", "2");
  blend_two_frames(7);  // the capture's runs, the frame and an in-between frame
  gfx_set_capture(0, 0);
  ASSERT_GE(replayed_numbers.size(), 7u);
  // Frame 1 alone; frame 2 with frame 1 at t 0, 0.5, 1; frame 1 alone for "prev"; frame 2 alone
  // (the capture frame is never blended); then in-between frames of 1 and 2.
  EXPECT_EQ(std::vector<uint64_t>(replayed_numbers.begin(), replayed_numbers.begin() + 7),
            (std::vector<uint64_t>{1, 2, 2, 2, 1, 2, 2}));
  EXPECT_EQ(std::vector<bool>(replayed_with_partner.begin(), replayed_with_partner.begin() + 7),
            (std::vector<bool>{false, true, true, true, false, false, true}));
  for (const char *name : {"capture_00002_t000.bmp", "capture_00002_t050.bmp", "capture_00002_t100.bmp",
                           "capture_00002_prev.bmp", "capture_00002.bmp"})
    EXPECT_TRUE(fs::exists(folder / name)) << name;
  fs::current_path(previous);
  fs::remove_all(folder);
}
