// Clocks, the time-stamp counter, IRQL and the bridges of the host kernel layer's own ordinals.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "guest/system.h"
#include "host/clock.h"
#include "kernel/kernel_log.h"
#include "kernel/services/time.h"
#include "support/kernel_call.h"
#include "../layout_fixture.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

static int count_of(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

TEST(KernelClocks, RdtscRunsAt733MegahertzOfTheHostClock) {
  uint64_t t0 = xbox_Rdtsc(), h0 = host_clock_ns();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  uint64_t t1 = xbox_Rdtsc(), h1 = host_clock_ns();
  double per_second = (double)(t1 - t0) / ((double)(h1 - h0) / 1e9);
  EXPECT_NEAR(per_second, 733333333.0, 733333333.0 * 0.002);
}

TEST(KernelClocks, ScalingSplitsTheDivisionSoLargeCountsDoNotOverflow) {
  EXPECT_EQ(xbox_ScaleCounter(3000000000ull, 1000000000ull, 1000), 3000u);
  EXPECT_EQ(xbox_ScaleCounter(1500000000ull, 1000000000ull, 10000000), 15000000u);
  uint64_t big = 1ull << 62;  // ~146 years of nanoseconds
  EXPECT_EQ(xbox_ScaleCounter(big, 1000000000ull, 733333333), (big / 1000000000ull) * 733333333 +
                                                                   (big % 1000000000ull) * 733333333 / 1000000000ull);
  EXPECT_EQ(xbox_ScaleCounter(10, 0, 7), 70u);  // frequency 0 counts as 1
  EXPECT_EQ(xbox_Ticks100ns() / 10000 <= xbox_MsClock(), true);
}

TEST(KernelClocks, SystemTimeStartsAtTheHostClock) {
  uint64_t now;
  xbox_SystemTimeNow(&now);
  int64_t diff = (int64_t)(now - host_system_time_100ns());
  EXPECT_LT(diff < 0 ? -diff : diff, 10000000);  // within a second
  uint64_t previous = 0;
  CaptureStderr();
  EXPECT_EQ(xbox_NtSetSystemTime(0, &previous), 0u);
  EXPECT_NE(GetCapturedStderr().find("WARN  [HAL   ] NtSetSystemTime: ignored (not setting system clock)"),
            std::string::npos);
  EXPECT_GT(previous, 0u);
}

class Irql : public KernelCallFixture {
 protected:
  void SetUp() override {
    KernelCallFixture::SetUp();
    setenv("RECOMP_IRQL_TRACE", "1", 1);
    xbox_IrqlTraceReset();
  }
  void TearDown() override {
    unsetenv("RECOMP_IRQL_TRACE");
    xbox_IrqlTraceReset();
    KernelCallFixture::TearDown();
  }
};

TEST_F(Irql, RaiseTwiceCrossesOnceAndPublishesToTheThreadBlock) {
  CaptureStderr();
  EXPECT_EQ(xbox_KfRaiseIrql(2), 0);
  EXPECT_EQ(xbox_KfRaiseIrql(2), 2);
  std::string err = GetCapturedStderr();
  EXPECT_EQ(count_of(err, "  [IRQL] tid "), 1) << err;
  EXPECT_NE(err.find(" raise 0->2 depth=1\n"), std::string::npos) << err;
  EXPECT_EQ(guest_read8(0x4000 + 36), 2);
  EXPECT_EQ(xbox_IrqlRaisedThreads(), 1);
  xbox_KfLowerIrql(0);
  EXPECT_EQ(guest_read8(0x4000 + 36), 0);
  EXPECT_EQ(xbox_IrqlRaisedThreads(), 0);
}

TEST_F(Irql, MisusedCallsAreReportedAndCarriedOut) {
  CaptureStderr();
  xbox_KfLowerIrql(2);
  std::string err = GetCapturedStderr();
  EXPECT_EQ(count_of(err, "  [IRQLBUG] tid "), 1);
  EXPECT_NE(err.find(" KfLowerIrql(2) while at 0 -- counted as a raise, depth is now stuck\n"), std::string::npos);
  EXPECT_NE(err.find("WARN  [HAL   ] KfLowerIrql: attempt to raise IRQL from 0 to 2 (use KfRaiseIrql)"),
            std::string::npos);
  EXPECT_EQ(xbox_IrqlCurrent(), 2);
  CaptureStderr();
  EXPECT_EQ(xbox_KfRaiseIrql(1), 2);
  EXPECT_NE(GetCapturedStderr().find("KfRaiseIrql: attempt to lower IRQL from 2 to 1 (use KfLowerIrql)"),
            std::string::npos);
  EXPECT_EQ(xbox_IrqlCurrent(), 1);
}

TEST_F(Irql, OnlyTwentyCrossingLinesAreWritten) {
  CaptureStderr();
  for (int i = 0; i < 11; i++) {
    xbox_KfRaiseIrql(2);
    xbox_KfLowerIrql(0);
  }
  EXPECT_EQ(count_of(GetCapturedStderr(), "  [IRQL] "), 20);
  // Swap and Set change nothing when the level is unchanged.
  EXPECT_EQ(xbox_IrqlSwap(0), 0);
  xbox_IrqlSet(0);
  EXPECT_EQ(xbox_IrqlSwap(2), 0);
  EXPECT_EQ(xbox_IrqlSwap(0), 2);
}

class HalBridges : public KernelCallFixture {
 protected:
  void SetUp() override {
    KernelCallFixture::SetUp();
    setenv("RECOMP_KERNEL_LOG_BUDGET", "0", 1);
    xbox_KernelCallStateReset();
    xbox_IrqlTraceReset();
  }
  void TearDown() override {
    unsetenv("RECOMP_KERNEL_LOG_BUDGET");
    xbox_IrqlTraceReset();
    KernelCallFixture::TearDown();
  }
};

TEST_F(HalBridges, SixtyFourBitClocksComeBackInEdxEax) {
  KernelCallResult f = call_ordinal(127, {});
  EXPECT_EQ(((uint64_t)f.edx << 32 | f.eax), xbox_PerfFrequency());
  uint64_t before = xbox_PerfCounter();
  KernelCallResult c = call_ordinal(126, {});
  uint64_t counter = (uint64_t)c.edx << 32 | c.eax;
  EXPECT_GE(counter, before);
  EXPECT_LE(counter, xbox_PerfCounter());
  KernelCallResult t = call_ordinal(125, {});
  uint64_t ticks = (uint64_t)t.edx << 32 | t.eax;
  EXPECT_LE(ticks, xbox_Ticks100ns());
  EXPECT_GE(ticks + 20 * 10000, xbox_Ticks100ns());
  EXPECT_EQ(t.esp_delta, 4);
}

TEST_F(HalBridges, SystemTimeWithNullPointerWritesNothing) {
  guest_write64(0x1000, 0x1122334455667788ull);
  KernelCallResult n = call_ordinal(128, {0});
  EXPECT_EQ(n.eax, 0u);
  EXPECT_EQ(n.esp_delta, 8);
  EXPECT_EQ(guest_read64(0x1000), 0x1122334455667788ull);
  call_ordinal(128, {0x1000});
  int64_t diff = (int64_t)(guest_read64(0x1000) - host_system_time_100ns());
  EXPECT_LT(diff < 0 ? -diff : diff, 10000000);
  KernelCallResult bad = call_ordinal(128, {0xFFFFFFF8});  // outside guest memory: refused
  EXPECT_EQ(bad.eax, 0u);
}

TEST_F(HalBridges, IrqlBridgesTakeTheLevelInEcx) {
  KernelCallResult r = call_ordinal(160, {}, 2);
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.esp_delta, 4);
  EXPECT_EQ(xbox_IrqlCurrent(), 2);
  KernelCallResult l = call_ordinal(161, {}, 0);
  EXPECT_EQ(l.eax, 0u);
  EXPECT_EQ(xbox_IrqlCurrent(), 0);
  KernelCallResult d = call_ordinal(129, {});
  EXPECT_EQ(d.eax, 0u);
  EXPECT_EQ(xbox_IrqlCurrent(), 2);
  EXPECT_EQ(call_ordinal(129, {}).eax, 2u);
}

