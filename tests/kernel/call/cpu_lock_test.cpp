// The guest CPU lock: switch, exclusivity, release and reacquire, suspension.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "guest/guest_state.h"
#include "kernel/threads/cpu_lock.h"
#include "../layout_fixture.h"

class GuestLock : public ::testing::Test {
 protected:
  void Switch(const char *value) {
    if (value)
      setenv("RECOMP_GUEST_LOCK", value, 1);
    else
      unsetenv("RECOMP_GUEST_LOCK");
    xbox_GuestLockSwitchReload();
  }
  void TearDown() override {
    xbox_GuestLeave();
    Switch(nullptr);
  }
};

TEST_F(GuestLock, OffUnlessTheValueBeginsWithOne) {
  for (const char *v : {(const char *)nullptr, "0", "yes", "", " 1"}) {
    Switch(v);
    EXPECT_EQ(xbox_GuestLockEnabled(), 0) << (v ? v : "(absent)");
    xbox_GuestEnter();
    EXPECT_EQ(guest_kernel_words().in_guest, 1);
    EXPECT_EQ(guest_kernel_words().holds_lock, 0);
    EXPECT_EQ(xbox_GuestLockTake(), 0);
    xbox_GuestLeave();
    EXPECT_EQ(guest_kernel_words().in_guest, 0);
  }
  Switch("1x");
  EXPECT_EQ(xbox_GuestLockEnabled(), 1);
  EXPECT_EQ(xbox_GuestLockQuery(), 1);
}

TEST_F(GuestLock, ReleaseByANonHolderDoesNothing) {
  Switch("1");
  EXPECT_EQ(xbox_GuestLockRelease(), 0);
  xbox_GuestLockReacquire(0);
  EXPECT_EQ(guest_kernel_words().holds_lock, 0);
  xbox_GuestEnter();
  EXPECT_EQ(xbox_GuestLockTake(), 0);  // already held
  int was = xbox_GuestLockRelease();
  EXPECT_EQ(was, 1);
  EXPECT_EQ(guest_kernel_words().holds_lock, 0);
  xbox_GuestLockReacquire(was);
  EXPECT_EQ(guest_kernel_words().holds_lock, 1);
  int took = xbox_GuestLockTake();
  xbox_GuestLockGive(took);
  EXPECT_EQ(guest_kernel_words().holds_lock, 1);  // Give of a Take that took nothing keeps it
}

// Two threads bump a plain counter with a read, a yield and a write: only exclusive runs keep
// every increment. Each gives the lock up between rounds as a kernel call would.
TEST_F(GuestLock, ThreadsInGuestCodeRunOneAtATime) {
  Switch("1");
  static int counter;
  counter = 0;
  const int rounds = 2000;
  auto body = [] {
    xbox_GuestEnter();
    for (int i = 0; i < rounds; i++) {
      int v = counter;
      std::this_thread::yield();
      counter = v + 1;
      xbox_GuestLockReacquire(xbox_GuestLockRelease());
    }
    xbox_GuestLeave();
  };
  std::thread a(body), b(body), c(body);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(counter, 3 * rounds);
}

TEST_F(GuestLock, SuspendedThreadStaysOutUntilResumed) {
  Switch("1");
  std::atomic<std::atomic<int32_t> *> mark{nullptr};
  std::atomic<bool> entered{false}, go{false};
  xbox_GuestEnter();  // this thread holds the lock while the other is suspended
  std::thread t([&] {
    std::atomic<int32_t> *m = xbox_GuestLockSuspendCount();
    m->store(1);
    mark.store(m);
    while (!go.load()) std::this_thread::yield();
    xbox_GuestEnter();
    entered.store(true);
    xbox_GuestLeave();
  });
  while (!mark.load()) std::this_thread::yield();
  go.store(true);
  xbox_GuestLeave();  // the lock is free, but the other thread is suspended
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(entered.load());
  mark.load()->store(0);
  t.join();
  EXPECT_TRUE(entered.load());
}
