// Cost of the waits watchdog's hooks over the hooked translation alone, and of one push-buffer
// follower step.
#include <benchmark/benchmark.h>

#include <vector>

#include "guest/guest_memory.h"
#include "guest/guest_state.h"
#include "kernel/diagnostics/waits_watchdog.h"
#include "kernel/hardware/register_thread.h"

namespace {

std::vector<uint8_t> memory(1 << 20);
const uint32_t STACK = 0x80000;

// A stand-in for the title's WaitForSingleObjectEx: returns at once, popping its return address and three arguments.
void translation(void) {
  guest_state().eax = 0;
  guest_state().esp += 16;
}
const WaitsTranslations translations = {translation, translation, translation};

void set_up(void) {
  guest_mem_base = (uint64_t)(uintptr_t)memory.data();
  waits_reset<0>();
  waits_install<0>(&translations);
}

void call(GuestFn fn) {
  GuestState &g = guest_state();
  g.esp = STACK - 12;
  guest_write32(g.esp, 0x12345);
  guest_write32(g.esp + 4, 0x80000010);
  guest_write32(g.esp + 8, 0xFFFFFFFF);
  fn();
}

void BM_TranslationAlone(benchmark::State &state) {
  set_up();
  for (auto _ : state) call(translation);
}
BENCHMARK(BM_TranslationAlone);

void BM_HookedWaitSingle(benchmark::State &state) {
  set_up();
  for (auto _ : state) call(waits_hook_wait_single<0>);
}
BENCHMARK(BM_HookedWaitSingle);

void BM_PushBufferFollowStep(benchmark::State &state) {
  PushBufferFollower f = xbox_PushBufferFollowerNew(10000, false, false);
  uint32_t put = 0x100000;
  uint64_t now = 3000;
  for (auto _ : state) {
    put = put < 0x200000 ? put + 0x40 : 0x100000;
    benchmark::DoNotOptimize(xbox_PushBufferFollow(&f, put, 0, now++));
  }
}
BENCHMARK(BM_PushBufferFollowStep);

}  // namespace
