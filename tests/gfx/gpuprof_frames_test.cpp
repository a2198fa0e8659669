// Profiled presentations on lavapipe: a pass per submission (more than the GPU layer's 16
// unfinished submissions in one frame), the report's rows, the draw counters and the filters.
#include <gtest/gtest.h>

#include "presented_frame_fixture.h"
#include "support/env_switch.h"
#include "support/log_capture.h"

namespace {

uint64_t test_now;
uint64_t test_clock(void) { return test_now; }
const uint64_t kSecond = 1000000000ull;

class ProfiledFrame : public PresentedFrame {
 protected:
  void SetUp() override {
    PresentedFrame::SetUp();
    start_presenting();
    test_now = 1000 * kSecond;
    gfx_set_clock_source(test_clock);
  }
  void profile(const char *level) {
    EnvSwitch l("KVR_GPU_PROFILE", level);
    gfx_gpuprof_init();
  }
  // Presents, lets the profiler catch up, then presents again 5 s later: the report's lines.
  void present_and_report(FrameRecord *record) {
    present(record, 1);
    gfx_gpuprof_wait_caught_up_for_test();
    test_now += 5 * kSecond;
    present(record, 2);
  }
};

}  // namespace

TEST_F(ProfiledFrame, AFrameOfManyPassesIsPresentedAndTimedPassByPass) {
  profile("1");
  TestFrame &f = frame();
  for (int i = 0; i < 39; i++) f.clear(0xFF000000 | (uint32_t)i);  // 39 passes, each ended by the next
  f.clear(0xFF00FF00);
  f.quad(-1, 1, 0.5f, 0xFFFF0000);  // drawn in the last pass
  LogCapture log;
  present_and_report(f.record());
  EXPECT_EQ(shown()[3 * kSide + 3], kRed) << "presented after more than 16 submissions (#31 below)";
  EXPECT_EQ(log.count_prefix("gpuprof: 2 frames, "), 1) << log.joined();
  EXPECT_EQ(log.count_prefix("gpuprof:   #"), 32) << "44 passes a frame: 32 rows";
  EXPECT_EQ(log.count_prefix("gpuprof:   #0 uploads and wait before 0x0: "), 1) << log.joined();
  EXPECT_EQ(log.count_prefix("gpuprof:   #1 pass 8x8: "), 1);
  std::string last_pass = log.find("#40 pass 8x8");
  EXPECT_TRUE(last_pass.empty()) << "beyond the 32 rows";
  EXPECT_EQ(log.count("#31 pass 8x8: "), 1);
}

TEST_F(ProfiledFrame, DrawsAreCountedAndTheModesLeaveThemOutOrCutThem) {
  struct Case {
    const char *level;
    Rgba at_centre, at_origin;
  } cases[] = {{"1", kRed, kRed}, {"2", kBlue, kBlue}, {"3", kRed, kRed}, {"4", kBlue, kRed}};
  for (const Case &c : cases) {
    profile(c.level);
    TestFrame &f = frame();
    f.clear(0xFF0000FF);
    f.quad(-1, 1, 0.5f, 0xFFFF0000);  // a screen-space draw over the whole back buffer
    LogCapture log;
    present_and_report(f.record());
    std::vector<Rgba> px = pixels(gfx_r.main_colour);
    EXPECT_EQ(at(px, 4, 4), c.at_centre) << "level " << c.level;
    EXPECT_EQ(at(px, 0, 0), c.at_origin) << "level " << c.level;
    bool drawn = c.at_origin == kRed;
    const char *counts = drawn ? "1 draws (3D 0, screen-space 1 of them 1.0 over half the screen; blended 0)"
                               : "0 draws (3D 0, screen-space 0 of them 0.0 over half the screen; blended 0)";
    EXPECT_EQ(log.count(std::string("gpuprof:   #1 pass 8x8: ")), 1) << log.joined();
    EXPECT_NE(log.find("gpuprof:   #1 pass 8x8: ").find(counts), std::string::npos) << log.joined();
    gfx_gpuprof_reset_for_test();
  }
}
