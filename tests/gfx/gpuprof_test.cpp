// GPU profiling without a GPU: the levels and their modes, and the ring of 256 records and the 32
// rows, with fences of the test's own that the profiler's thread waits for.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "gfx/gfx_internal.h"
#include "gfx/gpuprof.h"
#include "support/env_switch.h"
#include "support/log_capture.h"

namespace {

// Nanoseconds, moved on only by the tests through kSecond, so the five-second report interval
// passes without any real waiting.
uint64_t test_now;
uint64_t test_clock(void) { return test_now; }
const uint64_t kSecond = 1000000000ull;

// Fences that are numbers: the thread's wait blocks while the gate is shut.
std::mutex gate_lock;
std::condition_variable gate_open;
// Guarded by gate_lock, as is released, because the profiler's thread and the test's thread both
// use them.
bool gate_shut;
std::vector<uintptr_t> released;
// Ignores which fence it is given: with the gate open it returns at once, and with it shut the
// caller sleeps until set_gate(false). The predicate is checked again after every wakeup, so a
// notify sent while shutting the gate lets nobody through.
void gated_wait(GpuDevice *, GpuFence *) {
  std::unique_lock<std::mutex> hold(gate_lock);
  gate_open.wait(hold, [] { return !gate_shut; });
}
// The pointer is only a number cast to a fence and is never dereferenced. The order of the entries
// is the order of the releases, which the ring test relies on.
void note_release(GpuDevice *, GpuFence *f) {
  std::lock_guard<std::mutex> hold(gate_lock);
  released.push_back((uintptr_t)f);
}
void set_gate(bool shut) {
  std::lock_guard<std::mutex> hold(gate_lock);
  gate_shut = shut;
  gate_open.notify_all();
}

class GpuProfile : public testing::Test {
 protected:
  void SetUp() override {
    released.clear();
    gfx_set_gpuprof_fence_ops_for_test(gated_wait, note_release);
    test_now = 1000 * kSecond;
    gfx_set_clock_source(test_clock);
  }
  void TearDown() override {
    // The gate opens first: a thread still held in gated_wait could not go on otherwise, and the
    // reset and the swap of the fence functions come after it.
    set_gate(false);
    gfx_gpuprof_reset_for_test();
    gfx_set_gpuprof_fence_ops_for_test(nullptr, nullptr);
    gfx_set_clock_source(nullptr);
  }
  // Two reports 5 s apart: the first starts the window.
  void report_window() {
    gfx_gpuprof_report();
    test_now += 5 * kSecond;
    gfx_gpuprof_report();
  }
};

}  // namespace

TEST_F(GpuProfile, LevelsGiveTheirModesAtStart) {
  // A null suffix means that no profile line is expected at all, while an empty one expects the
  // line with nothing after it, as for levels 1 and 5.
  struct Case {
    const char *level;
    bool on;
    const char *suffix;
    bool one_pixel;
  } cases[] = {{"0", false, nullptr, false},
               {"-2", false, nullptr, false},
               {"1", true, "", false},
               {"2", true, "; screen-space draws left out", false},
               {"3", true, "; 3D draws left out", false},
               {"4", true, "; every draw cut to one pixel", true},
               {"5", true, "", false}};
  for (const Case &c : cases) {
    EnvSwitch level("KVR_GPU_PROFILE", c.level);
    LogCapture log;
    gfx_gpuprof_init();
    EXPECT_EQ(gfx_gpuprof_on(), c.on) << c.level;
    EXPECT_EQ(gfx_gpuprof_one_pixel(), c.one_pixel) << c.level;
    if (c.suffix)
      EXPECT_TRUE(log.has(std::string("gfx: GPU profile on: each pass submitted on its own and timed (gpuprof: lines "
                                      "every 5 s)") + c.suffix))
          << log.joined();
    else
      EXPECT_EQ(log.count("GPU profile"), 0) << c.level;
    gfx_gpuprof_reset_for_test();
  }
}

