// Indirect calls and jumps: the resolve chain, the skip rules and the reporters' exact output.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "guest/icall.h"
#include "kernel_stand_in.h"
#include "support/guest_memory_fixture.h"

static int hook_calls = 0;
static void counted_fn(void) {
  hook_calls++;
  guest_state().esp += 4;  // returns like a guest function without argument bytes
}

static std::string hex8(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%08X", v);
  return b;
}

struct IcallTest : testing::Test {
  GuestMemoryFixture mem;
  StandInKernel kernel;
  void SetUp() override {
    ASSERT_TRUE(mem.ok());
    icall_reset();
    guest_state() = GuestState{};
    guest_state().esp = 0x80000;
    guest_code_start = 0x11000;
    guest_code_end = 0x300000;
    hook_calls = 0;
  }
  void TearDown() override {
    guest_code_start = guest_code_end = 0;
    dispatch_unbind<0>();
    icall_reset();
    guest_state() = GuestState{};
  }
};

TEST_F(IcallTest, ResolvedCallsReachRowsHooksAndTheKernelGate) {
  const DispatchRow rows[] = {{0x11000, counted_fn}, {0x2B5800, counted_fn}};
  ASSERT_TRUE(dispatch_bind<0>(rows, 2));
  GuestState &g = guest_state();
  icall_call<0>(0x2B5800, 0x11234, 0x80000);
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(g.esp, 0x80000u);
  // An import slot in guest memory holding 0xFE000004: read at run time, reaches the gate for slot 1.
  guest_write32(0x12000, 0xFE000004u);
  icall_call<0>(guest_read32(0x12000), 0x11240, 0x80000);
  EXPECT_EQ(stand_in_gate_calls, 1);
  EXPECT_EQ(g.eax, 0x5107001u);
  EXPECT_EQ(g.esp, 0x80000u);
  EXPECT_EQ(icall_count, 2u);
  EXPECT_EQ(icall_ring[0], 0x2B5800u);
  EXPECT_EQ(icall_ring[1], 0xFE000004u);
  EXPECT_EQ(icall_ring_pos, 2u);
  // Without a code range every target goes to the chain.
  guest_code_end = 0;
  icall_call<0>(0x11000, 0x11250, 0x80000);
  EXPECT_EQ(hook_calls, 2);
}

TEST_F(IcallTest, NullPointerCallIsSkippedAndReportedAtPowersOfTen) {
  GuestState &g = guest_state();
  g.eax = 0x77;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 1000; i++) icall_call<0>(0, 0x11234, 0x80000);
  std::string out = testing::internal::GetCapturedStderr();
  std::string want;
  for (int n : {1, 10, 100, 1000})
    want += "[ICALL] target 0x00000000 is not code -- skipped " + std::to_string(n) +
            " time(s) (null or wild function pointer, at call #" + std::to_string(n) + ", returning to 0x00011234)\n";
  EXPECT_EQ(out, want);
  EXPECT_EQ(g.eax, 0u);
  EXPECT_EQ(g.esp, 0x80000u);
  EXPECT_EQ(icall_fail_count, 0);
}

TEST_F(IcallTest, SeventeenthDistinctNotCodeTargetIsNeverCountedOrReported) {
  testing::internal::CaptureStderr();
  for (uint32_t t = 1; t <= 16; t++) icall_call<0>(0x400000 + t, 0x11234, 0x80000);
  std::string first16 = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 10; i++) icall_call<0>(0x500000, 0x11234, 0x80000);
  std::string later = testing::internal::GetCapturedStderr();
  EXPECT_NE(first16.find("0x00400010 is not code"), std::string::npos);
  EXPECT_EQ(later, "");
  EXPECT_EQ(icall_not_code_used, 16);
  EXPECT_EQ(guest_state().eax, 0u);
  EXPECT_EQ(guest_state().esp, 0x80000u);
}

