// Host waitable objects: set-to-wake latency and ping-pong between two threads (each against the
// same exchange on std::mutex + std::condition_variable, measured in the same run), a wait for any
// of 64 objects, and how closely 1 ms sleeps and waits keep to 1 ms (against std::this_thread).
#include <benchmark/benchmark.h>

#include "paired_exchange.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/clock.h"
#include "host/thread.h"
#include "host/waitable.h"

namespace {

// Two one-way signals, "ping" to the partner thread and "pong" back.
struct HostPair {
  HostObject *ping = host_event_create(false, false);
  HostObject *pong = host_event_create(false, false);
  ~HostPair() {
    host_object_close(ping);
    host_object_close(pong);
  }
  void send_ping() { host_event_set(ping); }
  void wait_ping() { host_wait_one(ping, HOST_INFINITE, false); }
  void send_pong() { host_event_set(pong); }
  void wait_pong() { host_wait_one(pong, HOST_INFINITE, false); }
};

// The reference: the same auto-reset signals on a mutex and a condition variable.
struct StdPair {
  std::mutex m;
  std::condition_variable cv_ping, cv_pong;
  bool ping = false, pong = false;
  void send(bool &flag, std::condition_variable &cv) {
    {
      std::lock_guard<std::mutex> lock(m);
      flag = true;
    }
    cv.notify_one();
  }
  void take(bool &flag, std::condition_variable &cv) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return flag; });
    flag = false;
  }
  void send_ping() { send(ping, cv_ping); }
  void wait_ping() { take(ping, cv_ping); }
  void send_pong() { send(pong, cv_pong); }
  void wait_pong() { take(pong, cv_pong); }
};


// Host and reference exchanges alternate, so a change of machine load weighs on both alike.
template <uint64_t (Partner<HostPair>::*Host)(), uint64_t (Partner<StdPair>::*Ref)()>
void exchange(benchmark::State &state) {
  Partner<HostPair> host;
  Partner<StdPair> reference;
  paired_exchange(state, [&] { return (host.*Host)(); }, [&] { return (reference.*Ref)(); }, "host", "std");
}

void BM_SetToWakeLatency(benchmark::State &state) {
  exchange<&Partner<HostPair>::set_to_wake_ns, &Partner<StdPair>::set_to_wake_ns>(state);
}

void BM_EventPingPong(benchmark::State &state) {
  exchange<&Partner<HostPair>::round_trip_ns, &Partner<StdPair>::round_trip_ns>(state);
}

// The last of 64 auto-reset events is set each time: the wait looks through all 64 and takes it.
void BM_WaitAny64(benchmark::State &state) {
  HostObject *events[64];
  for (HostObject *&e : events) e = host_event_create(false, false);
  for (auto _ : state) {
    host_event_set(events[63]);
    benchmark::DoNotOptimize(host_wait(64, events, false, 0, false));
  }
  HostObject *one = events[0];
  uint64_t t0 = host_clock_ns();
  const int reps = 100000;
  for (int i = 0; i < reps; i++) {
    host_event_set(one);
    benchmark::DoNotOptimize(host_wait_one(one, 0, false));
  }
  state.counters["one_object_ns"] = (double)(host_clock_ns() - t0) / reps;
  for (HostObject *e : events) host_object_close(e);
}

// How long a 1 ms sleep (0), a 1 ms wait timing out (1) and std::this_thread::sleep_for (2) take.
void BM_OneMillisecondDelay(benchmark::State &state) {
  HostObject *never = host_event_create(true, false);
  uint64_t worst = 0;
  double total = 0;
  for (auto _ : state) {
    uint64_t t0 = host_clock_ns();
    if (state.range(0) == 0)
      host_sleep(1, false);
    else if (state.range(0) == 1)
      host_wait_one(never, 1, false);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    uint64_t ns = host_clock_ns() - t0;
    total += (double)ns;
    if (ns > worst) worst = ns;
    state.SetIterationTime((double)ns / 1e9);
  }
  state.counters["mean_us"] = total / (double)state.iterations() / 1e3;
  state.counters["worst_us"] = (double)worst / 1e3;
  state.SetLabel(state.range(0) == 0   ? "host_sleep"
                 : state.range(0) == 1 ? "host_wait timeout"
                                       : "std sleep_for");
  host_object_close(never);
}

}  // namespace

BENCHMARK(BM_SetToWakeLatency)->UseManualTime()->Iterations(20000);
BENCHMARK(BM_EventPingPong)->UseManualTime()->Iterations(20000);
BENCHMARK(BM_WaitAny64);
BENCHMARK(BM_OneMillisecondDelay)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Iterations(500);
