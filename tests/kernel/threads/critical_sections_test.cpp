// Guest critical sections: recursion, exclusion, try-enter, the growing map, single-lock mode,
// traces and leaves by a thread that does not hold the lock.
#include <cstdlib>
#include <thread>

#include "host/thread.h"
#include "routines_fixture.h"

class CriticalSections : public RoutinesFixture {
 protected:
  void TearDown() override {
    unsetenv("RECOMP_CS_MODE");
    unsetenv("RECOMP_CS_TRACE_CRT");
    unsetenv("RECOMP_CS_WATCH");
    RoutinesFixture::TearDown();
  }
};

static int try_from_other_thread(uint32_t va) {
  int got = 0;
  std::thread([&] {
    got = xbox_CsTryEnter(va);
    if (got) xbox_CsLeave(va);
  }).join();
  return got;
}

TEST_F(CriticalSections, RecursiveEntersNeedAsManyLeaves) {
  const uint32_t cs = 0x7000;
  EXPECT_EQ(call_ordinal(291, {cs}).eax, 0u);
  call_ordinal(277, {cs});
  call_ordinal(278, {cs});
  call_ordinal(294, {cs});
  EXPECT_EQ(try_from_other_thread(cs), 0);
  call_ordinal(295, {cs});
  EXPECT_EQ(try_from_other_thread(cs), 1);
}

TEST_F(CriticalSections, TryEnterAnswersAtOnce) {
  const uint32_t cs = 0x7000;
  EXPECT_EQ(call_ordinal(306, {cs}).eax, 1u);
  EXPECT_EQ(call_ordinal(306, {cs}).eax, 1u);  // again by the holder
  EXPECT_EQ(try_from_other_thread(cs), 0);
  xbox_CsLeave(cs);
  xbox_CsLeave(cs);
  EXPECT_EQ(try_from_other_thread(cs), 1);
  EXPECT_EQ(call_ordinal(306, {0}).eax, 0u);
}

// A contended enter waits for the holder's leave and reports it.
TEST_F(CriticalSections, ContendedEntersWaitAndAreReported) {
  const uint32_t cs = 0x7000;
  xbox_CsEnter(cs);
  std::atomic<bool> acquired{false};
  testing::internal::CaptureStderr();
  std::thread waiter([&] {
    xbox_CsEnter(cs);
    acquired = true;
    xbox_CsLeave(cs);
  });
  while (xbox_CsCounters().contentions == 0) host_sleep(1, false);
  host_sleep(20, false);
  EXPECT_FALSE(acquired.load());
  xbox_CsLeave(cs);
  waiter.join();
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(acquired.load());
  EXPECT_NE(out.find("waiting on guest lock 0x00007000 (held by thread " + std::to_string(host_current_thread_id())),
            std::string::npos);
  EXPECT_NE(out.find("holder thread"), std::string::npos);
  EXPECT_NE(out.find("enters=2 leaves=0 (outstanding 2)"), std::string::npos);
  EXPECT_NE(out.find("acquired 0x00007000"), std::string::npos);
}

// Far more sections than the first map holds are all protected.
TEST_F(CriticalSections, EverySectionIsProtectedPastTheFirstMapSize) {
  const uint32_t count = CS_MAP_INITIAL + 1000;
  for (uint32_t i = 0; i < count; i++) xbox_CsEnter(0x100000 + 16 * i);
  EXPECT_EQ(xbox_CsCounters().entries, count);
  EXPECT_GE(xbox_CsCounters().capacity, 2 * count);
  int others = 0;
  std::thread([&] {
    for (uint32_t i = 0; i < count; i++) others += xbox_CsTryEnter(0x100000 + 16 * i);
  }).join();
  EXPECT_EQ(others, 0);
  for (uint32_t i = 0; i < count; i++) xbox_CsLeave(0x100000 + 16 * i);
  EXPECT_EQ(try_from_other_thread(0x100000 + 16 * (count - 1)), 1);
}

TEST_F(CriticalSections, ALeaveByAThreadThatDoesNotHoldItIsRefused) {
  const uint32_t cs = 0x7000;
  xbox_CsEnter(cs);
  std::thread([&] { xbox_CsLeave(cs); }).join();
  EXPECT_EQ(try_from_other_thread(cs), 0);  // still held here
  xbox_CsLeave(cs);
  xbox_CsLeave(cs);  // one leave too many: refused, nothing breaks
  EXPECT_EQ(try_from_other_thread(cs), 1);
  EXPECT_EQ(xbox_CsCounters().leaves, 2);  // the owner's leave and the other thread's try-and-leave
}

TEST_F(CriticalSections, SingleLockModeSharesOneLock) {
  setenv("RECOMP_CS_MODE", "single", 1);
  xbox_CsReset();
  testing::internal::CaptureStderr();
  xbox_CsEnter(0x7000);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("RECOMP_CS_MODE=single"), std::string::npos);
  EXPECT_EQ(try_from_other_thread(0x7100), 0);
  xbox_CsLeave(0x7000);
  EXPECT_EQ(try_from_other_thread(0x7100), 1);
}

TEST_F(CriticalSections, TracesFollowTheSwitches) {
  struct Case {
    const char *trace, *watch;
    const char *expect, *absent;
  } cases[] = {
      {"all", nullptr, "drop 0x00007100 idx -1", "[CSWATCH]"},
      {"1", "0x7000", "[CSWATCH] t", "0x00007100"},
      {nullptr, "0x7000", nullptr, "[CS"},
  };
  for (const Case &c : cases) {
    if (c.trace) setenv("RECOMP_CS_TRACE_CRT", c.trace, 1);
    else unsetenv("RECOMP_CS_TRACE_CRT");
    if (c.watch) setenv("RECOMP_CS_WATCH", c.watch, 1);
    else unsetenv("RECOMP_CS_WATCH");
    xbox_CsReset();
    testing::internal::CaptureStderr();
    for (uint32_t va : {0x7000u, 0x7100u}) {
      xbox_CsEnter(va);
      xbox_CsLeave(va);
    }
    std::string out = testing::internal::GetCapturedStderr();
    if (c.expect) {
      EXPECT_NE(out.find(c.expect), std::string::npos) << c.trace;
    }
    EXPECT_EQ(out.find(c.absent), std::string::npos) << out;
  }
}
