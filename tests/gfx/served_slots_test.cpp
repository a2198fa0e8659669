// The served table's statistics: a program setting a slot that another program holds counts a
// shared slot, a program clearing the slot it holds counts a program back on the CPU, and both
// appear in the draw report.
#include <gtest/gtest.h>

#include <atomic>

#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "gfx/vsh_ready.h"
#include "support/log_capture.h"

namespace {

std::atomic<uint64_t> now_ns;
uint64_t test_clock(void) { return now_ns.load(); }

struct ServedSlots : testing::Test {
  void SetUp() override {
    now_ns = 1000000000ull;
    gfx_set_clock_source(test_clock);
    gfx_stats_reset_for_test();
    for (auto &slot : vsh_spec_ready) slot.store(0);
  }
  void TearDown() override {
    for (auto &slot : vsh_spec_ready) slot.store(0);
    gfx_stats_reset_for_test();
    gfx_set_clock_source(nullptr);
  }
};

TEST_F(ServedSlots, ATakenOverSlotCountsAsSharedAndAClearedOneAsBackOnTheCpu) {
  // Programs 7 and 4103 share slot 7; program 8 has slot 8 to itself.
  const struct {
    int32_t program;
    bool served;
    int32_t slot_after;  // slot 7's value, or slot 8's for program 8
    uint32_t shared, back;
  } steps[] = {
      {7, true, 8, 0, 0},         // an empty slot taken: no collision
      {7, true, 8, 0, 0},         // set again by the same program: none either
      {4103, true, 4104, 1, 0},   // another program's value replaced
      {7, false, 4104, 1, 0},     // clearing another program's value leaves it, uncounted
      {4103, false, 0, 1, 1},     // its own value cleared
      {4103, false, 0, 1, 1},     // an empty slot: nothing cleared
      {7, true, 8, 1, 1},         // an empty slot again: no collision
      {8, true, 9, 1, 1},         // a slot of its own
      {8, false, 0, 1, 2},
      {-1, true, 8, 1, 2},        // no program: nothing
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(std::to_string(s.program) + (s.served ? " served" : " not served"));
    gfx_mark_program_served(s.program, s.served);
    EXPECT_EQ(vsh_spec_ready[s.program == 8 ? 8 : 7].load(), s.slot_after);
    EXPECT_EQ(gfx_stats.slots_shared.load(), s.shared);
    EXPECT_EQ(gfx_stats.back_on_cpu.load(), s.back);
  }

  // The draw report shows both counts and resets them.
  LogCapture log;
  uint32_t a, b, c;
  double d;
  gfx_take_program_stats(&a, &b, &c, &d);  // starts the report window
  gfx_stats.fragment_own_draws += 1;
  now_ns += 4500000001ull;
  gfx_take_program_stats(&a, &b, &c, &d);
  EXPECT_EQ(log.count("programs back on the CPU 2 (slots shared 1);"), 1) << log.joined();
  EXPECT_EQ(gfx_stats.slots_shared.load(), 0u);
  EXPECT_EQ(gfx_stats.back_on_cpu.load(), 0u);
}

}  // namespace
