// Host reader-writer locks: shared holders together, an exclusive holder alone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/thread.h"

namespace {

TEST(HostRwLock, SharedHoldersRunTogetherAndAnExclusiveOneRunsAlone) {
  static std::atomic<HostRwLock *> slot;
  HostRwLock *lock = host_rwlock_once(&slot);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(host_rwlock_once(&slot), lock);  // one lock for every caller

  // Two readers hold the lock at once: the second gets in while the first still holds it.
  std::atomic<int> inside{0}, most{0};
  std::atomic<bool> release{false};
  auto reader = [&] {
    HostRwSharedHold hold(lock);
    int now = ++inside;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    while (!release.load() && most.load() < 2) std::this_thread::yield();
    --inside;
  };
  std::thread a(reader), b(reader);
  while (most.load() < 2) std::this_thread::yield();
  release = true;
  a.join();
  b.join();
  EXPECT_EQ(most.load(), 2);

  // Writers exclude each other and the readers: a plain counter stays exact.
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; i++) {
        if (i % 4 == 0) {
          HostRwSharedHold hold(lock);
          EXPECT_GE(counter, 0);
        } else {
          HostRwHold hold(lock);
          counter++;
        }
      }
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(counter, 4 * 7500);
}

}  // namespace
