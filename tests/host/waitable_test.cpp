// Waitable objects, waits and threads of the host layer, with the Windows semantics they mirror.
#include "host/waitable.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/thread.h"

namespace {

constexpr int64_t kMs = 10000;  // 100-ns units per millisecond

// Polls `done` until it holds; false after 10 s so a fault fails instead of hanging.
template <typename F>
bool eventually(F done) {
  uint64_t end = host_clock_ns() + 10000000000ull;
  while (!done()) {
    if (host_clock_ns() > end) return false;
    host_sleep(1, false);
  }
  return true;
}

double elapsed_ms(uint64_t since) { return (double)(host_clock_ns() - since) / 1e6; }

// A thread that waits on some objects once and keeps the result.
struct Waiter {
  std::vector<HostObject *> objects;
  bool all = false;
  uint32_t timeout = HOST_INFINITE;
  bool alertable = false;
  std::atomic<uint32_t> result{0xDEADu};
  HostThread *thread = nullptr;

  void start() { ASSERT_NE(thread = host_thread_create("waiter", run, this), nullptr); }
  static int run(void *user) {
    Waiter *w = (Waiter *)user;
    w->result =
        host_wait((uint32_t)w->objects.size(), w->objects.data(), w->all, w->timeout, w->alertable);
    return 0;
  }
  // The result; a waiter still blocked after 10 s ends the test program instead of hanging it.
  uint32_t finish() {
    if (host_wait_one(thread, 10000, false) != HOST_WAIT_OBJECT_0) {
      fprintf(stderr, "a waiter never finished\n");
      abort();
    }
    host_thread_join(thread);
    return result.load();
  }
};

struct Closer {
  std::vector<HostObject *> objects;
  ~Closer() {
    for (HostObject *o : objects) host_object_close(o);
  }
  HostObject *operator()(HostObject *o) {
    EXPECT_NE(o, nullptr);
    objects.push_back(o);
    return o;
  }
};

}  // namespace

TEST(HostTimeout, KernelIntervalsBecomeMillisecondsWithoutWrapping) {
  const int64_t now = 132000000000000000ll;  // a system time in 2019
  struct Row {
    bool null;
    int64_t value;
    uint32_t ms;
  } rows[] = {
      {true, 0, HOST_INFINITE},
      {false, 0, 0},
      {false, -1, 1},
      {false, -5000, 1},
      {false, -10000, 1},
      {false, -25000, 2},
      {false, -10000000, 1000},
      {false, -(int64_t)0xFFFFFFFDll * kMs, 0xFFFFFFFDu},
      {false, -(int64_t)0xFFFFFFFFll * kMs, HOST_LONGEST_WAIT},   // would wrap to 0xFFFFFFFF
      {false, -(int64_t)0x100000005ll * kMs, HOST_LONGEST_WAIT},  // would wrap to 5
      {false, INT64_MIN, HOST_LONGEST_WAIT},
      {false, now - 1, 0},  // absolute, passed
      {false, now, 0},
      {false, now + 30 * kMs, 30},
      {false, now + 5000, 0},  // under a millisecond left
      {false, INT64_MAX, HOST_LONGEST_WAIT},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(host_timeout_ms_from_100ns(r.null ? nullptr : &r.value, now), r.ms);
  }
  int64_t far_future = INT64_MAX;
  EXPECT_EQ(host_timeout_ms_from_100ns(&far_future, INT64_MIN), HOST_LONGEST_WAIT);
}

TEST(HostTimeout, DueTimesBecomeMonotonicDeadlines) {
  const uint64_t now_ns = 5000000000ull;
  const int64_t sys = 132000000000000000ll;
  struct Row {
    int64_t due;
    uint64_t deadline;
  } rows[] = {
      {-10000000, now_ns + 1000000000ull},  // one second from now
      {-1, now_ns + 100},
      {0, now_ns},  // absolute 1601: passed
      {sys - 1, now_ns},
      {sys + 20 * kMs, now_ns + 20000000ull},
      {INT64_MIN, UINT64_MAX},
      {INT64_MAX, UINT64_MAX},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.due);
    EXPECT_EQ(host_deadline_ns_from_100ns(r.due, now_ns, sys), r.deadline);
  }
  int64_t real = host_system_time_100ns();
  EXPECT_GT(real, 132000000000000000ll);  // after 2019
}

