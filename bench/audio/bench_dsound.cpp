// The cost of the DirectSound hook layer: one Lock / Unlock / Play cycle of a sound buffer through
// the hooks (guest stack, object checks, checked guest pointers, mixer calls) against the same
// mixer operations called straight from host code (mixer_voice_position, mixer_voice_play).
// Compare the two times of one run: their ratio is the hooks' overhead.
#include <benchmark/benchmark.h>

#include "audio/dsound_internal.h"
#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "guest/guest_state.h"
#include "kernel/memory/heap.h"
#include "support/guest_memory_fixture.h"

namespace {

enum : uint32_t { STACK_TOP = 0xE00000, OUT = 0x100000, DESC = 0x101000, RETURN = 0x11C0DE };

struct Guest {
  GuestMemoryFixture memory;
  uint32_t buffer = 0;
  Guest() {
    guest_windows_clear();
    guest_window_add(0, 16u << 20, nullptr);
    xbox_HeapSetup(0x400000, 0x800000, true);
    xbox_OverflowSetup(false);
    MixerGuestMemory m{memory.host(0), [](uint32_t a, uint32_t n) { return guest_range_ok(a, n); }};
    mixer_set_guest_memory(&m);
    guest_write32(DESC + 8, 4096);  // 4 KB of 16-bit mono PCM at 48 kHz
    call(&dsound_hook_CreateSoundBuffer<0>, {0, DESC, OUT, 0});
    buffer = guest_read32(OUT);
  }
  // The stack as translated code leaves it at a call, then the hook.
  static void call(GuestFn fn, std::initializer_list<uint32_t> args) {
    uint32_t esp = STACK_TOP - 4 * (uint32_t)(args.size() + 1), at = esp + 4;
    guest_write32(esp, RETURN);
    for (uint32_t a : args) guest_write32(at, a), at += 4;
    guest_state().esp = esp;
    fn();
  }
};

Guest &guest() {
  static Guest g;
  return g;
}

void BM_HookLockUnlockPlay(benchmark::State &state) {
  Guest &g = guest();
  const uint32_t b = g.buffer;
  for (auto _ : state) {
    Guest::call(&dsound_hook_Lock<0>, {b, 0, 1024, OUT + 16, OUT + 20, OUT + 24, OUT + 28, 1});
    Guest::call(&dsound_hook_unlock<0>, {b, guest_read32(OUT + 16), guest_read32(OUT + 20), 0, 0});
    Guest::call(&dsound_hook_Play<0>, {b, 0, 0, 2});
    benchmark::DoNotOptimize(guest_state().eax);
  }
}
BENCHMARK(BM_HookLockUnlockPlay);

void BM_HostLockUnlockPlay(benchmark::State &state) {
  Guest &g = guest();
  const int32_t voice = (int32_t)dsound_buffer_voice_of(g.buffer);
  for (auto _ : state) {
    uint32_t position = mixer_voice_position(voice);
    benchmark::DoNotOptimize(position);
    mixer_voice_play(voice, true);
  }
}
BENCHMARK(BM_HostLockUnlockPlay);

}  // namespace
