// Reading the sound titles' mix as SDL's disk driver wrote it: 48 kHz interleaved float stereo.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/tone_measure.h"

constexpr int kMixRate = 48000;
constexpr size_t kMixMs = kMixRate / 1000;  // frames per millisecond

// The frames of a written mix (two floats each); empty when the file is not whole frames.
inline std::vector<float> mix_frames(const std::string &bytes) {
  if (bytes.size() % 8) return {};
  std::vector<float> frames(bytes.size() / 4);
  std::memcpy(frames.data(), bytes.data(), bytes.size());
  return frames;
}

// The amplitude of the tone at `hz` in frames [start, start + n) of one channel of the stereo mix.
inline double tone_amplitude(const std::vector<float> &frames, int channel, size_t start, size_t n, double hz) {
  return tone_amplitude(frames, 2, channel, start, n, hz, kMixRate);
}

inline double db(double amplitude, double reference) { return tone_db(amplitude, reference); }

// The first and one past the last frame in which the channel's magnitude reaches threshold.
inline bool sounding(const std::vector<float> &frames, int channel, size_t *first, size_t *end,
                     float threshold = 1e-4f) {
  size_t count = frames.size() / 2;
  *first = 0;
  while (*first < count && std::fabs(frames[2 * *first + channel]) < threshold) ++*first;
  *end = count;
  while (*end > *first && std::fabs(frames[2 * (*end - 1) + channel]) < threshold) --*end;
  return *first < *end;
}
