// Diagnostics costs: naming a host address by its guest function (bisection over the full table,
// against a plain scan of the same table), and a write into a watched page (two traps and two
// protection changes, against a plain write).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "app/crash.h"
#include "host/memory.h"
#include "host/watch.h"

namespace {

std::vector<CrashGuestFunction> full_table(void) {
  std::vector<CrashGuestFunction> t(CRASH_GUEST_FUNCTIONS_MAX);
  for (size_t i = 0; i < t.size(); i++) t[i] = {0x400000 + 0x80 * (uint64_t)i, (uint32_t)(0x11000 + 0x10 * i)};
  return t;
}

uint64_t next_address(uint64_t &seed) {
  seed = seed * 6364136223846793005ull + 1442695040888963407ull;
  return 0x400000 + (seed >> 33) % (0x80ull * CRASH_GUEST_FUNCTIONS_MAX);
}

void BM_GuestFunctionAt(benchmark::State &state) {
  std::vector<CrashGuestFunction> t = full_table();
  crash_guest_functions_register(t.data(), (int)t.size());
  uint64_t seed = 1, offset = 0;
  for (auto _ : state) benchmark::DoNotOptimize(crash_guest_function_at(next_address(seed), &offset));
}
BENCHMARK(BM_GuestFunctionAt);

// Reference: the same answer by scanning the table.
void BM_GuestFunctionScan(benchmark::State &state) {
  std::vector<CrashGuestFunction> t = full_table();
  uint64_t seed = 1;
  for (auto _ : state) {
    uint64_t a = next_address(seed);
    uint32_t found = 0;
    for (size_t i = 0; i + 1 < t.size() && t[i].host <= a; i++) found = a - t[i].host < 0x10000 ? t[i].guest : 0;
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_GuestFunctionScan);

volatile uint32_t *bench_page(void) {
  uint8_t *page = (uint8_t *)host_memory_reserve(4096, nullptr);
  host_memory_commit(page, 4096, HOST_PROTECT_READWRITE);
  return (volatile uint32_t *)page;
}

void BM_WatchedWrite(benchmark::State &state) {
  volatile uint32_t *p = bench_page();
  int error = 0;
  int id = host_watch_add((void *)p, nullptr, nullptr, nullptr, &error);
  uint32_t v = 0;
  for (auto _ : state) p[1] = v++;
  host_watch_remove(id);
}
BENCHMARK(BM_WatchedWrite);

// Reference: the same write into a page nobody watches.
void BM_PlainWrite(benchmark::State &state) {
  volatile uint32_t *p = bench_page();
  uint32_t v = 0;
  for (auto _ : state) p[1] = v++;
}
BENCHMARK(BM_PlainWrite);

}  // namespace
