// The DirectSound hooks' test fixture: 16 MiB of guest memory with a guest stack and a heap, the
// mixer on SDL's dummy driver reading that memory, the settings record, captured log lines, and
// each hook called through its row of the hook table for the program of the test's parameter.
#pragma once
#include <gtest/gtest.h>
#include <SDL2/SDL.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "audio/audio_callbacks.h"
#include "audio/dsound_internal.h"
#include "audio/mixer_env.h"
#include "audio/mixer_internal.h"
#include "kernel/memory/heap.h"
#include "support/hook_call.h"
#include "support/kernel_call.h"
#include "support/log_capture.h"

namespace dsound_fixture {

enum : uint32_t {
  HEAP_START = 0x400000,
  HEAP_END = 0x800000,
  OUT = 0x100000,        // out words the hooks write
  DESC = 0x101000,       // a buffer description
  WAVE = 0x101100,       // a wave format
  BINS = 0x101200,       // a mix-bin description
  PAIRS = 0x101300,      // its pairs
  RETURN = 0x0011C0DE,
  UNMAPPED = 0xA4650000,  // no guest window holds it
  OBJECT = 0xFFFFFFFF,    // in a case table: the address of the object made by the case
};

inline bool mixer_range(uint32_t address, uint32_t length) { return guest_range_ok(address, length); }

inline const DsoundHookRow *row_of(const char *name) {
  for (uint32_t i = 0; i < dsound_hook_table_count; i++)
    if (std::string(dsound_hook_table[i].name) == name) return &dsound_hook_table[i];
  ADD_FAILURE() << name << " is not in the hook table";
  return nullptr;
}

class DsoundTest : public KernelCallFixture, public ::testing::WithParamInterface<int> {
 protected:
  LogCapture log;
  int32_t audio_3d = 0;
  uint8_t hrtf = 1;
  int32_t volume = 100;
  AudioCallbacks callbacks{&audio_3d, &hrtf, &volume, nullptr, nullptr};

  void SetUp() override {
    KernelCallFixture::SetUp();
    xbox_HeapSetup(HEAP_START, HEAP_END, true);
    xbox_OverflowSetup(false);
    for (const char *name : {"KVR_DSOUND_TRACE", "KVR_MOVIE51", "SDL_DISKAUDIOFILE", "KVR_AUDIO_DUMP"}) mixer_test_setenv(name, nullptr);
    mixer_test_setenv("SDL_AUDIODRIVER", "dummy");
    audio_set_callbacks(&callbacks);
    MixerGuestMemory memory{memory_.host(0), mixer_range};
    mixer_set_guest_memory(&memory);
    for (int32_t v = 1; v <= MIXER_VOICE_COUNT; v++) mixer_voice_release(v);
    dsound_test_reset(0);
    dsound_test_reset(1);
  }
  void TearDown() override {
    mixer_shutdown();
    mixer_set_guest_memory(nullptr);
    audio_set_callbacks(nullptr);
    mixer_test_setenv("SDL_AUDIODRIVER", nullptr);
    KernelCallFixture::TearDown();
  }

  int program() const { return GetParam(); }
  GuestFn fn(const char *name) {
    const DsoundHookRow *r = row_of(name);
    return r ? r->fn[program()] : nullptr;
  }
  // Calls a hook with its arguments and checks its pop; the EAX it left.
  uint32_t call(const char *name, const std::vector<uint32_t> &args) {
    const DsoundHookRow *r = row_of(name);
    if (!r) return 0xDEADDEAD;
    EXPECT_EQ((size_t)r->args, args.size()) << name;
    EXPECT_TRUE(call_hook(r->fn[program()], KERNEL_TEST_STACK_TOP, RETURN, args, 4 + 4 * (uint32_t)r->args)) << name;
    return guest_state().eax;
  }
  uint32_t word(uint32_t va) { return guest_read32(va); }
  void put16(uint32_t va, uint16_t v) { guest_write16(va, v); }

  uint32_t create_direct_sound() {
    EXPECT_EQ(call("dsound_hook_DirectSoundCreate", {0, OUT, 0}), 0u);
    return word(OUT);
  }
  // A description of size bytes with an optional wave format and mix-bin description.
  void describe(uint32_t flags, uint32_t size, uint32_t wave, uint32_t bins) {
    guest_write32(DESC + 4, flags);
    guest_write32(DESC + 8, size);
    guest_write32(DESC + 12, wave);
    guest_write32(DESC + 16, bins);
  }
  void pcm_format(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t extra = 0,
                  uint16_t block = 0) {
    put16(WAVE, tag);
    put16(WAVE + 2, channels);
    guest_write32(WAVE + 4, rate);
    put16(WAVE + 14, bits);
    put16(WAVE + 16, extra);
    put16(WAVE + 18, block);
  }
  uint32_t create_buffer(uint32_t size = 1000) {
    describe(0, size, 0, 0);
    EXPECT_EQ(call("dsound_hook_CreateSoundBuffer", {0, DESC, OUT + 0x40, 0}), 0u);
    return word(OUT + 0x40);
  }
  MixerVoice voice_of(uint32_t buffer) {
    MixerVoice v{};
    EXPECT_TRUE(mixer_voice_snapshot((int32_t)dsound_buffer_voice_of(buffer), &v));
    return v;
  }
};

}  // namespace dsound_fixture