TEST_F(IcallTest, SkippedCallRestoresTheSnapshotAndLeavesTheReturnAddressBelowIt) {
  GuestState &g = guest_state();
  g.esp -= 4;
  guest_write32(g.esp, 1);  // two argument pushes
  g.esp -= 4;
  guest_write32(g.esp, 2);
  icall_call<0>(0x00000010, 0x11300, 0x80000);
  EXPECT_EQ(g.esp, 0x80000u);
  EXPECT_EQ(guest_read32(0x80000 - 12), 0x11300u);
}

TEST_F(IcallTest, FailureReportGoldenOutputWithStackScan) {
  GuestState &g = guest_state();
  g.ebx = 0xB;
  g.ecx = 0xC;
  g.edx = 0xD;
  g.esi = 0x51;
  g.edi = 0xD1;
  g.ebp = 0xEB;
  // Stack words after the return-address push: 13 code addresses among data words.
  for (uint32_t k = 0; k < 40; k++) guest_write32(0x80000 + 4 * k, k % 3 == 0 ? 0x20000 + k : 0x5000000 + k);
  icall_call<0>(0xDEADBEEF, 0x77777777, 0x80000);  // out of range: not code, no fail report
  g.eax = 0xA;
  testing::internal::CaptureStderr();
  g.esp = 0x80004;  // as after a push of the return address at 0x80000
  icall_call<0>(0x200000, 0x11234, 0x80008);
  std::string out = testing::internal::GetCapturedStderr();
  std::string want =
      "[ICALL] Failed to resolve VA 0x00200000 (total calls: 2)\n"
      "  Recent ICALL targets:\n"
      "    [14] 0xDEADBEEF\n"
      "    [15] 0x00200000\n"
      "  returning to 0x00011234; eax 0000000A ebx 0000000B ecx 0000000C edx 0000000D esi 00000051 edi 000000D1 "
      "ebp 000000EB esp 00080000\n"
      "  guest stack, code addresses: 00011234";
  for (uint32_t k = 0, printed = 1; printed < 12; k++)
    if (k % 3 == 0 && k > 0) {  // word 0 was overwritten by the return address
      want += " " + hex8(0x20000 + k);
      printed++;
    }
  want += "\n";
  EXPECT_EQ(out, want);
  EXPECT_EQ(g.eax, 0u);
  EXPECT_EQ(g.esp, 0x80008u);
  EXPECT_EQ(icall_fail_count, 1);
}

TEST_F(IcallTest, StackScanExaminesAtMost256WordsAndNothingWithoutACodeRange) {
  GuestState &g = guest_state();
  guest_write32(0x80000 + 4 * 255, 0x20001);  // the 256th word: the last one examined
  guest_write32(0x80000 + 4 * 256, 0x20002);  // the 257th: never examined
  testing::internal::CaptureStderr();
  icall_jump<0>(0x200000);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("  guest stack, code addresses: 00020001\n"), std::string::npos) << out;
  EXPECT_EQ(g.esp, 0x80004u) << "an unresolved jump returns as from a call without argument bytes";
  guest_code_end = 0;
  guest_write32(0x80004, 0x20000);
  testing::internal::CaptureStderr();
  icall_jump<0>(0x200004);
  out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("  guest stack, code addresses:\n"), std::string::npos) << out;
}

TEST_F(IcallTest, DetailOnlyForTheFirstFourReportsAndRepeatsBoundedPerTarget) {
  testing::internal::CaptureStderr();
  for (uint32_t t = 0; t < 5; t++) icall_jump<0>(0xFE0005E8u + 4 * t);  // past the last slot: nobody resolves
  std::string five = testing::internal::GetCapturedStderr();
  size_t details = 0;
  for (size_t p = 0; (p = five.find("  returning to", p)) != std::string::npos; p++) details++;
  EXPECT_EQ(details, 4u);
  EXPECT_NE(five.find("[ICALL] Failed to resolve VA 0xFE0005F8"), std::string::npos);
  EXPECT_EQ(five.substr(five.rfind("[ICALL]")).find("returning"), std::string::npos);
  EXPECT_EQ(icall_fail_count, 5);

  testing::internal::CaptureStderr();
  for (int i = 0; i < 99; i++) icall_jump<0>(0xFE0005E8u);  // that target's 2nd..100th failure
  std::string repeats = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t p = 0; (p = repeats.find("[ICALL] Failed", p)) != std::string::npos; p++) lines++;
  EXPECT_EQ(lines, 2u) << "reported at the 10th and 100th failure";
  EXPECT_EQ(guest_state().eax, 0u);
}

