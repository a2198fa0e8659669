// Guest critical-section enter/leave pairs, uncontended and shared by 2 and 4 threads, against a
// plain std::recursive_mutex doing the same in the same run.
#include <benchmark/benchmark.h>

#include <mutex>

#include "kernel/sync/critical_sections.h"

namespace {

enum : uint32_t { BENCH_CS = 0x00123450 };

void BM_GuestCriticalSection(benchmark::State &state) {
  xbox_CsInit(BENCH_CS);
  for (auto _ : state) {
    xbox_CsEnter(BENCH_CS);
    xbox_CsLeave(BENCH_CS);
  }
  state.SetItemsProcessed(state.iterations());
}

std::recursive_mutex reference_mutex;

void BM_RecursiveMutex(benchmark::State &state) {
  for (auto _ : state) {
    reference_mutex.lock();
    reference_mutex.unlock();
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_GuestCriticalSection)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_RecursiveMutex)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK_MAIN();
