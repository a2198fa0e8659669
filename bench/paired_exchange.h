// Two exchanges measured in turn in one benchmark: the first is the one reported, the second the
// reference, so a change of machine load weighs on both alike. Each call returns nanoseconds.
#pragma once
#include <benchmark/benchmark.h>

#include <string>

template <typename Measured, typename Reference>
void paired_exchange(benchmark::State &state, Measured measured, Reference reference, const std::string &measured_name,
                     const std::string &reference_name) {
  for (int i = 0; i < 100; i++) {  // warm both up
    measured();
    reference();
  }
  double measured_total = 0, reference_total = 0;
  for (auto _ : state) {
    double ns = (double)measured();
    measured_total += ns;
    state.SetIterationTime(ns / 1e9);
    state.PauseTiming();
    reference_total += (double)reference();
    state.ResumeTiming();
  }
  double n = (double)state.iterations();
  state.counters[measured_name + "_ns"] = measured_total / n;
  state.counters[reference_name + "_ns"] = reference_total / n;
  state.counters[measured_name + "/" + reference_name] = measured_total / reference_total;
}
