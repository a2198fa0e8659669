// dispatch_lookup with the flat map against the binary search (the reference), and the map's
// build time and resident memory, on synthetic tables of the two programs' sizes and spans.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <random>
#include <vector>

#include "guest/dispatch.h"
#include "host/clock.h"
#include "host/memory.h"

static void target_fn(void) {}

// rows addresses from 0x11000 to last_dense spread with random gaps, then the tail rows.
static std::vector<DispatchRow> synthetic_rows(uint32_t dense, uint32_t last_dense, std::vector<uint32_t> tail) {
  std::mt19937 rng(17);
  std::vector<uint32_t> vas = {0x11000};
  const double step = (double)(last_dense - 0x11000) / (dense - 1);
  for (uint32_t i = 1; i + 1 < dense; i++) vas.push_back(0x11000 + (uint32_t)(i * step) + rng() % 3);
  vas.push_back(last_dense);
  for (uint32_t t : tail) vas.push_back(t);
  std::vector<DispatchRow> rows;
  for (uint32_t va : vas) rows.push_back({va, target_fn});
  return rows;
}

// Program 0: 17,614 rows over 0x11000-0x30C83C. Program 1: 16,069 rows, all but three up to
// 0x2776DE, then 0xE60210, 0xE60213, 0xE60220 after a long gap.
static const std::vector<DispatchRow> &program_rows(int program) {
  static const std::vector<DispatchRow> p0 = synthetic_rows(17614, 0x30C83C, {});
  static const std::vector<DispatchRow> p1 = synthetic_rows(16066, 0x2776DE, {0xE60210, 0xE60213, 0xE60220});
  return program ? p1 : p0;
}

// Lookup addresses as indirect calls see them: mostly row addresses, some misses inside the span.
static std::vector<uint32_t> lookup_addresses(const std::vector<DispatchRow> &rows) {
  std::mt19937 rng(23);
  std::vector<uint32_t> v;
  for (int i = 0; i < 1 << 16; i++)
    v.push_back(i % 5 ? rows[rng() % rows.size()].va : rows.front().va + rng() % (rows.back().va - rows.front().va));
  return v;
}

template <int P>
static void bind(bool with_map) {
  const std::vector<DispatchRow> &rows = program_rows(P);
  dispatch_bind<P>(rows.data(), (uint32_t)rows.size());
  if (with_map) dispatch_map_build<P>();
}

template <int P, bool Map>
static void BM_Lookup(benchmark::State &state) {
  bind<P>(Map);
  std::vector<uint32_t> vas = lookup_addresses(program_rows(P));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dispatch_lookup<P>(vas[i]));
    i = (i + 1) & (vas.size() - 1);
  }
  state.SetItemsProcessed(state.iterations());
  dispatch_unbind<P>();
}

// Both lookups over the same addresses in one run: ns per lookup of each and the search's cost
// as a multiple of the map's. The map is warmed first (its untouched pages fault once on first read).
template <int P>
static void BM_LookupMapVsSearch(benchmark::State &state) {
  const std::vector<DispatchRow> &rows = program_rows(P);
  std::vector<uint32_t> vas = lookup_addresses(rows);
  bind<P>(true);
  for (uint32_t va : vas) benchmark::DoNotOptimize(dispatch_lookup<P>(va));
  double map_ns = 0, search_ns = 0;
  for (auto _ : state) {
    uint64_t t0 = host_clock_ns();
    for (uint32_t va : vas) benchmark::DoNotOptimize(dispatch_lookup<P>(va));
    uint64_t t1 = host_clock_ns();
    for (uint32_t va : vas) benchmark::DoNotOptimize(dispatch_search(rows.data(), (uint32_t)rows.size(), va));
    uint64_t t2 = host_clock_ns();
    map_ns += (double)(t1 - t0) / vas.size();
    search_ns += (double)(t2 - t1) / vas.size();
  }
  double n = (double)state.iterations();
  state.counters["map_ns"] = map_ns / n;
  state.counters["search_ns"] = search_ns / n;
  state.counters["search_over_map"] = search_ns / map_ns;
  dispatch_unbind<P>();
}

// Resident memory of a freshly built map, as at boot: the map's size and how much of it the
// written rows make resident (the rest stays untouched zero pages).
template <int P>
static void BM_MapResident(benchmark::State &state) {
  for (auto _ : state) {
    dispatch_unbind<P>();
    bind<P>(false);
    size_t before = host_memory_resident_bytes();
    benchmark::DoNotOptimize(dispatch_map_build<P>());
    size_t after = host_memory_resident_bytes();
    state.counters["map_bytes"] = (double)dispatch_map_size<P>();
    state.counters["resident_bytes"] = (double)(after - before);
    state.counters["resident_share"] = (double)(after - before) / (double)dispatch_map_size<P>();
  }
  dispatch_unbind<P>();
}

// Time of one build (allocation and row writes) into fresh zero pages.
template <int P>
static void BM_MapBuild(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    dispatch_unbind<P>();
    bind<P>(false);
    state.ResumeTiming();
    benchmark::DoNotOptimize(dispatch_map_build<P>());
  }
  dispatch_unbind<P>();
}

// Large allocations always come as fresh mappings, as in a process that builds its map once;
// without this, glibc raises its threshold after the first free and later maps reuse dirty heap.
static const int fixed_mmap_threshold = mallopt(M_MMAP_THRESHOLD, 128 * 1024);

BENCHMARK(BM_MapResident<0>)->Name("dispatch_map_resident/program0")->Iterations(1);
BENCHMARK(BM_MapResident<1>)->Name("dispatch_map_resident/program1")->Iterations(1);
BENCHMARK(BM_Lookup<0, true>)->Name("dispatch_lookup/program0/map");
BENCHMARK(BM_Lookup<0, false>)->Name("dispatch_lookup/program0/search");
BENCHMARK(BM_Lookup<1, true>)->Name("dispatch_lookup/program1/map");
BENCHMARK(BM_Lookup<1, false>)->Name("dispatch_lookup/program1/search");
BENCHMARK(BM_LookupMapVsSearch<0>)->Name("dispatch_lookup/program0/map_vs_search")->Iterations(50);
BENCHMARK(BM_LookupMapVsSearch<1>)->Name("dispatch_lookup/program1/map_vs_search")->Iterations(50);
BENCHMARK(BM_MapBuild<0>)->Name("dispatch_map_build/program0")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapBuild<1>)->Name("dispatch_map_build/program1")->Unit(benchmark::kMillisecond);
