// Bounded reports: once, first N, first N then powers of ten, and counts per key.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "guest/report.h"

namespace {

// Which of the first `calls` occurrences a reporter lets through (1-based).
template <typename F>
std::vector<uint64_t> printed(uint64_t calls, F due) {
  std::vector<uint64_t> out;
  for (uint64_t n = 1; n <= calls; n++)
    if (due()) out.push_back(n);
  return out;
}

TEST(Report, OnceFirstNAndPowersOfTenLetThroughTheRightOccurrences) {
  ReportCounter once, first, powers, only_powers;
  EXPECT_EQ(printed(5, [&] { return report_once(&once); }), (std::vector<uint64_t>{1}));
  EXPECT_EQ(printed(30, [&] { return report_first(&first, 20); }).size(), 20u);
  EXPECT_EQ(printed(1000, [&] { return report_first_then_powers(&powers, 8); }),
            (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 10, 100, 1000}));
  EXPECT_EQ(printed(1000, [&] { return report_first_then_powers(&only_powers, 0); }),
            (std::vector<uint64_t>{1, 10, 100, 1000}));
  uint64_t n = 0;
  report_first(&first, 20, &n);
  EXPECT_EQ(n, 31u);  // every occurrence is counted, printed or not
  report_reset(&once);
  EXPECT_TRUE(report_once(&once));
}

TEST(Report, ThreadsSharingACounterPrintExactlyTheLimit) {
  ReportCounter shared;
  std::atomic<int> let_through{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; i++)
        if (report_first(&shared, 16)) let_through++;
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(let_through.load(), 16);
  EXPECT_EQ(shared.count.load(), 8000u);
}

TEST(Report, SlotsKeepTheFirstKeysAndRefuseNewOnesWhenFull) {
  uint32_t keys[2];
  uint64_t counts[2];
  int32_t used = 0;
  EXPECT_EQ(report_slot(keys, counts, &used, 2, 0x100), 0);
  counts[0] = 5;
  EXPECT_EQ(report_slot(keys, counts, &used, 2, 0x200), 1);
  EXPECT_EQ(report_slot(keys, counts, &used, 2, 0x100), 0);
  EXPECT_EQ(counts[0], 5u);  // a known key keeps its count
  EXPECT_EQ(report_slot(keys, counts, &used, 2, 0x300), -1);
  EXPECT_EQ(used, 2);
}

}  // namespace
