// The kvr_vsh worker pool: every item runs exactly once, inline below the minimum, the worker-count
// rule and the threads it starts.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "guest/vsh/vsh.h"
#include "support/log_capture.h"

namespace {

struct Record {
  std::vector<std::atomic<int>> hits;
  std::mutex lock;
  std::vector<std::pair<uint32_t, uint32_t>> calls;
  std::atomic<int> other_threads{0};
  SDL_threadID caller;
  explicit Record(uint32_t n) : hits(n) { caller = SDL_ThreadID(); }
};

void work(void *user, uint32_t first, uint32_t end) {
  Record *r = (Record *)user;
  for (uint32_t i = first; i < end; i++) r->hits[i]++;
  if (SDL_ThreadID() != r->caller) r->other_threads++;
  // Enough work per chunk that woken workers get a share.
  volatile uint32_t spin = 0;
  for (int i = 0; i < 2000; i++) spin = spin + 1;
  std::lock_guard<std::mutex> g(r->lock);
  r->calls.emplace_back(first, end);
}

}  // namespace

TEST(VshPool, EveryItemRunsExactlyOnce) {
  struct Case {
    uint32_t total, chunk, minimum;
    int threads;
    std::vector<std::pair<uint32_t, uint32_t>> calls;  // expected calls, sorted; empty: not checked
  } cases[] = {
      {255, 64, 256, 4, {{0, 255}}},                             // below the minimum: inline, one call
      {256, 64, 256, 4, {{0, 64}, {64, 128}, {128, 192}, {192, 256}}},
      {100, 64, 4, 4, {{0, 64}, {64, 100}}},
      {64, 64, 4, 4, {{0, 64}}},                                 // chunk >= total: inline
      {1000, 0, 4, 4, {{0, 1000}}},                              // chunk 0: inline, no division by zero
      {0, 1, 0, 4, {{0, 0}}},
      {5, 1, 4, 15, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}},
      {10000, 7, 256, 3, {}},
      {4097, 64, 256, 0, {{0, 4097}}},                           // no workers: inline
      {70001, 64, 256, 15, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " items, chunk " << c.chunk << ", minimum " << c.minimum << ", "
                                    << c.threads << " workers");
    vsh_pool_force_workers(c.threads);
    Record r(c.total);
    vsh_parallel_for(c.total, c.chunk, c.minimum, work, &r);
    for (uint32_t i = 0; i < c.total; i++) ASSERT_EQ(r.hits[i].load(), 1) << "item " << i;
    std::sort(r.calls.begin(), r.calls.end());
    if (!c.calls.empty()) {
      EXPECT_EQ(r.calls, c.calls);
    }
    if (c.chunk && c.total > c.chunk && c.total >= c.minimum && c.threads > 0) {
      EXPECT_EQ(r.calls.size(), (c.total + c.chunk - 1) / c.chunk);
    }
  }
}

TEST(VshPool, WorkersShareALargeJob) {
  vsh_pool_force_workers(3);
  int shared = 0;
  for (int attempt = 0; attempt < 50 && shared == 0; attempt++) {
    Record r(1 << 16);
    vsh_run_parallel(1 << 16, work, &r);
    shared = r.other_threads.load();
  }
  EXPECT_GT(shared, 0);
}

TEST(VshPool, TheWorkerCountLeavesTwoCoresAndAtMostFifteen) {
  struct {
    int cores, workers;
  } cases[] = {{1, 0}, {2, 0}, {3, 1}, {8, 6}, {17, 15}, {32, 15}, {0, 0}};
  for (auto c : cases) EXPECT_EQ(vsh_worker_count_for_cores(c.cores), c.workers) << c.cores << " cores";
}

namespace {

int threads_named(const char *name) {
  int n = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
    FILE *f = fopen((entry.path() / "comm").c_str(), "r");
    if (!f) continue;
    char comm[64] = {};
    if (fgets(comm, sizeof(comm), f) && std::string(comm) == std::string(name) + "\n") n++;
    fclose(f);
  }
  return n;
}
}  // namespace

TEST(VshPool, StartsNamedWorkersOnceAndLogsTheirCount) {
  // The pool lives for the process; CTest runs each test in its own process.
  if (vsh_pool_worker_count() != -1) GTEST_SKIP() << "the pool was started by an earlier test in this process";
  std::vector<std::string> lines;
  {
    LogCapture log;
    vsh_pool_force_workers(2);
    Record small(100);
    vsh_run_parallel(100, work, &small);  // inline: does not start the pool
    EXPECT_EQ(vsh_pool_worker_count(), -1);
    Record r(512);
    vsh_run_parallel(512, work, &r);
    Record again(512);
    vsh_run_parallel(512, work, &again);
    lines = log.lines();
  }
  EXPECT_EQ(vsh_pool_worker_count(), 2);
  // A new thread takes its name as it starts running; one worker may have served both wake-ups.
  for (int i = 0; i < 200 && threads_named("kvr_vsh") < 2; i++) SDL_Delay(10);
  EXPECT_EQ(threads_named("kvr_vsh"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("vsh: 2 worker threads")), 1);
  EXPECT_EQ(vsh_pool_force_workers(1), 1);
  EXPECT_EQ(threads_named("kvr_vsh"), 2);  // surplus workers stay, unused
}