TEST_F(IcallTest, CallThroughAnAddressPastTheLastSlotFailsWithTheTargetNewestInTheRing) {
  testing::internal::CaptureStderr();
  icall_call<0>(0x11000, 0x11234, 0x80000);  // in range, no row
  icall_call<0>(0xFE0005E8u, 0x11238, 0x80000);
  std::string out = testing::internal::GetCapturedStderr();
  std::string second = out.substr(out.find("[ICALL] Failed to resolve VA 0xFE0005E8"));
  EXPECT_NE(second.find("    [14] 0x00011000\n    [15] 0xFE0005E8\n"), std::string::npos) << second;
  EXPECT_EQ(stand_in_gate_calls, 0);
  EXPECT_EQ(guest_state().esp, 0x80000u);
}

TEST_F(IcallTest, IndirectJumpCallsTheResolvedTargetWithoutRingOrRangeTest) {
  const DispatchRow rows[] = {{0x400000, counted_fn}};  // outside the code range: jumps do not test it
  ASSERT_TRUE(dispatch_bind<0>(rows, 1));
  guest_state().esp = 0x7FFFC;  // the caller's return address on top
  icall_jump<0>(0x400000);
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(guest_state().esp, 0x80000u);
  EXPECT_EQ(icall_count, 0u);
  EXPECT_EQ(icall_ring_pos, 0u);
  icall_jump<0>(0xFE000000u);  // a thunk jumping through an import slot: the gate pops the caller's return
  EXPECT_EQ(stand_in_gate_calls, 1);
  EXPECT_EQ(guest_state().eax, 0x5107000u);
}

TEST_F(IcallTest, RingListsTheLastSixteenTargetsOldestFirst) {
  guest_code_end = 0;
  static DispatchRow rows[19];
  for (uint32_t t = 1; t <= 19; t++) rows[t - 1] = {0x600000 + t, counted_fn};
  ASSERT_TRUE(dispatch_bind<0>(rows, 19));
  testing::internal::CaptureStderr();
  for (uint32_t t = 1; t <= 20; t++) icall_call<0>(0x600000 + t, 0x11234, 0x80000);
  std::string out = testing::internal::GetCapturedStderr();
  ASSERT_EQ(out.find("[ICALL] Failed to resolve VA 0x00600014"), 0u) << out;
  std::string last = out;
  std::string want = "  Recent ICALL targets:\n";
  for (int i = 0; i < 16; i++) want += "    [" + std::string(i < 10 ? " " : "") + std::to_string(i) + "] 0x" + hex8(0x600005 + i) + "\n";
  EXPECT_NE(last.find(want), std::string::npos) << last;
}

TEST_F(IcallTest, TwoThreadsRecordAndReportAtOnce) {
  // The title's main routine runs without the guest CPU lock beside the worker threads, so two
  // threads' records and reports meet; records may be lost, reported hits are not.
  auto run = [](uint32_t target, uint32_t esp) {
    GuestState &g = guest_state();
    g.esp = esp;
    for (int i = 0; i < 2000; i++) {
      icall_enter(target, 0x11234);
      g.esp += 4;  // the called function's return
    }
    for (int i = 0; i < 100; i++) icall_call<0>(0x10, 0x11234, esp);  // not code: reported and skipped
  };
  std::thread a(run, 0x11000u, 0x70000u), b(run, 0x12000u, 0x60000u);
  a.join();
  b.join();
  EXPECT_GT(icall_count, 0u);
  EXPECT_LE(icall_count, 4200u);
  for (uint32_t v : icall_ring) EXPECT_TRUE(v == 0x11000u || v == 0x12000u || v == 0x10u) << hex8(v);
  EXPECT_EQ(icall_not_code_used, 1);
  EXPECT_EQ(icall_not_code_hits[0], 200u);
}