TEST(HostWait, BadArgumentsFailAndTheResultCodesAreWindows) {
  Closer keep;
  HostObject *a = keep(host_event_create(true, true));
  HostObject *two[2] = {a, a};
  EXPECT_EQ(host_wait(0, two, false, 0, false), HOST_WAIT_FAILED);
  std::vector<HostObject *> many(65, a);
  EXPECT_EQ(host_wait(65, many.data(), false, 0, false), HOST_WAIT_FAILED);
  EXPECT_EQ(host_wait(64, many.data(), false, 0, false), HOST_WAIT_OBJECT_0);
  HostObject *with_null[2] = {a, nullptr};
  EXPECT_EQ(host_wait(2, with_null, false, 0, false), HOST_WAIT_FAILED);
  EXPECT_EQ(host_wait(2, two, true, 0, false), HOST_WAIT_FAILED);  // the same object twice
  EXPECT_EQ(host_wait(2, two, false, 0, false), HOST_WAIT_OBJECT_0);
  EXPECT_EQ(HOST_WAIT_ABANDONED_0, 128u);
  EXPECT_EQ(HOST_WAIT_IO_COMPLETION, 192u);
  EXPECT_EQ(HOST_WAIT_TIMEOUT, 258u);
  EXPECT_EQ(host_event_set(nullptr), HOST_ERROR_INVALID_HANDLE);
  HostObject *m = keep(host_mutant_create(false));
  EXPECT_EQ(host_event_set(m), HOST_ERROR_INVALID_HANDLE);  // a mutant is not an event
  EXPECT_EQ(host_object_kind(m), HOST_OBJECT_MUTANT);
}

TEST(HostWait, AnyReturnsTheFirstSignalledInArrayOrderAndConsumesOnlyIt) {
  Closer keep;
  HostObject *e[64];
  for (HostObject *&o : e) o = keep(host_event_create(false, false));
  EXPECT_EQ(host_wait(64, e, false, 0, false), HOST_WAIT_TIMEOUT);
  host_event_set(e[63]);
  EXPECT_EQ(host_wait(64, e, false, 0, false), HOST_WAIT_OBJECT_0 + 63);
  host_event_set(e[9]);
  host_event_set(e[2]);
  EXPECT_EQ(host_wait(64, e, false, 0, false), HOST_WAIT_OBJECT_0 + 2);
  EXPECT_EQ(host_wait(64, e, false, 0, false), HOST_WAIT_OBJECT_0 + 9);
  EXPECT_EQ(host_wait(64, e, false, 0, false), HOST_WAIT_TIMEOUT);
}

TEST(HostWait, WaitAllTakesNothingUntilItCanTakeEverything) {
  Closer keep;
  HostObject *a = keep(host_event_create(false, true));
  HostObject *s = keep(host_semaphore_object_create(0, 10));
  HostObject *both[2] = {a, s};
  EXPECT_EQ(host_wait(2, both, true, 0, false), HOST_WAIT_TIMEOUT);
  EXPECT_EQ(host_wait_one(a, 0, false), HOST_WAIT_OBJECT_0);  // the failed wait left it set

  Waiter w;
  w.objects = {a, s};
  w.all = true;
  w.start();
  ASSERT_TRUE(eventually([&] { return host_object_waiters(s) == 1; }));
  host_event_set(a);  // half of what it needs: it must not take the event
  EXPECT_EQ(host_object_waiters(a), 1u);
  EXPECT_EQ(host_wait_one(a, 0, false), HOST_WAIT_OBJECT_0);
  host_event_set(a);
  int32_t previous = -1;
  EXPECT_EQ(host_semaphore_object_release(s, 2, &previous), HOST_OK);
  EXPECT_EQ(previous, 0);
  EXPECT_EQ(w.finish(), HOST_WAIT_OBJECT_0);
  EXPECT_EQ(host_wait_one(a, 0, false), HOST_WAIT_TIMEOUT);   // consumed
  EXPECT_EQ(host_wait_one(s, 0, false), HOST_WAIT_OBJECT_0);  // one of two counts left
  EXPECT_EQ(host_wait_one(s, 0, false), HOST_WAIT_TIMEOUT);
}