TEST_F(HalBridges, BugChecksAreReportedAndReturn) {
  CaptureStderr();
  KernelCallResult a = call_ordinal(95, {0xABCD});
  KernelCallResult b = call_ordinal(96, {0x1, 0x2, 0x3, 0x4, 0x5});
  std::string err = GetCapturedStderr();
  EXPECT_EQ(a.eax, 0u);
  EXPECT_EQ(a.esp_delta, 8);
  EXPECT_EQ(b.esp_delta, 24);
  EXPECT_NE(err.find("  [KERNEL] *** KeBugCheck: code=0x0000ABCD ***\n"), std::string::npos);
  EXPECT_NE(err.find("  [KERNEL] *** KeBugCheckEx: code=0x00000001 (0x00000002, 0x00000003, 0x00000004, 0x00000005) ***\n"),
            std::string::npos);
}

TEST_F(HalBridges, DebugPrintWritesTheTextWhileTheBudgetLasts) {
  setenv("RECOMP_KERNEL_LOG_BUDGET", "2", 1);
  xbox_KernelCallStateReset();
  const char text[] = "hello %s world";
  memcpy(guest_host_ptr(0x1000), text, sizeof text);
  CaptureStderr();
  KernelCallResult r = call_ordinal(8, {0x1000});
  std::string err = GetCapturedStderr();
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.esp_delta, 4);  // ordinal 8 removes no argument bytes
  EXPECT_NE(err.find("\nhello %s world\n"), std::string::npos) << err;
  // A long text is cut at 512 bytes, never inside a UTF-8 character.
  std::string longer(510, 'a');
  longer += "\xC3\xA9\xC3\xA9 tail";
  memcpy(guest_host_ptr(0x2000), longer.c_str(), longer.size() + 1);
  CaptureStderr();
  call_ordinal(8, {0x2000});
  err = GetCapturedStderr();
  EXPECT_NE(err.find(std::string(510, 'a') + "\xC3\xA9\n"), std::string::npos);
  EXPECT_EQ(err.find("tail"), std::string::npos);
  // Past the budget: silent.
  CaptureStderr();
  call_ordinal(8, {0x1000});
  call_ordinal(8, {0x1000});
  EXPECT_EQ(GetCapturedStderr().find("hello"), std::string::npos);
}

TEST_F(HalBridges, StallWaitsAtLeastTheMicroseconds) {
  uint64_t t0 = host_clock_ns();
  KernelCallResult r = call_ordinal(151, {2000});
  EXPECT_GE(host_clock_ns() - t0, 2000000u);
  EXPECT_EQ(r.esp_delta, 8);
  KernelCallResult d = call_ordinal(6, {5});
  EXPECT_EQ(d.eax, 0u);
  EXPECT_EQ(d.esp_delta, 8);
  CaptureStderr();
  call_ordinal(5, {});
  EXPECT_NE(GetCapturedStderr().find("WARN  [HAL   ] DbgBreakPoint called by title"), std::string::npos);
}
