// Guest heap: a steady allocate/free mix at a given number of live blocks, against the host's
// malloc doing the same work in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "kernel/memory/heap.h"
#include "kernel/memory/layout.h"

namespace {

// A layout with an empty executable: the heap is all that matters here.
bool lay_out(void) {
  static bool done = [] {
    static uint8_t image[4096] = {'X', 'B', 'E', 'H'};
    return xbox_MemoryLayoutInit(image, sizeof image) == 1;
  }();
  return done;
}

struct Mix {
  std::vector<uint32_t> sizes;  // pregenerated so the loop measures only the allocator
  std::vector<uint32_t> victims;
};

Mix make_mix(size_t live, size_t steps) {
  std::mt19937 rng(42);
  Mix m;
  for (size_t i = 0; i < live + steps; i++) m.sizes.push_back(16 + rng() % (rng() % 16 ? 256 : 4096));
  for (size_t i = 0; i < steps; i++) m.victims.push_back((uint32_t)(rng() % live));
  return m;
}

void BM_GuestHeapMix(benchmark::State &state) {
  if (!lay_out()) {
    state.SkipWithError("no layout");
    return;
  }
  size_t live = (size_t)state.range(0), steps = 1 << 16;
  Mix mix = make_mix(live, steps);
  xbox_HeapSetup(0xF80000, 0x4000000, true);
  std::vector<uint32_t> blocks(live);
  for (size_t i = 0; i < live; i++) blocks[i] = xbox_GuestAlloc(mix.sizes[i], 16);
  size_t step = 0;
  for (auto _ : state) {
    size_t v = mix.victims[step % steps];
    xbox_GuestFree(blocks[v]);
    blocks[v] = xbox_GuestAlloc(mix.sizes[live + step % steps], 16);
    benchmark::DoNotOptimize(blocks[v]);
    step++;
  }
  state.SetLabel("ns per free + allocate");
}

void BM_HostMallocMix(benchmark::State &state) {
  size_t live = (size_t)state.range(0), steps = 1 << 16;
  Mix mix = make_mix(live, steps);
  std::vector<void *> blocks(live);
  for (size_t i = 0; i < live; i++) blocks[i] = calloc(1, mix.sizes[i]);
  size_t step = 0;
  for (auto _ : state) {
    size_t v = mix.victims[step % steps];
    free(blocks[v]);
    blocks[v] = calloc(1, mix.sizes[live + step % steps]);
    benchmark::DoNotOptimize(blocks[v]);
    step++;
  }
  for (void *p : blocks) free(p);
  state.SetLabel("reference: host calloc + free");
}

BENCHMARK(BM_GuestHeapMix)->Arg(10000)->Arg(60000);
BENCHMARK(BM_HostMallocMix)->Arg(10000)->Arg(60000);

}  // namespace