// Threads race to take both of two semaphores at once; any taking of one without the other
// would leave the counts apart.
TEST(HostWait, WaitAllConsumesAtomicallyUnderContention) {
  constexpr int kCounts = 2000, kThreads = 4;
  HostObject *s1 = host_semaphore_object_create(kCounts, kCounts);
  HostObject *s2 = host_semaphore_object_create(kCounts, kCounts);
  HostObject *single = host_semaphore_object_create(0, kCounts * kThreads);
  struct Shared {
    HostObject *pair[2];
    HostObject *single;
    std::atomic<int> taken{0};
  } sh{{s1, s2}, single};
  auto racer = [](void *user) -> int {
    Shared *sh = (Shared *)user;
    for (;;) {
      uint32_t r = host_wait(2, sh->pair, true, 0, false);
      if (r == HOST_WAIT_TIMEOUT) return 0;
      if (r != HOST_WAIT_OBJECT_0) return 1;
      sh->taken++;
      // Another kind of waiter on one of the two meanwhile.
      host_semaphore_object_release(sh->single, 1, nullptr);
      host_wait_one(sh->single, 0, false);
    }
  };
  HostThread *t[kThreads];
  for (HostThread *&th : t) ASSERT_NE(th = host_thread_create("racer", racer, &sh), nullptr);
  for (HostThread *th : t) EXPECT_EQ(host_thread_join(th), 0);
  EXPECT_EQ(sh.taken.load(), kCounts);
  EXPECT_EQ(host_wait_one(s1, 0, false), HOST_WAIT_TIMEOUT);
  EXPECT_EQ(host_wait_one(s2, 0, false), HOST_WAIT_TIMEOUT);
  host_object_close(s1);
  host_object_close(s2);
  host_object_close(single);
}

TEST(HostEvent, PulseAndAutoResetReleaseExactlyTheRightWaiters) {
  struct Case {
    bool manual;
    bool pulse;
    uint32_t released;  // of three waiters
    bool left_set;
  } cases[] = {
      {true, true, 3, false},
      {false, true, 1, false},
      {true, false, 3, true},
      {false, false, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "manual " << c.manual << " pulse " << c.pulse);
    HostObject *e = host_event_create(c.manual, false);
    Waiter w[3];
    for (Waiter &x : w) {
      x.objects = {e};
      x.start();
    }
    ASSERT_TRUE(eventually([&] { return host_object_waiters(e) == 3; }));
    EXPECT_EQ(c.pulse ? host_event_pulse(e) : host_event_set(e), HOST_OK);
    EXPECT_EQ(host_object_waiters(e), 3 - c.released);
    EXPECT_EQ(host_wait_one(e, 0, false), c.left_set ? HOST_WAIT_OBJECT_0 : HOST_WAIT_TIMEOUT);
    uint32_t left = 3 - c.released;  // manual: one set releases them all; auto: one each
    for (uint32_t i = 0; i < (c.manual ? 1 : left); i++) host_event_set(e);
    for (Waiter &x : w) EXPECT_EQ(x.finish(), HOST_WAIT_OBJECT_0);
    host_object_close(e);
  }
  HostObject *e = host_event_create(false, false);
  host_event_pulse(e);  // nobody waits: nothing is remembered
  EXPECT_EQ(host_wait_one(e, 0, false), HOST_WAIT_TIMEOUT);
  host_event_set(e);
  host_event_set(e);  // auto reset keeps one signal, not two
  EXPECT_EQ(host_wait_one(e, 0, false), HOST_WAIT_OBJECT_0);
  EXPECT_EQ(host_wait_one(e, 0, false), HOST_WAIT_TIMEOUT);
  host_object_close(e);
}

