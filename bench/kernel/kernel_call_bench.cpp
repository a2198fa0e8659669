// Kernel calls through the gate to a trivial bridge: with the guest CPU lock off, on, and on
// while one to three worker threads run guest code and make kernel calls of their own. The
// workers' worst wait for the lock and the share of calls of the worker that got fewest show
// whether a thread that gives the lock up and asks again at once (every kernel call does) keeps
// the others out; the same loop on a first-come-first-served lock is the reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "guest/guest_memory.h"
#include "guest/guest_state.h"
#include "host/clock.h"
#include "host/thread.h"
#include "kernel/kernel.h"
#include "kernel/memory/layout.h"
#include "kernel/threads/cpu_lock.h"

namespace {

enum : uint32_t { TRIVIAL_SLOT = 7, MAX_WORKERS = 3 };

uint64_t guest_work_ns = 1000;  // guest code between two kernel calls

bool lay_out(void) {
  static bool done = [] {
    static uint8_t image[4096] = {'X', 'B', 'E', 'H'};
    setenv("RECOMP_KERNEL_LOG_BUDGET", "0", 1);
    if (xbox_MemoryLayoutInit(image, sizeof image) != 1) return false;
    xbox_KernelSlotSet(TRIVIAL_SLOT, 999, [] { guest_state().eax = 1; }, 4);
    return true;
  }();
  return done;
}

void use_lock(bool on) {
  if (on)
    setenv("RECOMP_GUEST_LOCK", "1", 1);
  else
    unsetenv("RECOMP_GUEST_LOCK");
  xbox_GuestLockSwitchReload();
}

// One kernel call as translated code makes it: argument and return address pushed, resolve, gate.
inline void kernel_call(void) {
  GuestState &g = guest_state();
  g.esp -= 8;
  guest_write32(g.esp + 4, 5);
  guest_write32(g.esp, 0x11000);
  xbox_KernelThunkResolve(KERNEL_THUNK_BASE + 4 * TRIVIAL_SLOT)();
}

void guest_work(void) {
  uint64_t until = host_clock_ns() + guest_work_ns;
  while (host_clock_ns() < until) {
  }
}

void BM_KernelCall(benchmark::State &state) {
  if (!lay_out()) return state.SkipWithError("no layout");
  bool locked = state.range(0) != 0;
  use_lock(locked);
  guest_state().esp = 0x00C00000;
  xbox_GuestEnter();
  for (auto _ : state) {
    kernel_call();
    benchmark::DoNotOptimize(guest_state().eax);
  }
  xbox_GuestLeave();
  use_lock(false);
}
BENCHMARK(BM_KernelCall)->Arg(0)->Arg(1)->ArgName("lock");

struct Contention {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> worst_wait_ns{0};
  std::atomic<uint64_t> calls_of[MAX_WORKERS] = {};
};

// The counters of one contended run: the worst wait, and the calls of the worker that got fewest
// per call of the measuring thread (near 1 when the lock is shared evenly, near 0 when starved).
void report(benchmark::State &state, Contention &c) {
  uint64_t fewest = UINT64_MAX;
  for (int i = 0; i < state.range(0); i++) fewest = std::min<uint64_t>(fewest, c.calls_of[i].load());
  state.counters["worst_wait_us"] = (double)c.worst_wait_ns.load() / 1000.0;
  state.counters["fewest_share"] = (double)fewest / (double)state.iterations();
}

void note_wait(Contention *c, uint64_t wait) {
  uint64_t w = c->worst_wait_ns.load(std::memory_order_relaxed);
  while (wait > w && !c->worst_wait_ns.compare_exchange_weak(w, wait)) {
  }
}

// A worker thread: guest work with the lock, then a kernel call, again and again.
void guest_worker(Contention *c, int index) {
  guest_state().esp = 0x00D00000 + 0x10000 * (uint32_t)index;
  xbox_GuestEnter();
  while (!c->stop.load(std::memory_order_relaxed)) {
    guest_work();
    uint64_t t0 = host_clock_ns();
    kernel_call();
    note_wait(c, host_clock_ns() - t0);
    c->calls_of[index].fetch_add(1, std::memory_order_relaxed);
  }
  xbox_GuestLeave();
}

void BM_KernelCallContended(benchmark::State &state) {
  if (!lay_out()) return state.SkipWithError("no layout");
  use_lock(true);
  Contention c;
  std::vector<std::thread> workers;
  for (int i = 0; i < state.range(0); i++) workers.emplace_back(guest_worker, &c, i);
  guest_state().esp = 0x00C00000;
  xbox_GuestEnter();
  for (auto _ : state) {
    guest_work();
    kernel_call();
  }
  xbox_GuestLeave();
  c.stop.store(true);
  for (std::thread &t : workers) t.join();
  use_lock(false);
  report(state, c);
}
BENCHMARK(BM_KernelCallContended)->DenseRange(1, MAX_WORKERS)->ArgName("workers")->UseRealTime();

// Without guest code between the calls: a thread gives the lock up and asks again at once.
void BM_KernelCallBackToBack(benchmark::State &state) {
  guest_work_ns = 0;
  BM_KernelCallContended(state);
  guest_work_ns = 1000;
}
BENCHMARK(BM_KernelCallBackToBack)->DenseRange(1, MAX_WORKERS)->ArgName("workers")->UseRealTime();

void BM_FairLockContended(benchmark::State &state);
void BM_FairLockBackToBack(benchmark::State &state) {
  guest_work_ns = 0;
  BM_FairLockContended(state);
  guest_work_ns = 1000;
}
BENCHMARK(BM_FairLockBackToBack)->DenseRange(1, MAX_WORKERS)->ArgName("workers")->UseRealTime();

// A ticket lock: each acquirer draws the next ticket and waits until it is served, so a thread
// that releases and at once asks again queues behind the threads already waiting.
struct FairLock {
  std::mutex mutex;
  std::condition_variable turn;
  uint64_t next_ticket = 0, serving = 0;
};

void fair_lock_acquire(FairLock *lock) {
  std::unique_lock hold(lock->mutex);
  uint64_t ticket = lock->next_ticket++;
  lock->turn.wait(hold, [&] { return lock->serving == ticket; });
}

void fair_lock_release(FairLock *lock) {
  std::unique_lock hold(lock->mutex);
  lock->serving++;
  bool waiters = lock->next_ticket != lock->serving;
  hold.unlock();
  if (waiters) lock->turn.notify_all();
}

// The reference: the same loop on a first-come-first-served lock.
void BM_FairLockContended(benchmark::State &state) {
  FairLock lock;
  FairLock *m = &lock;
  Contention c;
  std::vector<std::thread> workers;
  for (int i = 0; i < state.range(0); i++)
    workers.emplace_back([&c, m, i] {
      fair_lock_acquire(m);
      while (!c.stop.load(std::memory_order_relaxed)) {
        guest_work();
        uint64_t t0 = host_clock_ns();
        fair_lock_release(m);
        fair_lock_acquire(m);
        note_wait(&c, host_clock_ns() - t0);
        c.calls_of[i].fetch_add(1, std::memory_order_relaxed);
      }
      fair_lock_release(m);
    });
  fair_lock_acquire(m);
  for (auto _ : state) {
    guest_work();
    fair_lock_release(m);
    fair_lock_acquire(m);
  }
  fair_lock_release(m);
  c.stop.store(true);
  for (std::thread &t : workers) t.join();
  report(state, c);
}
BENCHMARK(BM_FairLockContended)->DenseRange(1, MAX_WORKERS)->ArgName("workers")->UseRealTime();

}  // namespace
