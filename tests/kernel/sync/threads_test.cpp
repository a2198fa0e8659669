// Guest threads on the kernel's request: suspension with the guest CPU lock on and off,
// priorities, delays, alerts and stack slots.
#include <atomic>

#include "host/clock.h"
#include "sync_fixture.h"

namespace {

class Threads : public SyncFixture {
 protected:
  void TearDown() override {
    unsetenv("RECOMP_GUEST_LOCK");
    xbox_GuestLockSwitchReload();
    SyncFixture::TearDown();
  }
  static void lock_on(void) {
    setenv("RECOMP_GUEST_LOCK", "1", 1);
    xbox_GuestLockSwitchReload();
  }
};

// A guest thread that takes the guest CPU lock over and over, counting its turns, until told to stop.
struct LockLoop {
  std::atomic<uint64_t> turns{0};
  std::atomic<bool> stop{false};
  HostThread *thread = nullptr;
  static int run(void *self) {
    LockLoop *l = (LockLoop *)self;
    xbox_ThreadAttach();
    while (!l->stop) {
      xbox_GuestLockAcquire();
      l->turns++;
      xbox_GuestLockRelease();
      host_sleep(0, false);
    }
    xbox_ThreadDetach();
    return 0;
  }
  void start(void) {
    thread = host_thread_create("lock-loop", run, this);
    while (turns < 3) host_sleep(1, false);
  }
  bool stopped(void) {  // no turns for a while, after a turn already under way has ended
    host_sleep(10, false);
    uint64_t before = turns;
    host_sleep(40, false);
    return turns == before;
  }
};

TEST_F(Threads, TwoSuspendsNeedTwoResumesWithTheLockOn) {
  lock_on();
  LockLoop loop;
  loop.start();
  uint32_t previous = 99;
  EXPECT_EQ(xbox_NtSuspendThread(loop.thread, &previous), XBOX_STATUS_SUCCESS);
  EXPECT_EQ(previous, 0u);
  EXPECT_EQ(xbox_NtSuspendThread(loop.thread, &previous), XBOX_STATUS_SUCCESS);
  EXPECT_EQ(previous, 1u);
  EXPECT_TRUE(loop.stopped());
  EXPECT_EQ(xbox_NtResumeThread(loop.thread, &previous), XBOX_STATUS_SUCCESS);
  EXPECT_EQ(previous, 2u);
  EXPECT_TRUE(loop.stopped()) << "one resume of two";
  EXPECT_EQ(xbox_NtResumeThread(loop.thread, &previous), XBOX_STATUS_SUCCESS);
  EXPECT_EQ(previous, 1u);
  EXPECT_FALSE(loop.stopped());
  // A resume of a thread that is not suspended goes to the host thread: its count was 0.
  EXPECT_EQ(xbox_NtResumeThread(loop.thread, &previous), XBOX_STATUS_SUCCESS);
  EXPECT_EQ(previous, 0u);
  loop.stop = true;
  HostObject *kept = host_object_duplicate(loop.thread);
  host_thread_join(loop.thread);
  EXPECT_EQ(xbox_SuspendCount(kept), 0);
  host_object_close(kept);
}

TEST_F(Threads, SuspensionEndsWithTheThread) {
  lock_on();
  std::atomic<bool> go{false};
  GuestCallThread t([&] {
    xbox_ThreadAttach();
    while (!go) host_sleep(1, false);
    xbox_ThreadDetach();  // the thread ends while suspended: its entry goes with it
    return 0;
  }, 0xD00000);
  HostObject *kept = host_object_duplicate(t.thread);
  EXPECT_EQ(xbox_NtSuspendThread(t.thread, nullptr), XBOX_STATUS_SUCCESS);
  EXPECT_EQ(xbox_SuspendCount(kept), 1);
  go = true;
  t.join();
  EXPECT_EQ(xbox_SuspendCount(kept), 0);
  host_object_close(kept);
  // A new thread (which may get the same host id) starts unsuspended.
  LockLoop loop;
  loop.start();
  EXPECT_FALSE(loop.stopped());
  loop.stop = true;
  host_thread_join(loop.thread);
}

TEST_F(Threads, SelfSuspensionReturnsOnceResumed) {
  lock_on();
  std::atomic<bool> back{false};
  GuestCallThread t([&] {
    uint32_t status = xbox_NtSuspendThread(host_thread_current(), nullptr);
    back = true;
    xbox_ThreadDetach();
    return (int)status;
  }, 0xD00000);
  while (xbox_SuspendCount(t.thread) != 1) host_sleep(1, false);
  host_sleep(30, false);
  EXPECT_FALSE(back);
  uint32_t previous = 0;
  EXPECT_EQ(xbox_NtResumeThread(t.thread, &previous), XBOX_STATUS_SUCCESS);
  EXPECT_EQ(previous, 1u);
  EXPECT_EQ(t.join(), 0);
  EXPECT_TRUE(back);
}

TEST_F(Threads, LockOffSuspendsTheHostThread) {
  HostThread *t = host_thread_create_ex("held", [](void *) { return 5; }, nullptr, 0, true);
  uint32_t previous = 99;
  EXPECT_EQ(xbox_NtSuspendThread(t, &previous), XBOX_STATUS_SUCCESS);
  EXPECT_EQ(previous, 1u) << "created suspended";
  EXPECT_EQ(xbox_NtResumeThread(t, &previous), XBOX_STATUS_SUCCESS);
  EXPECT_EQ(previous, 2u);
  EXPECT_EQ(xbox_NtResumeThread(t, &previous), XBOX_STATUS_SUCCESS);
  EXPECT_EQ(previous, 1u);
  EXPECT_EQ(host_thread_join(t), 5);
  EXPECT_EQ(xbox_NtSuspendThread(nullptr, nullptr), XBOX_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(xbox_NtResumeThread(nullptr, nullptr), XBOX_STATUS_UNSUCCESSFUL);
}

TEST_F(Threads, SuspendAndResumeByHandleBridges) {
  HostThread *t = host_thread_create_ex("held", [](void *) { return 0; }, nullptr, 0, true);
  uint32_t handle = xbox_HostObjectHandle(host_object_duplicate(t));
  EXPECT_EQ(call_ordinal(ORD_SUSPEND, {handle}).eax, 1u);
  EXPECT_EQ(call_ordinal(ORD_RESUME, {handle}).eax, 2u);
  EXPECT_EQ(call_ordinal(ORD_RESUME, {0}).eax, 0u);
  EXPECT_EQ(call_ordinal(ORD_SUSPEND, {0}).eax, 0u);
  EXPECT_EQ(call_ordinal(ORD_RESUME, {0x1234}).eax, 0xFFFFFFFFu);
  EXPECT_EQ(call_ordinal(ORD_RESUME, {handle}).eax, 1u);
  host_thread_join(t);
}

TEST(Priority, IncrementsToWindowsLevelsAndBack) {
  struct Case {
    int32_t increment;
    int level;
  } to_host[] = {{-100, -15}, {-15, -15}, {-14, -2}, {-3, -2}, {-2, -2}, {-1, -1},
                 {0, 0},      {1, 1},     {2, 2},    {3, 15},  {7, 15}};
  for (const Case &c : to_host) EXPECT_EQ(xbox_PriorityToHost(c.increment), c.level) << c.increment;
  struct Back {
    int level;
    int32_t increment;
  } from_host[] = {{-15, -15}, {-2, -2}, {-1, -1}, {0, 0}, {1, 1}, {2, 2}, {15, 15}, {3, 0}, {HOST_PRIORITY_ERROR, 0}};
  for (const Back &c : from_host) EXPECT_EQ(xbox_PriorityFromHost(c.level), c.increment) << c.level;
}

TEST_F(Threads, BasePriorityOfAHostThread) {
  HostThread *self = host_thread_current();
  ASSERT_TRUE(host_thread_set_priority(self, 0));
  EXPECT_EQ(xbox_KeSetBasePriorityThread(self, -3), 0);
  EXPECT_EQ(host_thread_get_priority(self), -2);
  EXPECT_EQ(xbox_ThreadPriority(self), -2);
  EXPECT_EQ(xbox_KeSetBasePriorityThread(self, 0), -2);
  // The bridges know no host thread for a guest thread object: 0 and nothing changes.
  EXPECT_EQ(call_ordinal(ORD_QUERY_PRIORITY, {object(0)}).eax, 0u);
  EXPECT_EQ(call_ordinal(ORD_SET_PRIORITY, {object(0), 7}).eax, 0u);
  EXPECT_EQ(host_thread_get_priority(self), 0);
}

TEST_F(Threads, Delays) {
  struct Case {
    int64_t interval;
    uint32_t alertable, status;
    uint64_t at_least_ns;
  } cases[] = {
      {-5000, 0, 0, 1000000},
      {-25000, 1, 0, 2000000},
      {0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    uint64_t start = host_clock_ns();
    EXPECT_EQ(call_ordinal(ORD_DELAY, {1, c.alertable, timeout(c.interval)}).eax, c.status) << c.interval;
    EXPECT_GE(host_clock_ns() - start, c.at_least_ns) << c.interval;
  }
  EXPECT_EQ(call_ordinal(ORD_DELAY, {1, 0, timeout((int64_t)host_system_time_100ns() - MS_100NS)}).eax, 0u);
  EXPECT_EQ(call_ordinal(ORD_DELAY, {1, 0, 0}).eax, XBOX_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(call_ordinal(ORD_DELAY, {1, 0, 0x20000000}).eax, XBOX_STATUS_ACCESS_VIOLATION);
  // An alert ends an alertable delay with 0x101.
  ASSERT_TRUE(host_thread_alert(host_thread_current()));
  EXPECT_EQ(call_ordinal(ORD_DELAY, {1, 1, timeout(-10000 * MS_100NS)}).eax, XBOX_STATUS_ALERTED);
  HostThread *self = host_thread_current();
  GuestCallThread alerter([&] {
    host_sleep(20, false);
    return (int)xbox_KeAlertThread(self);
  }, 0xD00000);
  EXPECT_EQ(call_ordinal(ORD_DELAY, {1, 1, timeout(-10000 * MS_100NS)}).eax, XBOX_STATUS_ALERTED);
  EXPECT_EQ(alerter.join(), 0);
}

TEST_F(Threads, SixteenStackSlots) {
  for (int32_t i = 0; i < 16; i++) EXPECT_EQ(xbox_StackSlotClaim(), i);
  EXPECT_EQ(xbox_StackSlotClaim(), -1);
}

TEST_F(Threads, ThreadObjectsAndRecords) {
  HostThread *t = host_thread_create("ends", [](void *) { return 7; }, nullptr);
  uint32_t handle = xbox_HostObjectHandle(host_object_duplicate(t));
  host_thread_join(t);
  uint32_t va = xbox_ThreadObjectFor(handle);
  ASSERT_NE(va, 0u);
  EXPECT_EQ(guest_read32(va), 6u);
  EXPECT_EQ(guest_read32(va + 4), 1u) << "ended";
  EXPECT_EQ(guest_read32(va + 288), 7u);
  EXPECT_EQ(xbox_ThreadObjectFor(handle), va);
  EXPECT_TRUE(xbox_IsThreadObject(va));
  EXPECT_FALSE(xbox_IsThreadObject(va + 4));
  EXPECT_EQ(guest_read32(xbox_ThreadObjectFor(0xFFFFFFFE) + 4), 0u) << "the running thread";

  guest_write32(GUEST_TIB_VA + 40, 0x300000);
  guest_write32(0x300000 + 8, 0xABCD);
  uint32_t id1 = 0, id2 = 0;
  uint32_t r1 = xbox_NewThreadRecord(&id1), r2 = xbox_NewThreadRecord(&id2);
  EXPECT_EQ(id1, 260u);
  EXPECT_EQ(id2, 264u);
  EXPECT_EQ(guest_read32(r1 + 8), 0xABCDu);
  EXPECT_EQ(guest_read32(r2 + 300), 264u);
}

}  // namespace