TEST(HostMutant, RecursionAndReleaseByTheOwnerOnly) {
  HostObject *m = host_mutant_create(true);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(host_wait_one(m, 0, false), HOST_WAIT_OBJECT_0);  // recursion 2
  EXPECT_EQ(host_wait_one(m, 0, false), HOST_WAIT_OBJECT_0);  // recursion 3
  Waiter other;
  other.objects = {m};
  other.start();
  ASSERT_TRUE(eventually([&] { return host_object_waiters(m) == 1; }));
  struct Try {
    HostObject *m;
    HostStatus status;
  } t{m, 0};
  HostThread *stranger = host_thread_create(
      "stranger",
      [](void *user) -> int {
        Try *t = (Try *)user;
        t->status = host_mutant_release(t->m);
        return 0;
      },
      &t);
  host_thread_join(stranger);
  EXPECT_EQ(t.status, HOST_ERROR_NOT_OWNER);
  EXPECT_EQ(host_mutant_release(m), HOST_OK);
  EXPECT_EQ(host_mutant_release(m), HOST_OK);
  EXPECT_EQ(host_object_waiters(m), 1u);  // still owned once
  EXPECT_EQ(host_mutant_release(m), HOST_OK);
  EXPECT_EQ(other.finish(), HOST_WAIT_OBJECT_0);
  // The waiter took it and ended holding it: abandoned, and this thread is not its owner.
  EXPECT_EQ(host_mutant_release(m), HOST_ERROR_NOT_OWNER);
  host_object_close(m);
}

TEST(HostMutant, AnOwnerThatEndsAbandonsItAtItsIndex) {
  Closer keep;
  HostObject *e0 = keep(host_event_create(true, false));
  HostObject *e1 = keep(host_event_create(true, false));
  HostObject *m = keep(host_mutant_create(false));
  // Ended by returning, through host_thread_exit, and a thread the host layer did not start.
  for (int way = 0; way < 3; way++) {
    SCOPED_TRACE(way);
    struct Owner {
      HostObject *m;
      int way;
    } o{m, way};
    auto own = [](void *user) -> int {
      Owner *o = (Owner *)user;
      if (host_wait_one(o->m, 0, false) != HOST_WAIT_OBJECT_0) return 1;
      if (o->way == 1) host_thread_exit(9);
      return 0;
    };
    if (way < 2) {
      HostThread *t = host_thread_create("owner", own, &o);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(host_thread_join(t), way == 1 ? 9 : 0);
    } else {
      std::thread([&] { own(&o); }).join();
    }
    HostObject *objects[3] = {e0, e1, m};
    EXPECT_EQ(host_wait(3, objects, false, 0, false), HOST_WAIT_ABANDONED_0 + 2);
    EXPECT_EQ(host_mutant_release(m), HOST_OK);
    EXPECT_EQ(host_wait(3, objects, false, 0, false), HOST_WAIT_OBJECT_0 + 2);  // reported once
    EXPECT_EQ(host_mutant_release(m), HOST_OK);
  }
  // In a wait for all, the abandoned mutant's index is reported.
  HostThread *t = host_thread_create(
      "owner", [](void *user) -> int { return (int)host_wait_one((HostObject *)user, 0, false); },
      m);
  EXPECT_EQ(host_thread_join(t), 0);
  host_event_set(e0);
  host_event_set(e1);
  HostObject *objects[3] = {e0, e1, m};
  EXPECT_EQ(host_wait(3, objects, true, 0, false), HOST_WAIT_ABANDONED_0 + 2);
  EXPECT_EQ(host_mutant_release(m), HOST_OK);
}