TEST_F(GpuProfile, TheModeFollowsTheVariableAtEachReportButNeverSwitchesOff) {
  LogCapture log;
  {
    // The variable is set for the start alone; it is gone again when the first report window runs
    // below.
    EnvSwitch level("KVR_GPU_PROFILE", "2");
    gfx_gpuprof_init();
  }
  auto now_lines = [&] { return log.count_prefix("gpuprof: now "); };
  report_window();
  EXPECT_EQ(now_lines(), 0) << "unset: nothing changes";
  {
    EnvSwitch level("KVR_GPU_PROFILE", "4");
    report_window();
  }
  EXPECT_TRUE(log.has("gpuprof: now every draw cut to one pixel")) << log.joined();
  EXPECT_TRUE(gfx_gpuprof_one_pixel());
  {
    EnvSwitch level("KVR_GPU_PROFILE", "0");
    report_window();
  }
  EXPECT_TRUE(gfx_gpuprof_on());
  EXPECT_TRUE(gfx_gpuprof_one_pixel()) << "a level of 0 changes nothing";
  {
    EnvSwitch level("KVR_GPU_PROFILE", "5");
    report_window();
  }
  EXPECT_TRUE(log.has("gpuprof: now everything drawn"));
  EXPECT_EQ(now_lines(), 2);
  // Each of the four windows calls the report twice, which gives four lines of 2 frames.
  EXPECT_EQ(log.count_prefix("gpuprof: 2 frames, 0.00 ms a frame in all"), 4) << log.joined();
}

TEST_F(GpuProfile, AFullRingDropsRecordsAndReleasesTheirFencesUntilTheThreadCatchesUp) {
  EnvSwitch level("KVR_GPU_PROFILE", "1");
  gfx_gpuprof_init();
  // Shut before the first fence is queued, so the thread cannot finish a record and free a place
  // while the ring fills.
  set_gate(true);
  // Counting starts at 1 so that no fence is null. Fences 1 to 256 fill the ring and the last four
  // find no room.
  for (uintptr_t n = 1; n <= 260; n++) gfx_gpuprof_queue_fence((GpuFence *)n, 0);
  {
    std::lock_guard<std::mutex> hold(gate_lock);
    EXPECT_EQ(released, (std::vector<uintptr_t>{257, 258, 259, 260})) << "the 256 pending ones are kept";
  }
  set_gate(false);
  gfx_gpuprof_wait_caught_up_for_test();
  gfx_gpuprof_queue_fence((GpuFence *)261, 0);  // room again
  gfx_gpuprof_wait_caught_up_for_test();
  std::lock_guard<std::mutex> hold(gate_lock);
  ASSERT_EQ(released.size(), 261u) << "every fence released once";
  // Entries 0 to 3 are the dropped fences 257 to 260, so fence 1 is at index 4 and fence 256 at
  // index 259.
  for (uintptr_t n = 1; n <= 256; n++) EXPECT_EQ(released[3 + n], n) << "the thread releases in order";
  EXPECT_EQ(released.back(), 261u);
}

TEST_F(GpuProfile, AtMost32RowsAreKept) {
  EnvSwitch level("KVR_GPU_PROFILE", "1");
  gfx_gpuprof_init();
  LogCapture log;
  gfx_gpuprof_report();  // the window starts; the sequence is 0
  for (uintptr_t n = 1; n <= 40; n++) gfx_gpuprof_queue_fence((GpuFence *)n, 0);  // #0 .. #39, each its own row
  gfx_gpuprof_wait_caught_up_for_test();
  // Moves the clock a full interval past the first report, so that the next one prints the rows.
  test_now += 5 * kSecond;
  gfx_gpuprof_report();
  EXPECT_EQ(log.count_prefix("gpuprof:   #"), 32) << log.joined();
  // Rows are numbered from 0, so #31 is the 32nd and last one kept.
  EXPECT_EQ(log.count("gpuprof:   #31 window 0x0: "), 1);
  EXPECT_EQ(log.count("#32 "), 0) << "the 33rd row is dropped";
  EXPECT_EQ(released.size(), 40u) << "its fence still released";
}

