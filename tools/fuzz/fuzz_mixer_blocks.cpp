// Fuzz target: the mixer's block readers (u8 and s16 PCM frames, Xbox ADPCM blocks) on guest
// data of any length, as buffer voices (looping or not, with a loop region) and as stream voices
// fed in packets. Guest memory is a heap buffer of exactly the data's size, so a read past the
// data is an overflow the address sanitizer reports. Every mixed sample is finite and clamped.
#include <SDL2/SDL.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "audio/mixer_internal.h"

namespace {

enum : uint32_t { kDataAt = 16 };
std::vector<uint8_t> *guest;

bool range_ok(uint32_t address, uint32_t length) { return (uint64_t)address + length <= guest->size(); }

uint32_t u16(const uint8_t *p) { return p[0] | p[1] << 8; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  SDL_LogSetOutputFunction([](void *, int, SDL_LogPriority, const char *) {}, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 12) return 0;
  std::vector<uint8_t> memory(kDataAt + size - 12);
  memcpy(memory.data() + kDataAt, data + 12, size - 12);
  guest = &memory;
  MixerGuestMemory mem{memory.data(), range_ok};
  mixer_set_guest_memory(&mem);
  mixer_set_solo_size(0);

  VoiceFormat f{};
  f.format = data[0] % 4;  // 3: a format the mixer reads as silence
  f.channels = 1 + (data[1] & 1);
  f.block_samples = (int8_t)data[2];
  f.sample_rate = 4000 + (int32_t)(u16(data + 3) * 3);
  bool stream = data[5] & 1, looping = data[5] & 2;
  uint32_t length = (uint32_t)(size - 12);
  if (!stream) {
    f.data_address = kDataAt;
    f.data_size = length;
  }
  f.bin_count = 2;
  f.bins[0] = {0, 0};
  f.bins[1] = {1, 0};
  int32_t voice = mixer_voice_create(&f);
  if (!voice) return 0;
  if (stream) {
    // Up to three packets over the data; an empty or out-of-range one now and then.
    uint32_t at = 0;
    for (int i = 0; i < 3 && at <= length; i++) {
      uint32_t piece = i == 2 ? length - at : u16(data + 6 + 2 * i) % (length - at + 1);
      uint32_t address = data[11] == i ? kDataAt + length : kDataAt + at;
      mixer_voice_submit(voice, address, piece, (uint32_t)i);
      at += piece;
    }
  } else {
    mixer_voice_set_loop_region(voice, u16(data + 6) * 3u, u16(data + 8) * 5u);
  }
  mixer_voice_set_frequency(voice, data[10] & 1 ? 0 : 200u + u16(data + 9) * 2u);
  mixer_voice_set_position(voice, (uint32_t)data[11] * 7u);
  mixer_voice_play(voice, looping);
  static float out[256 * 6];
  for (int block = 0; block < 6; block++) {
    int32_t channels = block & 1 ? 6 : 2;
    mixer_mix(out, 256, channels);
    for (int i = 0; i < 256 * channels; i++)
      if (!std::isfinite(out[i]) || out[i] < -1.0f || out[i] > 1.0f) __builtin_trap();
    mixer_voice_position(voice);
  }
  mixer_voice_release(voice);
  mixer_set_guest_memory(nullptr);
  return 0;
}
