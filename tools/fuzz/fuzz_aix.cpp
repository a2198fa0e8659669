// Fuzz target: the AIX movie-soundtrack reader on a file's bytes (the chunk scan, the gathering of
// each stream's pieces and the decoding of every stream), and the ADX decoder alone on the same
// bytes as one stream. Every stream a load returns holds its frames of 1 or 2 channels.
#include <SDL2/SDL.h>

#include <cstring>
#include <vector>

#include "audio/aix.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  SDL_LogSetOutputFunction([](void *, int, SDL_LogPriority, const char *) {}, nullptr);
  return 0;
}

namespace {

// Reads every sample a stream claims, so a buffer shorter than its frames shows as an overflow.
void touch(const AixSoundtrack &t, uint32_t s) {
  if (t.stream_channels[s] < 1 || t.stream_channels[s] > 2 || t.stream_rates[s] == 0 || !t.stream_samples[s])
    __builtin_trap();
  volatile int32_t sum = 0;
  const size_t n = (size_t)t.stream_frames[s] * t.stream_channels[s];
  for (size_t i = 0; i < n; i++) sum = sum + t.stream_samples[s][i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact copy, so a read past the input is one past a heap block.
  std::vector<uint8_t> bytes(data, data + size);
  AixSoundtrack t{};
  if (aix_load_memory(bytes.data(), bytes.size(), &t)) {
    if (t.stream_count == 0 || t.stream_count > AIX_MAX_STREAMS) __builtin_trap();
    for (uint32_t s = 0; s < t.stream_count; s++) touch(t, s);
    aix_free(&t);
  } else {
    for (uint32_t s = 0; s < AIX_MAX_STREAMS; s++)
      if (t.stream_samples[s] || t.stream_count) __builtin_trap();
  }
  AixSoundtrack one{};
  if (aix_decode_adx(bytes.data(), bytes.size(), &one, 0)) touch(one, 0);
  aix_free(&one);
  return 0;
}
