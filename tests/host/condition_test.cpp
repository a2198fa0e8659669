// Condition variables of the host layer and the locks made on first use.
#include <gtest/gtest.h>

#include <atomic>

#include "host/thread.h"

namespace {

struct Gate {
  HostMutex *mutex;
  HostCondition *changed;
  int opened = 0;   // guarded by mutex
  int through = 0;  // guarded by mutex
  int waiting = 0;  // guarded by mutex
};

// Waits until the gate has been opened more often than this thread has passed it.
int pass_gate(void *user) {
  Gate *g = (Gate *)user;
  host_mutex_lock(g->mutex);
  g->waiting++;
  host_condition_broadcast(g->changed);
  while (g->through >= g->opened) host_condition_wait(g->changed, g->mutex);
  g->through++;
  g->waiting--;
  host_condition_broadcast(g->changed);
  host_mutex_unlock(g->mutex);
  return 0;
}

void wait_for_waiters(Gate *g, int count) {
  host_mutex_lock(g->mutex);
  while (g->waiting < count) host_condition_wait(g->changed, g->mutex);
  host_mutex_unlock(g->mutex);
}

TEST(HostCondition, ASignalReleasesOneWaiterAndABroadcastTheRest) {
  Gate g;
  g.mutex = host_mutex_create();
  g.changed = host_condition_create();
  ASSERT_TRUE(g.mutex && g.changed);
  enum { WAITERS = 4 };
  HostThread *threads[WAITERS];
  for (HostThread *&t : threads) {
    t = host_thread_create("cond_wait", pass_gate, &g);
    ASSERT_NE(t, nullptr);
  }
  wait_for_waiters(&g, WAITERS);

  host_mutex_lock(g.mutex);
  g.opened = 1;
  host_condition_signal(g.changed);
  while (g.through < 1) host_condition_wait(g.changed, g.mutex);
  EXPECT_EQ(g.through, 1);  // one opening lets exactly one waiter through
  EXPECT_EQ(g.waiting, WAITERS - 1);
  g.opened = WAITERS;
  host_condition_broadcast(g.changed);
  while (g.through < WAITERS) host_condition_wait(g.changed, g.mutex);
  host_mutex_unlock(g.mutex);

  for (HostThread *t : threads) EXPECT_EQ(host_thread_join(t), 0);
  EXPECT_EQ(g.through, WAITERS);
  host_condition_destroy(g.changed);
  host_mutex_destroy(g.mutex);
}

struct Race {
  std::atomic<HostMutex *> mutex_slot{nullptr};
  std::atomic<HostCondition *> condition_slot{nullptr};
  std::atomic<int> ready{0};
  HostMutex *mutexes[8];
  HostCondition *conditions[8];
};

int take_slots(void *user) {
  static std::atomic<int> next{0};
  Race *r = (Race *)user;
  int i = next++ % 8;
  r->ready++;
  while (r->ready.load() < 8) host_yield();  // all threads reach for the slots together
  r->mutexes[i] = host_mutex_once(&r->mutex_slot);
  r->conditions[i] = host_condition_once(&r->condition_slot);
  return 0;
}

TEST(HostCondition, LocksMadeOnFirstUseAreOneObjectForEveryThread) {
  Race r;
  HostThread *threads[8];
  for (HostThread *&t : threads) t = host_thread_create("once_race", take_slots, &r);
  for (HostThread *t : threads) {
    ASSERT_NE(t, nullptr);
    host_thread_join(t);
  }
  ASSERT_NE(r.mutex_slot.load(), nullptr);
  ASSERT_NE(r.condition_slot.load(), nullptr);
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(r.mutexes[i], r.mutex_slot.load());
    EXPECT_EQ(r.conditions[i], r.condition_slot.load());
  }
  EXPECT_EQ(host_mutex_once(&r.mutex_slot), r.mutex_slot.load());  // later calls keep it
  host_mutex_destroy(r.mutex_slot.load());
  host_condition_destroy(r.condition_slot.load());
}

}  // namespace
