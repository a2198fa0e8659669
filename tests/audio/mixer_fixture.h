// A byte array standing in for guest memory, a clean voice table and captured log lines.
#pragma once
#include <gtest/gtest.h>
#include <SDL2/SDL.h>

#include <cstring>
#include <string>
#include <vector>

#include "audio/mixer_internal.h"
#include "support/log_capture.h"

enum : uint32_t { kGuestSize = 1u << 20 };
inline uint8_t g_guest[kGuestSize];

inline bool guest_range_ok(uint32_t address, uint32_t length) {
  return (uint64_t)address + length <= kGuestSize;
}

class MixerTest : public ::testing::Test {
 protected:
  LogCapture log;  // the test's log lines
  void SetUp() override {
    MixerGuestMemory mem{g_guest, guest_range_ok};
    mixer_set_guest_memory(&mem);
    for (int32_t v = 1; v <= MIXER_VOICE_COUNT; v++) mixer_voice_release(v);
    reverb_reset();
    mixer_reset_reports();  // each test counts its own warnings, whatever ran before it in the process
    mixer_set_solo_size(0);
    std::memset(g_guest, 0, sizeof g_guest);
  }

  static VoiceFormat format(int32_t fmt, int32_t channels, uint32_t address, uint32_t size, int32_t rate = 48000) {
    VoiceFormat f{};
    f.format = fmt;
    f.channels = channels;
    f.sample_rate = rate;
    f.data_address = address;
    f.data_size = size;
    f.bin_count = 2;
    f.bins[0] = {0, 0};
    f.bins[1] = {1, 0};
    return f;
  }
  static void put_s16(uint32_t address, int32_t index, int16_t value) {
    std::memcpy(g_guest + address + 2 * index, &value, 2);
  }
  static MixerVoice snap(int32_t voice) {
    MixerVoice v{};
    mixer_voice_snapshot(voice, &v);
    return v;
  }
};
