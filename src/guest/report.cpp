// Bounded reports.
#include "guest/report.h"

bool report_power_of_ten(uint64_t n) {
  if (n == 0) return false;
  while (n % 10 == 0) n /= 10;
  return n == 1;
}

int report_slot(uint32_t *keys, uint64_t *counts, int32_t *used, int32_t capacity, uint32_t key) {
  for (int32_t i = 0; i < *used; i++)
    if (keys[i] == key) return i;
  if (*used >= capacity) return -1;
  int32_t i = (*used)++;
  keys[i] = key;
  counts[i] = 0;
  return i;
}

bool report_first(ReportCounter *counter, uint64_t limit, uint64_t *count) {
  uint64_t n = counter->count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (count) *count = n;
  return n <= limit;
}

bool report_first_then_powers(ReportCounter *counter, uint64_t first, uint64_t *count) {
  uint64_t n = counter->count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (count) *count = n;
  return n <= first || report_power_of_ten(n);
}

void report_reset(ReportCounter *counter) { counter->count.store(0, std::memory_order_relaxed); }
