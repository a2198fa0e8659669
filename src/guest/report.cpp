// Bounded reports.
#include "guest/report.h"

bool report_once(std::atomic<uint8_t> *done) { return done->exchange(1, std::memory_order_relaxed) == 0; }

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
