// Two guest threads advancing the vblank count at once, and two paced waits at once in benchmark
// mode: one callback per count, and clean under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "d3d_fixture.h"
#include "guest/dispatch.h"
#include "guest/program_table.h"
#include "kernel/memory/heap.h"

namespace {

constexpr uint32_t kCallback = 0x00012000;

std::vector<uint32_t> seen;  // counts the callback was called with (the layer calls one at a time)

void callback() {
  GuestState &g = guest_state();
  seen.push_back(guest_read32(guest_read32(g.esp + 4)));
  g.esp += 4;
}

std::atomic<uint64_t> fixed_now{1000000000};
uint64_t fixed_clock() { return fixed_now.load(); }
void no_sleep(uint64_t) {}
bool never_paused() { return false; }
uint64_t no_pause() { return 0; }
const D3dClockSeam fixed_seam = {fixed_clock, no_sleep, never_paused, no_pause};

using Vblank = D3dTest<std::integral_constant<int, 0>>;

TEST_F(Vblank, TwoThreadsAdvancingAtOnceGiveOneCallbackPerCount) {
  xbox_HeapSetup(0x00C00000, kRam, false);
  program_set_current(0);
  static const DispatchRow row[] = {{kCallback, callback}};
  ASSERT_TRUE(dispatch_bind<0>(row, 1));
  guest_write32(lib.device() + D3D_DEVICE_VBLANK_CALLBACK, kCallback);
  seen.clear();
  constexpr uint32_t kTargets = 3000;
  auto run = [](uint32_t stack) {
    guest_state().esp = stack;
    for (uint32_t t = 1; t <= kTargets; t++) d3d_vblank_advance<0>(t);
    EXPECT_EQ(guest_state().esp, stack);
  };
  std::thread a(run, kStackTop), b(run, kStackTop - 0x10000);
  a.join();
  b.join();
  EXPECT_EQ(d3d_vblank_count<0>(), kTargets);
  ASSERT_EQ(seen.size(), kTargets);
  std::sort(seen.begin(), seen.end());
  for (uint32_t i = 0; i < kTargets; i++) ASSERT_EQ(seen[i], i + 1);
  dispatch_unbind<0>();
}

TEST_F(Vblank, TwoPacedWaitsAtOnceInBenchmarkModeJumpTheClockTogether) {
  setenv("KVR_BENCHMARK", "1", 1);
  d3d_set_clock(&fixed_seam);
  auto run = [] {
    for (int i = 0; i < 1000; i++) d3d_wait_vblank<0>(true);
  };
  std::thread a(run), b(run);
  a.join();
  b.join();
  // Every wait jumps to a boundary after the time it read: at least one thread's 1000 boundaries.
  EXPECT_GE(d3d_vblanks_elapsed<0>(), 1000u);
  EXPECT_EQ(d3d_virtual_time_ns<0>(), fixed_now.load() + (uint64_t)d3d_skipped_ns<0>());
  d3d_set_clock(nullptr);
  unsetenv("KVR_BENCHMARK");
}

}  // namespace
