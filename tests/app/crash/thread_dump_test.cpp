// Thread dumps: every thread listed with its stack; a thread that does not answer is listed
// without frames.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/crash.h"
#include "support/text_count.h"

namespace {

std::atomic<bool> release{false};
std::atomic<int> parked{0};

__attribute__((noinline)) void park_here(void) {
  parked++;
  while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  asm volatile("" ::: "memory");
}

TEST(CrashDumpThreads, ListsEveryThreadWithItsStack) {
  release = false;
  parked = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) threads.emplace_back(park_here);
  // One more thread that never takes the dump's signal.
  std::thread deaf([] {
    sigset_t all;
    sigemptyset(&all);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) sigaddset(&all, sig);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    park_here();
  });
  while (parked.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  testing::internal::CaptureStderr();
  crash_dump_threads();
  std::string text = testing::internal::GetCapturedStderr();
  release = true;
  for (std::thread &t : threads) t.join();
  deaf.join();

  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\n=== THREADS: ([0-9]+)\nthread [0-9]+ \\(this one: took the dump\\)\n  at ")))
      << text;
  EXPECT_GE(std::stoi(m[1]), 6) << text;
  EXPECT_EQ(text_count(text, "\nthread "), std::stoi(m[1])) << text;
  // The four parked threads show park_here; the deaf one is listed with no frames.
  EXPECT_EQ(text_count(text, "park_here"), 4) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("\nthread [0-9]+\n(thread |=== end)"))) << text;
  EXPECT_TRUE(text.size() >= 19 && text.compare(text.size() - 19, 19, "=== end of threads\n") == 0) << text;
}

TEST(CrashDumpThreads, ListsAtMostSixtyFourThreadsTheCallerFirst) {
  release = false;
  parked = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 70; i++) threads.emplace_back(park_here);
  while (parked.load() < 70) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  testing::internal::CaptureStderr();
  crash_dump_threads();
  std::string text = testing::internal::GetCapturedStderr();
  release = true;
  for (std::thread &t : threads) t.join();
  EXPECT_NE(text.find("\n=== THREADS: 64\nthread "), std::string::npos) << text.substr(0, 200);
  EXPECT_EQ(text_count(text, "\nthread "), 64);
  EXPECT_EQ(text_count(text, " (this one: took the dump)\n"), 1);
}

}  // namespace
