// The middleware hooks with threads and the real guest CPU lock: nesting, a holder inside a
// kernel call, the ready wait, the mutex made once, the pass log, an unbalanced unlock and a
// contended run. Every wait has a timeout, so a deadlock fails the test instead of hanging it.
#include <gtest/gtest.h>
#include <SDL2/SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "audio/cri.h"
#include "guest/hooked.h"
#include "host/thread.h"
#include "kernel/threads/cpu_lock.h"
#include "support/hook_call.h"
#include "support/kernel_call.h"
#include "support/log_capture.h"

namespace {

enum : uint32_t {
  RETURN = 0x0011C0DE,
  INTERVAL = 0x100000,  // a relative kernel delay
  SERVER_PASSES = 0x485B2C,
  DECODER_PASSES = 0x485B30,
  READY_FLAG = 0x485B40,
  READY_WAITS = 0x485B28,
  WAIT_MS = 10000,  // the bound of every wait for a thread
  KERNEL_DELAY_ORDINAL = 99,
};

// The test's translations of the replaced functions: each counts its calls and returns as the
// stdcall function does. The locked call makes a kernel call while the mutex is held.
std::atomic<int> g_lock_calls, g_unlock_calls, g_wait_calls, g_locked_calls, g_callback_calls;
std::atomic<bool> g_delay_in_locked_call;

// Threads inside the middleware (from the lock translation to the unlock translation, or inside a
// worker entry); two at once is an overlap.
thread_local int t_inside;
std::atomic<int> g_threads_inside;
std::atomic<bool> g_overlap;
void enter() {
  if (t_inside++ == 0 && g_threads_inside.fetch_add(1) != 0) g_overlap = true;
}
void leave() {
  if (t_inside > 0 && --t_inside == 0) g_threads_inside.fetch_sub(1);
}

void translated_lock() {
  g_lock_calls++;
  enter();
  guest_state().esp += 4;
}
void translated_unlock() {
  g_unlock_calls++;
  leave();
  guest_state().esp += 4;
}
void translated_wait_ready() {
  g_wait_calls++;
  guest_state().esp += 4;
}
void translated_locked_call() {
  g_locked_calls++;
  enter();
  if (g_delay_in_locked_call) call_slot(KERNEL_DELAY_ORDINAL - 1, {0, 0, INTERVAL});  // releases the guest lock
  leave();
  guest_state().esp += 4;
  guest_state().eax = 0;
}
void translated_callbacks() {
  g_callback_calls++;
  enter();
  leave();
  guest_state().esp += 8;
}

const HookedRow kRows[] = {{0x233BD0, translated_lock},
                           {0x233C10, translated_unlock},
                           {0x233CB0, translated_wait_ready},
                           {0x236080, translated_locked_call},
                           {0x236BC0, translated_callbacks}};

std::atomic<uint64_t> g_now_ms;
uint64_t test_clock(void) { return g_now_ms.load(); }

// Calls a hook as translated code does on the calling thread's own guest stack.
void call(GuestFn fn, std::vector<uint32_t> args = {}) {
  uint32_t top = guest_state().esp;
  hook_stack(top, RETURN, args);
  fn();
  EXPECT_EQ(guest_state().esp, top) << "the hook's stack";
}

// A guest thread of the test: its own guest stack, inside guest code (holding the guest lock)
// while body runs.
struct GuestThread {
  HostThread *thread = nullptr;
  void (*body)(void *) = nullptr;
  void *user = nullptr;
  static int run(void *self) {
    GuestThread *t = (GuestThread *)self;
    guest_state().esp = kernel_test_thread_stack();
    xbox_GuestEnter();
    t->body(t->user);
    xbox_GuestLeave();
    return 0;
  }
  void start(void (*fn)(void *), void *u = nullptr) {
    body = fn;
    user = u;
    thread = host_thread_create("cri_test", run, this);
    ASSERT_NE(thread, nullptr);
  }
  // True when the thread has ended within WAIT_MS. A thread stuck past that is a deadlock, which
  // would also hold the guest lock for good: the test process ends there with a failure.
  bool finished() {
    if (host_wait_one(thread, WAIT_MS, false) == HOST_WAIT_OBJECT_0) return true;
    std::fprintf(stderr, "a guest thread did not finish within %u ms: deadlock\n", (unsigned)WAIT_MS);
    std::fflush(stderr);
    std::_Exit(1);
  }
};

// Waits, up to WAIT_MS, for a condition another thread makes true.
template <typename F>
bool eventually(F condition) {
  for (uint32_t i = 0; i < WAIT_MS; i++) {
    if (condition()) return true;
    host_sleep(1, false);
  }
  return condition();
}

class CriTest : public KernelCallFixture {
 protected:
  LogCapture log;
  void SetUp() override {
    KernelCallFixture::SetUp();
    setenv("RECOMP_GUEST_LOCK", "1", 1);
    xbox_GuestLockSwitchReload();
    ASSERT_TRUE(hooked_bind<0>(kRows, sizeof kRows / sizeof kRows[0]));
    xbox_KernelSlotBind(KERNEL_DELAY_ORDINAL - 1, KERNEL_DELAY_ORDINAL);
    guest_write32(INTERVAL, (uint32_t)-200000);  // 20 ms
    guest_write32(INTERVAL + 4, 0xFFFFFFFF);
    for (uint32_t w : {SERVER_PASSES, DECODER_PASSES, READY_FLAG, READY_WAITS}) guest_write32(w, 0);
    g_lock_calls = g_unlock_calls = g_wait_calls = g_locked_calls = g_callback_calls = 0;
    g_threads_inside = 0;
    g_overlap = false;
    g_delay_in_locked_call = false;
    g_now_ms = 1000;
    cri_set_clock(test_clock);
    cri_test_reset(0);
    xbox_GuestEnter();
  }
  void TearDown() override {
    xbox_GuestLeave();
    cri_set_clock(nullptr);
    hooked_unbind<0>();
    unsetenv("RECOMP_GUEST_LOCK");
    xbox_GuestLockSwitchReload();
    KernelCallFixture::TearDown();
  }
};

// Whether another guest thread can take the mutex now (and gives it back at once). The calling
// thread lends it the guest CPU lock meanwhile.
bool another_thread_takes_the_mutex() {
  static std::atomic<int> taken;
  taken = -1;
  GuestThread other;
  int held = xbox_GuestLockRelease();
  other.start([](void *) {
    taken = host_mutex_try_lock(cri_mutex(0)) ? 1 : 0;
    if (taken) host_mutex_unlock(cri_mutex(0));
  });
  other.finished();
  xbox_GuestLockReacquire(held);
  return taken == 1;
}

TEST_F(CriTest, NestedLocksHoldTheMutexUntilTheLastUnlock) {
  call(cri_hook_lock<0>);
  call(cri_hook_lock<0>);
  EXPECT_EQ(cri_depth(0), 2);
  EXPECT_FALSE(another_thread_takes_the_mutex()) << "held after two locks";
  call(cri_hook_unlock<0>);
  EXPECT_EQ(cri_depth(0), 1);
  EXPECT_FALSE(another_thread_takes_the_mutex()) << "held after one of two unlocks";
  call(cri_hook_unlock<0>);
  EXPECT_EQ(cri_depth(0), 0);
  EXPECT_TRUE(another_thread_takes_the_mutex()) << "free after the second unlock";
  EXPECT_EQ(g_lock_calls, 2);
  EXPECT_EQ(g_unlock_calls, 2);
}

// A holds the mutex across a kernel call (which gives up the guest CPU lock); B, arriving at the
// lock hook with the guest CPU lock, must give it up while it blocks so that A can come back.
TEST_F(CriTest, AHolderInAKernelCallAndAWaiterBothFinish) {
  g_delay_in_locked_call = true;
  static std::atomic<int> a_in_call;
  a_in_call = 0;
  auto a_body = [](void *) {
    call(cri_hook_lock<0>);
    a_in_call = 1;
    call(cri_hook_locked_call<0>);  // nested: the kernel delay inside, the mutex held
    call(cri_hook_unlock<0>);
  };
  auto b_body = [](void *) {
    while (!a_in_call) xbox_GuestLockReacquire(xbox_GuestLockRelease());
    call(cri_hook_lock<0>);
    call(cri_hook_unlock<0>);
  };
  int held = xbox_GuestLockRelease();
  GuestThread a, b;
  a.start(a_body);
  b.start(b_body);
  EXPECT_TRUE(a.finished()) << "A stuck";
  EXPECT_TRUE(b.finished()) << "B stuck";
  xbox_GuestLockReacquire(held);
  EXPECT_EQ(g_lock_calls, 2);
  EXPECT_EQ(g_unlock_calls, 2);
  EXPECT_FALSE(g_overlap) << "one thread at a time inside the middleware";
}

TEST_F(CriTest, ReadyWaitWithTheFlagSetDoesNotSleep) {
  guest_write32(READY_FLAG, 1);
  call(cri_hook_wait_ready<0>);
  EXPECT_EQ(guest_read32(READY_WAITS), 0u);
  EXPECT_EQ(g_wait_calls, 1);
}

// The flag is set by another guest thread, which needs the guest CPU lock to do it: the waiter
// sleeps with it released. The setter waits until the count has reached 5.
TEST_F(CriTest, ReadyWaitEndsWhenAnotherGuestThreadSetsTheFlag) {
  auto setter = [](void *) {
    while (guest_read32(READY_WAITS) < 5) xbox_GuestLockReacquire(xbox_GuestLockRelease());
    guest_write32(READY_FLAG, 1);
  };
  GuestThread t;
  t.start(setter);
  call(cri_hook_wait_ready<0>);  // with the guest lock held by this thread
  EXPECT_GE(guest_read32(READY_WAITS), 5u);
  EXPECT_EQ(g_wait_calls, 1);
  int held = xbox_GuestLockRelease();
  EXPECT_TRUE(t.finished());
  xbox_GuestLockReacquire(held);
}

TEST(CriMutex, TwoRacingThreadsGetOneMutex) {
  static std::atomic<int> go;
  static HostMutex *got[2];
  go = 0;
  auto body = [](void *p) -> int {
    while (!go) {
    }
    got[(intptr_t)p] = cri_mutex(1);
    return 0;
  };
  HostThread *a = host_thread_create("cri_a", body, (void *)0), *b = host_thread_create("cri_b", body, (void *)1);
  ASSERT_TRUE(a && b);
  go = 1;
  ASSERT_EQ(host_wait_one(a, WAIT_MS, false), HOST_WAIT_OBJECT_0);
  ASSERT_EQ(host_wait_one(b, WAIT_MS, false), HOST_WAIT_OBJECT_0);
  EXPECT_NE(got[0], nullptr);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(cri_mutex(1), got[0]);
  EXPECT_NE(cri_mutex(0), got[0]) << "each program copy has its own";
}

TEST_F(CriTest, PassCountsAreLoggedEveryTenSeconds) {
  guest_write32(SERVER_PASSES, 100);
  guest_write32(DECODER_PASSES, 7);
  call(cri_hook_lock<0>);  // the first lock only records the counts
  call(cri_hook_unlock<0>);
  EXPECT_EQ(log.count_prefix("cri: last 10 s"), 0);
  guest_write32(SERVER_PASSES, 350);
  guest_write32(DECODER_PASSES, 2);  // wrapped past 2^32
  g_now_ms = 1000 + 9999;
  call(cri_hook_lock<0>);
  call(cri_hook_unlock<0>);
  EXPECT_EQ(log.count_prefix("cri: last 10 s"), 0) << "not yet 10 s";
  g_now_ms = 1000 + 10000;
  guest_write32(DECODER_PASSES, 3);
  call(cri_hook_lock<0>);
  call(cri_hook_unlock<0>);
  EXPECT_TRUE(log.has("cri: last 10 s: 250 server passes, 4294967292 decoder passes")) << log.find("cri:");
  g_now_ms = 1000 + 15000;
  call(cri_hook_lock<0>);
  call(cri_hook_unlock<0>);
  EXPECT_EQ(log.count_prefix("cri: last 10 s"), 1) << "at most once per 10 s";
}

// An unlock that the middleware makes without a lock on this thread runs its translation but
// releases nothing: the mutex another thread holds stays held.
TEST_F(CriTest, AnUnbalancedUnlockReleasesNothing) {
  static std::atomic<int> holding, release;
  holding = release = 0;
  auto holder = [](void *) {
    call(cri_hook_lock<0>);
    holding = 1;
    while (!release) xbox_GuestLockReacquire(xbox_GuestLockRelease());
    call(cri_hook_unlock<0>);
  };
  int held = xbox_GuestLockRelease();
  GuestThread t;
  t.start(holder);
  ASSERT_TRUE(eventually([] { return holding.load() == 1; }));
  xbox_GuestLockReacquire(held);
  call(cri_hook_unlock<0>);
  EXPECT_EQ(cri_depth(0), 0);
  EXPECT_EQ(g_unlock_calls, 1);
  EXPECT_EQ(log.count("unlock on a thread that does not hold the middleware lock"), 1);
  EXPECT_FALSE(another_thread_takes_the_mutex()) << "still the holder's";
  held = xbox_GuestLockRelease();
  release = 1;
  EXPECT_TRUE(t.finished());
  xbox_GuestLockReacquire(held);
  EXPECT_TRUE(another_thread_takes_the_mutex());
}

// Four guest threads through lock, the two worker entries and unlock, with kernel calls between:
// no deadlock, and never two of them inside the middleware.
TEST_F(CriTest, ContendedIterationsFinishWithoutDeadlock) {
  auto worker = [](void *) {
    for (int i = 0; i < 250; i++) {
      call(cri_hook_lock<0>);
      call(cri_hook_locked_callbacks<0>, {5});
      xbox_GuestLockReacquire(xbox_GuestLockRelease());  // a kernel call with the mutex held
      call(cri_hook_unlock<0>);
      call(cri_hook_locked_call<0>);
      xbox_GuestLockReacquire(xbox_GuestLockRelease());
    }
  };
  int held = xbox_GuestLockRelease();
  GuestThread threads[4];
  for (GuestThread &t : threads) t.start(worker);
  for (GuestThread &t : threads) EXPECT_TRUE(t.finished()) << "deadlock";
  xbox_GuestLockReacquire(held);
  EXPECT_EQ(g_lock_calls, 1000);
  EXPECT_EQ(g_unlock_calls, 1000);
  EXPECT_EQ(g_locked_calls, 1000);
  EXPECT_EQ(g_callback_calls, 1000);
  EXPECT_FALSE(g_overlap);
}

// Without a translation the hooks still return as their functions do.
TEST(CriHooks, WithoutTranslationsTheyReturnAsStdcallFunctions) {
  GuestMemoryFixture memory;
  guest_state().esp = 0x100000;
  EXPECT_TRUE(call_hook(cri_hook_locked_callbacks<1>, 0x100000, RETURN, {2}, 8, 0u));
  EXPECT_TRUE(call_hook(cri_hook_lock<1>, 0x100000, RETURN, {}, 4, 0u));
  EXPECT_TRUE(call_hook(cri_hook_unlock<1>, 0x100000, RETURN, {}, 4, 0u));
  EXPECT_EQ(cri_depth(1), 0);
}

}  // namespace
