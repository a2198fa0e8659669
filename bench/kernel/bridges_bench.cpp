// Kernel bridges through the gate against the same work done by plain host code in the same run:
// a trivial bridge (a kept value read, no arguments) and an interlocked list push and pop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "guest/guest_memory.h"
#include "guest/guest_state.h"
#include "kernel/kernel.h"
#include "kernel/memory/layout.h"
#include "kernel/services/exec.h"
#include "kernel_bench_layout.h"

namespace {

enum : uint32_t { STACK = 0x00C00000, HEAD = 0x00B00000, ENTRY = 0x00B00100 };

bool lay_out(void) {
  static bool done = [] {
    if (!bench_lay_out_guest()) return false;
    for (uint32_t ordinal : {32u, 34u, 35u}) xbox_KernelSlotBind(ordinal - 1, ordinal);
    guest_write32(HEAD, HEAD);
    guest_write32(HEAD + 4, HEAD);
    return true;
  }();
  return done;
}

// A kernel call with none, one or two arguments.
inline uint32_t kernel_call(uint32_t ordinal, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t pushed = 0) {
  if (pushed > 1) return bench_kernel_call(ordinal, {a0, a1});
  if (pushed > 0) return bench_kernel_call(ordinal, {a0});
  return bench_kernel_call(ordinal, {});
}

void BM_TrivialBridgeThroughGate(benchmark::State &state) {
  if (!lay_out()) return state.SkipWithError("no layout");
  guest_state().esp = STACK;
  for (auto _ : state) benchmark::DoNotOptimize(kernel_call(35));
}

std::atomic<uint32_t> host_value{16};
void BM_TrivialHostRead(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(host_value.load());
}

void BM_ListPushPopThroughGate(benchmark::State &state) {
  if (!lay_out()) return state.SkipWithError("no layout");
  guest_state().esp = STACK;
  for (auto _ : state) {
    kernel_call(32, ENTRY, HEAD, 2);
    benchmark::DoNotOptimize(kernel_call(34, HEAD, 0, 1));
  }
}

void BM_ListPushPopHostCalls(benchmark::State &state) {
  if (!lay_out()) return state.SkipWithError("no layout");
  for (auto _ : state) {
    xbox_ListInsertHead(HEAD, ENTRY);
    benchmark::DoNotOptimize(xbox_ListRemoveHead(HEAD));
  }
}

// The reference: a spinlock-guarded intrusive list in host memory.
struct HostEntry {
  HostEntry *next, *prev;
};
std::atomic_flag host_lock = ATOMIC_FLAG_INIT;
void BM_ListPushPopPlainHost(benchmark::State &state) {
  HostEntry head = {&head, &head}, entry = {};
  for (auto _ : state) {
    while (host_lock.test_and_set(std::memory_order_acquire)) {
    }
    entry.next = head.next, entry.prev = &head, head.next->prev = &entry, head.next = &entry;
    host_lock.clear(std::memory_order_release);
    while (host_lock.test_and_set(std::memory_order_acquire)) {
    }
    HostEntry *first = head.next;
    head.next = first->next, first->next->prev = &head;
    host_lock.clear(std::memory_order_release);
    benchmark::DoNotOptimize(first);
  }
}

}  // namespace

BENCHMARK(BM_TrivialBridgeThroughGate);
BENCHMARK(BM_TrivialHostRead);
BENCHMARK(BM_ListPushPopThroughGate);
BENCHMARK(BM_ListPushPopHostCalls);
BENCHMARK(BM_ListPushPopPlainHost);
