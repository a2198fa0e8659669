// Two exchanges measured in turn in one benchmark: the first is the one reported, the second the
// reference, so a change of machine load weighs on both alike. Each call returns nanoseconds.
#pragma once
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "host/clock.h"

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

// A partner thread answering every ping of a Pair (wait_ping, send_pong, send_ping, wait_pong) with
// a pong, noting when each ping woke it; setup, when given, runs first on the partner thread.
template <typename Pair>
struct Partner {
  Pair pair;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> woke_ns{0};
  std::thread thread;
  explicit Partner(void (*setup)(void) = nullptr) {
    thread = std::thread([this, setup] {
      if (setup) setup();
      for (;;) {
        pair.wait_ping();
        woke_ns.store(host_clock_ns(), std::memory_order_relaxed);
        if (stop.load()) return;
        pair.send_pong();
      }
    });
  }
  ~Partner() {
    stop = true;
    pair.send_ping();
    thread.join();
  }
  uint64_t round_trip_ns() {  // ping sent to pong back
    uint64_t t0 = host_clock_ns();
    pair.send_ping();
    pair.wait_pong();
    return host_clock_ns() - t0;
  }
  uint64_t set_to_wake_ns() {  // ping sent to the partner woken
    uint64_t t0 = host_clock_ns();
    pair.send_ping();
    pair.wait_pong();
    return woke_ns.load(std::memory_order_relaxed) - t0;
  }
};
