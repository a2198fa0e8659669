// Screenshots: every Nth of the first 300 x N frames, presented on lavapipe and read back from the
// files.
#include <gtest/gtest.h>

#include "presented_frame_fixture.h"
#include "support/log_capture.h"

// The rules are first checked as plain arithmetic, then through frames that are really presented
// and read back from disk. With a folder set, frame n is saved when it is a multiple of N and no
// greater than 300 x N: for N = 10 that is 10, 20 and so on to 3000, but not 3010. The rules are
// process-wide, so each test sets its own before it asks or presents.
TEST(ScreenshotRules, EveryNthOfTheFirst300TimesNFrames) {
  struct Case {
    const char *every;
    // A text that is not wholly a positive number counts as 1, so "7x" gives 1 and not 7.
    uint32_t n;
  } cases[] = {{"10", 10}, {"0", 1}, {"abc", 1}, {nullptr, 1}, {"-4", 1}, {"7x", 1}, {"1", 1}};
  for (const Case &c : cases) {
    gfx_set_screenshot_rules("shots", c.every);
    EXPECT_EQ(gfx_screenshot_every(), c.n) << (c.every ? c.every : "unset");
    uint64_t last = 300ull * c.n;
    EXPECT_TRUE(gfx_is_screenshot_frame(c.n));
    EXPECT_TRUE(gfx_is_screenshot_frame(last)) << "the 300th";
    EXPECT_FALSE(gfx_is_screenshot_frame(last + c.n)) << "stops after the 300th";
    // With N = 1 the next frame, 2, is itself a screenshot frame, so the check is only made for
    // larger N.
    if (c.n > 1) {
      EXPECT_FALSE(gfx_is_screenshot_frame(c.n + 1));
    }
  }
  gfx_set_screenshot_rules("shots", "10");
  uint32_t saved = 0;
  // 4000 frames contain 400 multiples of 10; the limit at frame 3000 leaves 300 of them.
  for (uint64_t n = 1; n <= 4000; n++) saved += gfx_is_screenshot_frame(n);
  EXPECT_EQ(saved, 300u);
  EXPECT_TRUE(gfx_is_screenshot_frame(3000));
  EXPECT_FALSE(gfx_is_screenshot_frame(3010));
  gfx_set_screenshot_rules("", "10");
  EXPECT_FALSE(gfx_is_screenshot_frame(10)) << "no folder";
  gfx_set_screenshot_rules(nullptr, nullptr);
  EXPECT_FALSE(gfx_is_screenshot_frame(1));
  EXPECT_EQ(gfx_screenshot_folder(), nullptr);
}

namespace {

class Screenshot : public PresentedFrame {
 protected:
  void SetUp() override {
    PresentedFrame::SetUp();
    start_presenting();
  }
  // A frame of four coloured columns over a blue clear.
  TestFrame &columns() {
    TestFrame &f = frame();
    f.clear(0xFF0000FF);
    // Clip x maps to pixel (x + 1) * 4 on the 8-pixel side: red covers columns 0 and 1, green 2
    // and 3, and the last quad 6 and 7. Columns 4 and 5 get no quad and keep the blue clear.
    f.quad(-1, -0.5f, 0.5f, 0xFFFF0000);
    f.quad(-0.5f, 0, 0.5f, 0xFF00FF00);
    f.quad(0.5f, 1, 0.5f, 0xFFC08040);
    return f;
  }
};

}  // namespace

TEST_F(Screenshot, EveryNthFrameIsSavedAndReadsBackAsThePicture) {
  gfx_set_screenshot_rules(folder.c_str(), "10");
  TestFrame &f = columns();
  // One record is presented under four numbers, so only the number decides whether a file is
  // written.
  for (uint64_t n : {9, 10, 11, 20}) present(f.record(), n);
  EXPECT_FALSE(exists("frame_00009.bmp"));
  EXPECT_FALSE(exists("frame_00011.bmp"));
  ASSERT_TRUE(exists("frame_00010.bmp"));
  ASSERT_TRUE(exists("frame_00020.bmp"));
  Bitmap b = read_bitmap((folder / "frame_00020.bmp").string());
  ASSERT_EQ(b.width, kSide);
  ASSERT_EQ(b.height, kSide);
  // The picture texture is read after the last present, so it is compared with the file of frame
  // 20.
  std::vector<Rgba> picture = pixels(gfx_r.picture);
  EXPECT_EQ(b.pixels, picture) << "the picture texture, byte for byte";
  EXPECT_EQ(b.at(0, 3), kRed);
  EXPECT_EQ(b.at(2, 3), kGreen);
  EXPECT_EQ(b.at(5, 3), kBlue);
  // Red, green and blue all differ here, so swapped channels in the file would show.
  EXPECT_EQ(b.at(7, 3), (Rgba{0xC0, 0x80, 0x40, 255}));
  EXPECT_EQ(shown()[3 * kSide + 2], kGreen) << "the frame is still shown";
}

// Five digits are the least width, not a limit: cutting the number to its last five would give the
// name 23456 checked below.
TEST_F(Screenshot, AFrameNumberAbove99999KeepsAllItsDigits) {
  gfx_set_screenshot_rules(folder.c_str(), "643");  // 123456 = 192 x 643, within 300 x 643
  present(columns().record(), 123456);
  EXPECT_TRUE(exists("frame_123456.bmp"));
  EXPECT_FALSE(exists("frame_23456.bmp"));
}

TEST_F(Screenshot, AScreenshotFrameThatIsTheCaptureFrameWritesOnlyTheScreenshot) {
  gfx_set_screenshot_rules(folder.c_str(), "10");
  // Frame 30 is now both the third screenshot frame and the capture frame, and it must leave one
  // file and no capture line in the log.
  gfx_set_capture(30, 1);
  LogCapture log;
  present(columns().record(), 30);
  EXPECT_TRUE(exists("frame_00030.bmp"));
  EXPECT_FALSE(exists("capture_00030.bmp"));
  EXPECT_EQ(log.count("capture: saved"), 0);
  present(columns().record(), 31);  // not a screenshot frame: nothing
  EXPECT_FALSE(exists("frame_00031.bmp"));
}