TEST(HostSemaphore, CountAndMaximum) {
  EXPECT_EQ(host_semaphore_object_create(3, 2), nullptr);
  EXPECT_EQ(host_semaphore_object_create(0, 0), nullptr);
  EXPECT_EQ(host_semaphore_object_create(-1, 2), nullptr);
  HostObject *s = host_semaphore_object_create(1, 2);
  ASSERT_NE(s, nullptr);
  int32_t previous = -1;
  EXPECT_EQ(host_semaphore_object_release(s, 2, &previous), HOST_ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(host_semaphore_object_release(s, 0, &previous), HOST_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(previous, -1);
  EXPECT_EQ(host_semaphore_object_release(s, 1, &previous), HOST_OK);
  EXPECT_EQ(previous, 1);
  EXPECT_EQ(host_wait_one(s, 0, false), HOST_WAIT_OBJECT_0);
  EXPECT_EQ(host_wait_one(s, 0, false), HOST_WAIT_OBJECT_0);
  EXPECT_EQ(host_wait_one(s, 0, false), HOST_WAIT_TIMEOUT);
  host_object_close(s);
}

TEST(HostTimer, RelativeAndAbsoluteDueTimesAreHonoured) {
  for (bool absolute : {false, true}) {
    SCOPED_TRACE(absolute);
    HostObject *t = host_timer_create(true);
    uint64_t start = host_clock_ns();
    int64_t due = absolute ? host_system_time_100ns() + 30 * kMs : -30 * kMs;
    EXPECT_EQ(host_timer_set(t, due, 0), HOST_OK);
    EXPECT_EQ(host_wait_one(t, 0, false), HOST_WAIT_TIMEOUT);  // not fired at once
    EXPECT_EQ(host_wait_one(t, HOST_INFINITE, false), HOST_WAIT_OBJECT_0);
    EXPECT_GE(elapsed_ms(start), 29.0);
    EXPECT_EQ(host_wait_one(t, 0, false), HOST_WAIT_OBJECT_0);  // manual: stays signalled
    EXPECT_FALSE(host_timer_cancel(t));                         // a one-shot disarms itself
    host_object_close(t);
  }
  // Due while nobody looked: cancelling afterwards does not undo the firing.
  HostObject *unobserved = host_timer_create(true);
  host_timer_set(unobserved, -1 * kMs, 0);
  host_sleep(5, false);
  EXPECT_FALSE(host_timer_cancel(unobserved));
  EXPECT_EQ(host_wait_one(unobserved, 0, false), HOST_WAIT_OBJECT_0);
  host_object_close(unobserved);

  HostObject *past = host_timer_create(false);
  host_timer_set(past, host_system_time_100ns() - 1000 * kMs, 0);
  EXPECT_EQ(host_wait_one(past, 0, false), HOST_WAIT_OBJECT_0);
  EXPECT_EQ(host_wait_one(past, 0, false), HOST_WAIT_TIMEOUT);  // auto reset
  host_object_close(past);
}

TEST(HostTimer, PeriodicCancelledAndResetWhileWaitedOn) {
  HostObject *t = host_timer_create(false);
  uint64_t start = host_clock_ns();
  host_timer_set(t, -5 * kMs, 5);
  for (int i = 0; i < 3; i++) EXPECT_EQ(host_wait_one(t, 1000, false), HOST_WAIT_OBJECT_0);
  EXPECT_GE(elapsed_ms(start), 14.0);
  EXPECT_TRUE(host_timer_cancel(t));
  EXPECT_EQ(host_wait_one(t, 20, false), HOST_WAIT_TIMEOUT);

  host_timer_set(t, -3600 * 1000 * kMs, 0);  // an hour
  Waiter w;
  w.objects = {t};
  w.start();
  ASSERT_TRUE(eventually([&] { return host_object_waiters(t) == 1; }));
  host_timer_set(t, -1 * kMs, 0);  // the waiter looks at the new due time
  EXPECT_EQ(w.finish(), HOST_WAIT_OBJECT_0);
  host_object_close(t);
}

TEST(HostWait, TimeoutsRunOnTheMonotonicClock) {
  HostObject *e = host_event_create(true, false);
  uint64_t start = host_clock_ns();
  EXPECT_EQ(host_wait_one(e, 15, false), HOST_WAIT_TIMEOUT);
  EXPECT_GE(elapsed_ms(start), 15.0);
  start = host_clock_ns();
  EXPECT_EQ(host_sleep(2, false), 0u);
  EXPECT_GE(elapsed_ms(start), 2.0);
  EXPECT_EQ(host_sleep(0, false), 0u);
  start = host_clock_ns();
  host_stall_us(300);
  EXPECT_GE(elapsed_ms(start), 0.3);
  host_object_close(e);
}

TEST(HostAlert, AlertsEndAlertableWaitsOnly) {
  HostObject *e = host_event_create(true, false);
  HostThread *self = host_thread_current();
  // Pending before the wait: a plain wait ignores it, an alertable one ends at once.
  ASSERT_TRUE(host_thread_alert(self));
  EXPECT_EQ(host_wait_one(e, 0, false), HOST_WAIT_TIMEOUT);
  EXPECT_EQ(host_wait_one(e, HOST_INFINITE, true), HOST_WAIT_IO_COMPLETION);
  EXPECT_EQ(host_wait_one(e, 0, true), HOST_WAIT_TIMEOUT);  // delivered once
  // A signalled object wins over a pending alert, which stays pending.
  host_event_set(e);
  host_thread_alert(self);
  EXPECT_EQ(host_wait_one(e, 0, true), HOST_WAIT_OBJECT_0);
  EXPECT_EQ(host_sleep(HOST_INFINITE, true), HOST_WAIT_IO_COMPLETION);
  host_event_reset(e);

  // A queued callback runs on the waiting thread, which is blocked when it arrives.
  struct Shared {
    HostObject *e;
    std::atomic<uint32_t> ran_on{0};
    uint32_t waiter_tid = 0;
  } sh{e};
  Waiter w;
  w.objects = {e};
  w.alertable = true;
  w.start();
  ASSERT_TRUE(eventually([&] { return host_object_waiters(e) == 1; }));
  sh.waiter_tid = host_thread_id(w.thread);
  ASSERT_TRUE(host_thread_queue_apc(
      w.thread, [](void *user) { ((Shared *)user)->ran_on = (uint32_t)gettid(); }, &sh));
  EXPECT_EQ(w.finish(), HOST_WAIT_IO_COMPLETION);
  EXPECT_EQ(sh.ran_on.load(), sh.waiter_tid);
  EXPECT_FALSE(host_thread_alert(nullptr));
  EXPECT_FALSE(host_thread_alert(e));
  host_object_close(e);
}

TEST(HostThreadObject, SignalledAtExitWithItsCodeStackAndName) {
  struct Info {
    HostObject *go;
    size_t stack = 0;
    uint32_t tid = 0;
  } info{host_event_create(true, false)};
  auto body = [](void *user) -> int {
    Info *i = (Info *)user;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &i->stack);
    pthread_attr_destroy(&attr);
    i->tid = (uint32_t)gettid();
    host_wait_one(i->go, HOST_INFINITE, false);
    return 77;
  };
  HostThread *t = host_thread_create_ex("sized", body, &info, 3 << 20, false);
  ASSERT_NE(t, nullptr);
  uint32_t code = 0;
  EXPECT_TRUE(host_thread_exit_code(t, &code));
  EXPECT_EQ(code, HOST_STILL_ACTIVE);
  EXPECT_EQ(host_wait_one(t, 10, false), HOST_WAIT_TIMEOUT);
  host_event_set(info.go);
  EXPECT_EQ(host_wait_one(t, HOST_INFINITE, false), HOST_WAIT_OBJECT_0);
  EXPECT_EQ(host_wait_one(t, 0, false), HOST_WAIT_OBJECT_0);  // stays signalled
  EXPECT_TRUE(host_thread_exit_code(t, &code));
  EXPECT_EQ(code, 77u);
  EXPECT_GE(info.stack, (size_t)3 << 20);
  EXPECT_EQ(host_thread_id(t), info.tid);
  EXPECT_FALSE(host_thread_queue_apc(t, nullptr, nullptr));  // ended
  host_object_close(t);

  t = host_thread_create_ex("tiny", body, &info, 1, false);  // raised to the host minimum
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(host_thread_join(t), 77);
  EXPECT_GE(info.stack, (size_t)PTHREAD_STACK_MIN);
  EXPECT_FALSE(host_thread_exit_code(info.go, &code));
  host_object_close(info.go);
}

TEST(HostThreadObject, ExitUnwindsTheThreadAndReleasesItsWaiters) {
  struct Guard {
    std::atomic<bool> *ran;
    ~Guard() { *ran = true; }
  };
  static std::atomic<bool> destroyed{false};
  HostThread *t = host_thread_create(
      "exiter",
      [](void *) -> int {
        Guard g{&destroyed};
        host_thread_exit(0xC0000001u);
      },
      nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(host_wait_one(t, HOST_INFINITE, false), HOST_WAIT_OBJECT_0);
  uint32_t code = 0;
  host_thread_exit_code(t, &code);
  EXPECT_EQ(code, 0xC0000001u);
  EXPECT_TRUE(destroyed.load());
  host_object_close(t);
}

TEST(HostSuspend, CountsAndSafePoints) {
  struct Shared {
    std::atomic<int> ran{0};
    HostObject *e;
  } sh{0, host_event_create(true, false)};
  // Created suspended: held at its start until the count is back to 0.
  HostThread *t = host_thread_create_ex(
      "held", [](void *user) -> int { return ++((Shared *)user)->ran; }, &sh, 0, true);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(host_thread_suspend(t), 1);
  EXPECT_EQ(host_thread_resume(t), 2);
  EXPECT_EQ(host_wait_one(t, 20, false), HOST_WAIT_TIMEOUT);
  EXPECT_EQ(sh.ran.load(), 0);
  EXPECT_EQ(host_thread_resume(t), 1);
  EXPECT_EQ(host_thread_join(t), 1);

  // Suspended while waiting: not released by a signal until resumed.
  Waiter w;
  w.objects = {sh.e};
  w.start();
  ASSERT_TRUE(eventually([&] { return host_object_waiters(sh.e) == 1; }));
  EXPECT_EQ(host_thread_suspend(w.thread), 0);
  EXPECT_EQ(host_thread_suspend(w.thread), 1);
  host_event_set(sh.e);
  EXPECT_EQ(host_object_waiters(sh.e), 1u);
  EXPECT_EQ(host_thread_resume(w.thread), 2);
  EXPECT_EQ(host_object_waiters(sh.e), 1u);
  EXPECT_EQ(host_thread_resume(w.thread), 1);
  EXPECT_EQ(w.finish(), HOST_WAIT_OBJECT_0);

  // Suspending itself: it stops at once and goes on only when resumed.
  sh.ran = 0;
  t = host_thread_create(
      "self",
      [](void *user) -> int {
        Shared *s = (Shared *)user;
        s->ran = 1;
        host_thread_suspend(host_thread_current());
        s->ran = 2;
        return host_thread_suspend_pending() ? 1 : 0;
      },
      &sh);
  ASSERT_TRUE(eventually([&] { return host_thread_suspend_count(t) == 1; }));
  EXPECT_EQ(host_wait_one(t, 10, false), HOST_WAIT_TIMEOUT);
  EXPECT_EQ(sh.ran.load(), 1);
  EXPECT_EQ(host_thread_resume(t), 1);
  EXPECT_EQ(host_thread_join(t), 0);
  EXPECT_EQ(sh.ran.load(), 2);

  // Counts stay with the thread object: a thread that ends while marked suspended (it met no
  // safe point) leaves its count behind, and no later thread inherits it.
  static std::atomic<bool> running, leave;
  running = leave = false;
  t = host_thread_create(
      "busy",
      [](void *) -> int {
        running = true;  // past its start, which is a safe point
        while (!leave.load()) {
        }
        return 3;
      },
      nullptr);
  ASSERT_TRUE(eventually([] { return running.load(); }));
  EXPECT_EQ(host_thread_suspend(t), 0);
  leave = true;
  EXPECT_EQ(host_thread_join(t), 3);
  for (int i = 0; i < 4; i++) {
    t = host_thread_create(
        "fresh", [](void *) -> int { return host_thread_suspend_pending() ? 1 : 5; }, nullptr);
    EXPECT_EQ(host_thread_suspend_count(t), 0);
    EXPECT_EQ(host_thread_join(t), 5);
  }
  EXPECT_EQ(host_thread_resume(host_thread_current()), 0);  // never suspended
  EXPECT_EQ(host_thread_suspend(sh.e), -1);
  EXPECT_EQ(host_thread_resume(sh.e), -1);
  EXPECT_FALSE(host_thread_suspend_pending());
  host_object_close(sh.e);
}

TEST(HostPriority, WindowsLevelsAreStoredAndLoweringReachesTheScheduler) {
  HostObject *go = host_event_create(true, false);
  HostThread *t = host_thread_create(
      "prio",
      [](void *user) -> int {
        return (int)host_wait_one((HostObject *)user, HOST_INFINITE, false);
      },
      go);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(host_thread_get_priority(t), 0);
  for (int level : {-2, -1, 0, 1, 2, 15, -15}) {
    EXPECT_TRUE(host_thread_set_priority(t, level));
    EXPECT_EQ(host_thread_get_priority(t), level);
  }
  for (int level : {3, -3, 14, -16, 16}) EXPECT_FALSE(host_thread_set_priority(t, level));
  EXPECT_EQ(host_thread_get_priority(t), -15);
  errno = 0;
  EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)host_thread_id(t)), 19);  // idle
  EXPECT_EQ(host_thread_get_priority(go), HOST_PRIORITY_ERROR);
  EXPECT_FALSE(host_thread_set_priority(go, 0));
  host_event_set(go);
  EXPECT_EQ(host_thread_join(t), 0);
  host_object_close(go);
}
