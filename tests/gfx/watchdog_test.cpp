// The frame watchdog driven second by second through its injected sleep.
#include <gtest/gtest.h>

#include <functional>

#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "gfx/watchdog.h"
#include "guest/program_table.h"
#include "support/log_capture.h"
#include "test_settings.h"

namespace {

// Runs the frame watchdog without real waiting: each tick calls the injected sleep, which counts a
// second and may hand over frames through on_sleep. run() notes the ticks that added a watchdog
// line to the log. The counters and the hook are shared by all tests here, so SetUp clears them.
std::function<void(uint32_t)> on_sleep;  // called with the second about to pass
uint32_t seconds_slept;
int dumps, waits_reports;

void injected_sleep(uint64_t ns) {
  EXPECT_EQ(ns, 1000000000ull);
  if (on_sleep) on_sleep(seconds_slept);
  seconds_slept++;
}

class Watchdog : public testing::Test {
 protected:
  void SetUp() override {
    gfx_handoff_reset_for_test();
    gfx_set_watchdog_sleep_for_test(injected_sleep);
    settings.cb.dump_threads = [] { dumps++; };
    program_set_current(0);
    program_set_waits_report(0, [] { waits_reports++; });
    on_sleep = nullptr;
    seconds_slept = 0;
    dumps = waits_reports = 0;
  }
  void TearDown() override {
    gfx_set_watchdog_sleep_for_test(nullptr);
    program_set_waits_report(0, nullptr);
    gfx_set_menu_hold(false);
    gfx_handoff_reset_for_test();
  }
  void frames(int n) {
    for (int i = 0; i < n; i++) gfx_swap();  // no device: the frame only counts
  }
  // The seconds (counted from 1) after which a report was logged, over `seconds` ticks.
  std::vector<uint32_t> run(uint32_t seconds) {
    std::vector<uint32_t> at;
    for (uint32_t s = 1; s <= seconds; s++) {
      int before = log.count_prefix("watchdog: ");
      gfx_watchdog_tick(&w);
      // Only growth of the count matters, so reports from an earlier run() are not counted again.
      if (log.count_prefix("watchdog: ") > before) at.push_back(s);
    }
    return at;
  }

  TestGfxSettings settings;
  LogCapture log;
  GfxWatchdog w = {0, 0};
};

}  // namespace

// Tick 1 notices frame 5 and starts the count, so 3 s are full at tick 4 and 15 s at tick 16.
// Nothing follows up to 40.
TEST_F(Watchdog, AStallIsReportedAt3And15SecondsOnly) {
  frames(5);
  EXPECT_EQ(run(40), (std::vector<uint32_t>{4, 16})) << "the first second sees frame 5 arrive\n" << log.joined();
  EXPECT_TRUE(log.has("watchdog: no frame for 3 s (frame 5), dumping threads"));
  EXPECT_TRUE(log.has("watchdog: no frame for 15 s (frame 5), dumping threads"));
  EXPECT_EQ(dumps, 2);
  EXPECT_EQ(waits_reports, 2);
}

TEST_F(Watchdog, FramesResumingStartTheCountAgain) {
  frames(1);
  on_sleep = [this](uint32_t s) {
    if (s < 10 || s == 30) frames(1);  // ten seconds of frames, a stall, one frame, a stall
  };
  // A frame handed over during a sleep is noticed by the next tick. Frame 11 comes in second 10
  // and is seen at 11, giving 14 and 26; frame 12 comes in second 31 and is seen at 32, giving 35
  // and 47.
  EXPECT_EQ(run(50), (std::vector<uint32_t>{14, 26, 35, 47}));
  EXPECT_TRUE(log.has("watchdog: no frame for 3 s (frame 11), dumping threads")) << log.joined();
  EXPECT_TRUE(log.has("watchdog: no frame for 3 s (frame 12), dumping threads"));
}

TEST_F(Watchdog, NothingBeforeTheFirstFrameNorWhileTheMenuHoldsTheGame) {
  EXPECT_TRUE(run(20).empty()) << "no frame yet";
  frames(3);
  gfx_set_menu_hold(true);
  EXPECT_TRUE(run(60).empty()) << "a minute in the menu\n" << log.joined();
  gfx_set_menu_hold(false);
  // The three frames were already noticed under the menu, so no tick is spent on them and the
  // report comes at 3 instead of 4.
  EXPECT_EQ(run(5), (std::vector<uint32_t>{3})) << "the count starts when the menu closes";
  EXPECT_EQ(dumps, 1);
}
