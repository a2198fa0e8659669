// Bounded reports: a warning printed once, for its first N occurrences, or at powers of ten, and
// counts per distinct key. Every repeated warning goes through these; none keeps its own flag.
#pragma once
#include <atomic>
#include <cstdint>

// One warning's count of occurrences; zero-initialised, so a static one needs no set-up.
struct ReportCounter {
  std::atomic<uint64_t> count{0};
};

// ---- once and first N (safe from any thread) ----
// Counts one occurrence; true while the count is at most limit. *count (when given) gets it.
bool report_first(ReportCounter *counter, uint64_t limit, uint64_t *count = nullptr);
inline bool report_once(ReportCounter *counter) { return report_first(counter, 1); }
// Counts one occurrence; true for the first `first` and then at every power of ten.
bool report_first_then_powers(ReportCounter *counter, uint64_t first, uint64_t *count = nullptr);
void report_reset(ReportCounter *counter);  // the next occurrence is the first again

// ---- rate limit ----
bool report_power_of_ten(uint64_t n);  // n is 1, 10, 100, ... (when a repeated report is printed)

// Finds key among the first *used of keys, or adds it with a count of 0 while fewer than
// capacity are used. The slot's index, or -1 when the key is new and the table is full.
int report_slot(uint32_t *keys, uint64_t *counts, int32_t *used, int32_t capacity, uint32_t key);
