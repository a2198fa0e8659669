// Bounded reports: counts per distinct key, reported at powers of ten.
#pragma once
#include <atomic>
#include <cstdint>

// ---- rate limit ----
bool report_once(std::atomic<uint8_t> *done);  // true for the first caller only, from any thread
bool report_power_of_ten(uint64_t n);  // n is 1, 10, 100, ... (when a repeated report is printed)

// Finds key among the first *used of keys, or adds it with a count of 0 while fewer than
// capacity are used. The slot's index, or -1 when the key is new and the table is full.
int report_slot(uint32_t *keys, uint64_t *counts, int32_t *used, int32_t capacity, uint32_t key);
