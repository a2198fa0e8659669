// Threads, semaphores and mutexes of the host layer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "host/thread.h"

namespace {

struct Shared {
  HostSemaphore *go;
  HostSemaphore *done;
  std::atomic<int> passed{0};
  char name[32] = {};
};

int waiter(void *user) {
  Shared *s = (Shared *)user;
  host_semaphore_wait(s->go);
  s->passed++;
  host_semaphore_release(s->done, 1);
  return 7;
}

int read_own_name(void *user) {
  Shared *s = (Shared *)user;
  FILE *f = fopen("/proc/thread-self/comm", "r");
  if (f) {
    if (!fgets(s->name, sizeof(s->name), f)) s->name[0] = 0;
    fclose(f);
  }
  return 0;
}

}  // namespace

TEST(HostThread, ReleasingNCountsWakesNWaiters) {
  Shared s;
  s.go = host_semaphore_create(0);
  s.done = host_semaphore_create(0);
  ASSERT_TRUE(s.go && s.done);
  HostThread *threads[3];
  for (HostThread *&t : threads) ASSERT_NE(t = host_thread_create("waiter", waiter, &s), nullptr);
  host_semaphore_release(s.go, 2);
  host_semaphore_wait(s.done);
  host_semaphore_wait(s.done);
  EXPECT_EQ(s.passed.load(), 2);
  host_semaphore_release(s.go, 1);
  for (HostThread *t : threads) EXPECT_EQ(host_thread_join(t), 7);
  EXPECT_EQ(s.passed.load(), 3);
  host_semaphore_destroy(s.go);
  host_semaphore_destroy(s.done);
}

TEST(HostThread, ThreadsCarryTheirNameAndCoresAreCounted) {
  Shared s;
  HostThread *t = host_thread_create("kvr_named", read_own_name, &s);
  ASSERT_NE(t, nullptr);
  host_thread_join(t);
  EXPECT_STREQ(s.name, "kvr_named\n");
  EXPECT_GE(host_logical_core_count(), 1);
}

TEST(HostThread, AMutexCanBeTakenAgainByItsOwner) {
  HostMutex *m = host_mutex_create();
  ASSERT_NE(m, nullptr);
  host_mutex_lock(m);
  host_mutex_lock(m);
  host_mutex_unlock(m);
  host_mutex_unlock(m);
  host_mutex_destroy(m);
}
