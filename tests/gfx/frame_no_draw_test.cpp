// With KVR_NO_DRAW the game still counts every frame, and only screenshot frames and the capture
// frame with the one before it are handed over. KVR_NO_DRAW is read once, so this program sets it
// before anything runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "gfx/main_loop.h"
#include "gfx/screenshot.h"

static const int settings = (setenv("KVR_NO_DRAW", "1", 1), 0);

TEST(FrameNoDraw, OnlyScreenshotAndCaptureFramesAreHandedOver) {
  gfx_handoff_reset_for_test();
  gfx_init_frame_handoff();
  gfx_set_device_present(true);
  gfx_set_capture(10, 1);
  gfx_set_screenshot_rules("shots", "4");
  std::vector<uint64_t> handed;
  for (int i = 0; i < 13; i++) {
    gfx_record_clear(1, 0, 0.0f, 0);
    FrameRecord *recorded = gfx_rec;
    gfx_swap();
    if (FrameRecord *f = gfx_take_frame()) {
      handed.push_back(f->number);
      gfx_place_frame(f);
    } else {
      EXPECT_EQ(gfx_rec, recorded);  // dropped: recording goes on in the same, emptied record
      EXPECT_EQ(gfx_rec->command_count, 0u);
    }
  }
  EXPECT_EQ(handed, (std::vector<uint64_t>{4, 8, 9, 10, 12}));
  EXPECT_EQ(gfx_frame_number(), 13u);
  gfx_set_screenshot_rules(nullptr, nullptr);
  gfx_handoff_reset_for_test();
}
