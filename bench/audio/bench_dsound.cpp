// The cost of the DirectSound hook layer: one Lock / Unlock / Play cycle of a sound buffer through
// the hooks (guest stack, object checks, checked guest pointers, mixer calls) against the same
// mixer operations called straight from host code (mixer_voice_position, mixer_voice_play).
// Compare the two times of one run: their ratio is the hooks' overhead.
//
// And the cost of a listener change: the listener's position through its hook, which updates all
// 64 playing 3D voices (distance, direction, HRTF taps from the game's tables), against mixing one
// 256-frame block of the same voices.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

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
  // Playing 3D buffers around the listener.
  void add_3d_voices(int count) {
    guest_write32(DESC + 4, 0x10);
    for (int i = 0; i < count; i++) {
      call(&dsound_hook_CreateSoundBuffer<0>, {0, DESC, OUT, 0});
      const uint32_t b = guest_read32(OUT);
      const float a = (float)i * 0.7f, x = 3 * std::sin(a), z = 3 * std::cos(a), y = (float)(i % 5) - 2;
      call(&dsound_hook_SetPosition<0>, {b, bits(x), bits(y), bits(z), 0});
      call(&dsound_hook_Play<0>, {b, 0, 0, 2});
    }
    guest_write32(DESC + 4, 0);
  }
  static uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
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

Guest &guest_3d() {
  static Guest &g = []() -> Guest & {
    Guest &base = guest();
    base.add_3d_voices(64);
    return base;
  }();
  return g;
}

void BM_ListenerChange64Voices(benchmark::State &state) {
  guest_3d();
  int i = 0;
  for (auto _ : state) {
    const float x = (float)(i++ & 7) * 0.25f;
    Guest::call(&dsound_hook_listener_SetPosition<0>, {0, Guest::bits(x), 0, 0, 0});
    benchmark::DoNotOptimize(guest_state().eax);
  }
}
BENCHMARK(BM_ListenerChange64Voices);

void BM_Mix64VoicesOneBlock(benchmark::State &state) {
  guest_3d();
  static float out[MIXER_MAX_BLOCK * 2];
  for (auto _ : state) {
    mixer_mix(out, MIXER_MAX_BLOCK, 2);
    benchmark::DoNotOptimize(out[0]);
  }
}
BENCHMARK(BM_Mix64VoicesOneBlock);

}  // namespace
