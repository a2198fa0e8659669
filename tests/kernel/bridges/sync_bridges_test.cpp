// The Nt members over events, mutants, semaphores, timers, threads and waits, through the gate.
#include <gtest/gtest.h>

#include <thread>

#include "guest/guest_memory.h"
#include "host/thread.h"
#include "host/waitable.h"
#include "kernel/sync/shadows.h"
#include "support/kernel_call.h"

namespace {

constexpr uint32_t OUT = 0x200000, OUT2 = 0x200010, TIMEOUT = 0x200020, ARRAY = 0x200040;

class NtSyncBridges : public KernelCallFixture {
 protected:
  uint32_t create_event(uint32_t type, uint32_t initial) {
    EXPECT_EQ(call_ordinal(189, {OUT, 0, type, initial}).eax, 0u);
    return guest_read32(OUT);
  }
  void set_timeout_ms(int64_t ms) {  // relative, in 100-ns units
    int64_t v = -ms * 10000;
    memcpy(guest_host_ptr(TIMEOUT), &v, 8);
  }
  void TearDown() override {
    for (uint32_t h : made) call_ordinal(187, {h});
    KernelCallFixture::TearDown();
  }
  std::vector<uint32_t> made;
};

TEST_F(NtSyncBridges, EventsSignalAndWaitsReportTheirStatus) {
  uint32_t manual = create_event(0, 0), automatic = create_event(1, 1);
  made = {manual, automatic};
  ASSERT_NE(manual, 0u);
  KernelCallResult r = call_ordinal(233, {automatic, 0, 0});  // signalled: taken at once
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.esp_delta, 4 + 12);
  set_timeout_ms(0);
  EXPECT_EQ(call_ordinal(233, {automatic, 0, TIMEOUT}).eax, 0x102u) << "auto reset: consumed";
  EXPECT_EQ(call_ordinal(234, {manual, 0, 0, TIMEOUT}).eax, 0x102u);
  EXPECT_EQ(call_ordinal(225, {manual, OUT2}).eax, 0u);
  EXPECT_EQ(guest_read32(OUT2), 0u) << "previous state";
  EXPECT_EQ(call_ordinal(234, {manual, 0, 0, TIMEOUT}).eax, 0u);
  EXPECT_EQ(call_ordinal(234, {manual, 0, 0, TIMEOUT}).eax, 0u) << "manual reset: stays set";
  EXPECT_EQ(call_ordinal(186, {manual}).eax, 0u);
  EXPECT_EQ(call_ordinal(234, {manual, 0, 0, TIMEOUT}).eax, 0x102u);
  EXPECT_EQ(call_ordinal(186, {0x48003FFF}).eax, 0xC0000008u) << "not a handle";

  // Wait-any answers the first signalled in array order; bad counts and arrays are refused.
  guest_write32(ARRAY, manual);
  guest_write32(ARRAY + 4, automatic);
  call_ordinal(225, {automatic, 0});
  EXPECT_EQ(call_ordinal(235, {2, ARRAY, 1, 0, 0, TIMEOUT}).eax, 1u);
  EXPECT_EQ(call_ordinal(235, {0, ARRAY, 1, 0, 0, TIMEOUT}).eax, 0xC000000Du);
  EXPECT_EQ(call_ordinal(235, {65, ARRAY, 1, 0, 0, TIMEOUT}).eax, 0xC000000Du);
  EXPECT_EQ(call_ordinal(235, {2, 0, 1, 0, 0, TIMEOUT}).eax, 0xC000000Du);
  EXPECT_EQ(call_ordinal(235, {2, 0xFFFFFFF0, 1, 0, 0, TIMEOUT}).eax, 0xC000000Du) << "array outside guest memory";
}

TEST_F(NtSyncBridges, AnEventSetOnAnotherThreadEndsAWait) {
  uint32_t event = create_event(1, 0);
  made = {event};
  HostObject *host = xbox_HostObjectFromHandle(event);
  ASSERT_NE(host, nullptr);
  std::thread setter([&] {
    while (host_object_waiters(host) == 0) host_yield();  // the wait below has begun
    call_ordinal(225, {event, 0});
  });
  EXPECT_EQ(call_ordinal(233, {event, 0, 0}).eax, 0u);
  setter.join();
  host_object_close(host);
}

TEST_F(NtSyncBridges, MutantsSemaphoresTimersAndDuplicates) {
  ASSERT_EQ(call_ordinal(192, {OUT, 0, 1}).eax, 0u);
  uint32_t mutant = guest_read32(OUT);
  ASSERT_EQ(call_ordinal(193, {OUT, 0, 1, 2}).eax, 0u);
  uint32_t semaphore = guest_read32(OUT);
  ASSERT_EQ(call_ordinal(194, {OUT, 0, 0}).eax, 0u);
  uint32_t timer = guest_read32(OUT);
  made = {mutant, semaphore, timer};
  EXPECT_EQ(call_ordinal(221, {mutant, OUT2}).eax, 0u);  // owned from creation
  EXPECT_EQ(call_ordinal(221, {mutant, OUT2}).eax, 0xC0000046u) << "no longer the owner";
  EXPECT_EQ(call_ordinal(222, {semaphore, 1, OUT2}).eax, 0u);
  EXPECT_EQ(guest_read32(OUT2), 1u) << "previous count";
  EXPECT_NE(call_ordinal(222, {semaphore, 1, OUT2}).eax, 0u) << "beyond the maximum";
  EXPECT_EQ(call_ordinal(185, {timer, 0}).eax, 0u);
  EXPECT_EQ(call_ordinal(205, {mutant, 0}).eax, 0u) << "pulse of a non-event does nothing";

  EXPECT_EQ(call_ordinal(197, {semaphore, 0, 0}).eax, 0xC000000Du) << "no target pointer";
  ASSERT_EQ(call_ordinal(197, {semaphore, OUT, 1}).eax, 0u);  // duplicate and close the source
  uint32_t copy = guest_read32(OUT);
  made[1] = copy;
  EXPECT_NE(copy, semaphore);
  set_timeout_ms(0);
  EXPECT_EQ(call_ordinal(233, {copy, 0, TIMEOUT}).eax, 0u) << "the copy still names the semaphore";
  EXPECT_EQ(call_ordinal(233, {semaphore, 0, TIMEOUT}).eax, 0xC0000001u) << "the closed source names nothing";
  EXPECT_EQ(call_ordinal(238, {}).eax, 0u);
}

}  // namespace
