// The cost every probed translation pays: an entry probe's call with the trace off against a call
// of an empty host function, both through a volatile pointer so neither is inlined.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "d3d/probes.h"
#include "guest/guest_state.h"
#include "host/clock.h"

namespace {

[[gnu::noinline]] void empty_function(void) { benchmark::ClobberMemory(); }

// Nanoseconds per call of fn, timed over about 50 ms.
double ns_per_call(void (*fn)(void)) {
  void (*volatile call)(void) = fn;
  uint64_t start = host_clock_ns(), calls = 0;
  while (host_clock_ns() - start < 50000000ull) {
    for (int i = 0; i < 1000; i++) call();
    calls += 1000;
  }
  return (double)(host_clock_ns() - start) / (double)calls;
}

void BM_ProbeTraceOffAgainstEmptyFunction(benchmark::State &state) {
  unsetenv("KVR_D3D_TRACE");
  void (*volatile probe)(void) = d3d_probe_D3DDevice_CreateTexture2<0>;
  probe();  // reads the switch once
  for (auto _ : state) {
    probe();
    benchmark::ClobberMemory();
  }
  double empty = ns_per_call(empty_function);
  double probed = ns_per_call(d3d_probe_D3DDevice_CreateTexture2<0>);
  state.counters["empty_ns"] = empty;
  state.counters["probe_ns"] = probed;
  state.counters["probe/empty"] = probed / empty;
}
BENCHMARK(BM_ProbeTraceOffAgainstEmptyFunction);

}  // namespace
