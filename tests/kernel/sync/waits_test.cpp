// Waits: status and timeout conversions, timeouts as the guest gives them, many objects, wait-all
// across threads and alerts.
#include <atomic>
#include <climits>

#include "host/clock.h"
#include "sync_fixture.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

class Waits : public SyncFixture {};

TEST(WaitStatus, HostResultsToGuestStatus) {
  struct Case {
    uint32_t r, n, status;
  } cases[] = {
      {0, 1, 0},        {3, 4, 3},        {63, 64, 63},          {4, 4, 0xC0000001},
      {128, 1, 128},    {129, 2, 129},    {128 + 63, 64, 191},   {130, 2, 0xC0000001},
      {192, 1, 0x101},  {258, 1, 0x102},  {0xFFFFFFFF, 1, 0xC0000001},
  };
  for (const Case &c : cases) EXPECT_EQ(xbox_WaitStatus(c.r, c.n), c.status) << c.r << " of " << c.n;
}

TEST(WaitTimeout, HundredNanosecondCountsToMilliseconds) {
  struct Case {
    int64_t t;
    uint32_t ms;
  } cases[] = {
      {0, 0},
      {-1, 1},
      {-9999, 1},
      {-10000, 1},
      {-25000, 2},
      {-5 * 10000, 5},
      {-(int64_t)0xFFFFFFFE * 10000, 0xFFFFFFFE},
      {-(int64_t)0x100000000 * 10000, 0xFFFFFFFE},  // 2^32 ms: clamped, not truncated to 0
      {INT64_MIN, 0xFFFFFFFE},
  };
  EXPECT_EQ(xbox_WaitTimeoutMs(nullptr), 0xFFFFFFFFu);
  for (const Case &c : cases) EXPECT_EQ(xbox_WaitTimeoutMs(&c.t), c.ms) << c.t;
  int64_t past = (int64_t)host_system_time_100ns() - 10000 * MS_100NS;
  EXPECT_EQ(xbox_WaitTimeoutMs(&past), 0u);
  int64_t soon = (int64_t)host_system_time_100ns() + 500 * MS_100NS;
  uint32_t ms = xbox_WaitTimeoutMs(&soon);
  EXPECT_GE(ms, 400u);
  EXPECT_LE(ms, 500u);
  int64_t far = INT64_MAX;
  EXPECT_EQ(xbox_WaitTimeoutMs(&far), 0xFFFFFFFEu);
}

TEST_F(Waits, GuestTimeoutsWaitAtLeastTheirTime) {
  uint32_t ev = object(0);
  init_event(ev, 0, 0);
  struct Case {
    int64_t t;
    uint64_t at_least_ns;
  } cases[] = {{-1, 1000000}, {-25000, 2000000}, {0, 0}};
  for (const Case &c : cases) {
    uint64_t start = host_clock_ns();
    EXPECT_EQ(wait_one(ev, timeout(c.t)), XBOX_STATUS_TIMEOUT) << c.t;
    EXPECT_GE(host_clock_ns() - start, c.at_least_ns) << c.t;
  }
  EXPECT_EQ(wait_one(ev, timeout((int64_t)host_system_time_100ns() - MS_100NS)), XBOX_STATUS_TIMEOUT) << "past absolute";
  EXPECT_EQ(wait_one(ev, 0x20000000), XBOX_STATUS_ACCESS_VIOLATION) << "unreadable timeout pointer";
}

TEST_F(Waits, NullTimeoutWaitsUntilSignalled) {
  uint32_t ev = object(0);
  init_event(ev, 1, 0);
  std::atomic<bool> done{false};
  GuestCallThread waiter([&] {
    int r = (int)wait_one(ev, NO_TIMEOUT);
    done = true;
    return r;
  }, 0xD00000);
  host_sleep(30, false);
  EXPECT_FALSE(done);
  call_ordinal(ORD_SET, {ev, 0, 0});
  EXPECT_EQ(waiter.join(), 0);
}

TEST_F(Waits, ManyObjectsAreCutTo64WithALine) {
  for (uint32_t i = 0; i < 65; i++) {
    init_event(object(i), 0, i == 64);
    guest_write32(OBJECT_ARRAY_VA + 4 * i, object(i));
  }
  CaptureStderr();
  EXPECT_EQ(call_ordinal(ORD_WAIT_MULTIPLE, {65, OBJECT_ARRAY_VA, 1, 0, 1, 0, poll(), 0}).eax, XBOX_STATUS_TIMEOUT)
      << "only the 65th is signalled";
  EXPECT_NE(GetCapturedStderr().find("65 objects, waiting on the first 64"), std::string::npos);
  call_ordinal(ORD_SET, {object(63), 0, 0});
  call_ordinal(ORD_SET, {object(10), 0, 0});
  EXPECT_EQ(call_ordinal(ORD_WAIT_MULTIPLE, {64, OBJECT_ARRAY_VA, 1, 0, 1, 0, poll(), 0}).eax, 10u)
      << "the first signalled in array order";
  EXPECT_EQ(call_ordinal(ORD_WAIT_MULTIPLE, {0, OBJECT_ARRAY_VA, 1, 0, 1, 0, poll(), 0}).eax,
            XBOX_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(call_ordinal(ORD_WAIT_MULTIPLE, {2, 0, 1, 0, 1, 0, poll(), 0}).eax, XBOX_STATUS_UNSUCCESSFUL)
      << "no array: nothing to wait on";
}

TEST_F(Waits, WaitAllAcrossThreadsTakesEverythingAtOnce) {
  uint32_t a = object(0), b = object(1);
  init_event(a, 1, 0);
  init_event(b, 1, 0);
  guest_write32(OBJECT_ARRAY_VA, a);
  guest_write32(OBJECT_ARRAY_VA + 4, b);
  std::atomic<bool> done{false};
  GuestCallThread waiter([&] {
    int r = (int)call_ordinal(ORD_WAIT_MULTIPLE, {2, OBJECT_ARRAY_VA, 0, 0, 1, 0, NO_TIMEOUT, 0}).eax;
    done = true;
    return r;
  }, 0xD00000);
  call_ordinal(ORD_SET, {a, 0, 0});
  host_sleep(30, false);
  EXPECT_FALSE(done) << "one of two is not enough";
  EXPECT_EQ(wait_one(a, poll()), 0u) << "and the waiter did not take it";
  call_ordinal(ORD_SET, {b, 0, 0});
  host_sleep(10, false);
  call_ordinal(ORD_SET, {a, 0, 0});
  EXPECT_EQ(waiter.join(), 0);
  EXPECT_EQ(wait_one(a, poll()), XBOX_STATUS_TIMEOUT);
  EXPECT_EQ(wait_one(b, poll()), XBOX_STATUS_TIMEOUT);
  // Wait-all with the same object twice is refused.
  guest_write32(OBJECT_ARRAY_VA + 4, a);
  EXPECT_EQ(call_ordinal(ORD_WAIT_MULTIPLE, {2, OBJECT_ARRAY_VA, 0, 0, 1, 0, poll(), 0}).eax, XBOX_STATUS_UNSUCCESSFUL);
}

TEST_F(Waits, AbandonedMutantKeepsItsIndex) {
  uint32_t ev = object(0), m = object(1);
  init_event(ev, 0, 0);
  call_ordinal(ORD_INIT_MUTANT, {m, 0});
  guest_write32(OBJECT_ARRAY_VA, ev);
  guest_write32(OBJECT_ARRAY_VA + 4, m);
  GuestCallThread owner([&] { return (int)wait_one(m, timeout(0)); }, 0xD00000);
  ASSERT_EQ(owner.join(), 0);  // ends owning it
  EXPECT_EQ(call_ordinal(ORD_WAIT_MULTIPLE, {2, OBJECT_ARRAY_VA, 1, 0, 1, 0, poll(), 0}).eax, 0x81u);
}

TEST_F(Waits, AlertEndsAnAlertableWait) {
  uint32_t ev = object(0);
  init_event(ev, 0, 0);
  GuestCallThread waiter([&] { return (int)wait_one(ev, NO_TIMEOUT, 1); }, 0xD00000);
  host_sleep(20, false);
  uint32_t handle = xbox_HostObjectHandle(host_object_duplicate(waiter.thread));
  EXPECT_EQ(call_ordinal(ORD_ALERT, {handle, 1}).eax, XBOX_STATUS_SUCCESS);
  EXPECT_EQ((uint32_t)waiter.join(), XBOX_STATUS_ALERTED);

  // An alert already pending ends the next alertable wait; a wait that is not alertable times out.
  EXPECT_EQ(call_ordinal(ORD_ALERT, {0xFFFFFFFE, 1}).eax, XBOX_STATUS_SUCCESS) << "the current thread";
  EXPECT_EQ(wait_one(ev, timeout(-MS_100NS), 0), XBOX_STATUS_TIMEOUT);
  EXPECT_EQ(wait_one(ev, NO_TIMEOUT, 1), XBOX_STATUS_ALERTED);
  EXPECT_EQ(call_ordinal(ORD_ALERT, {0x1234, 1}).eax, XBOX_STATUS_UNSUCCESSFUL);
}

}  // namespace
