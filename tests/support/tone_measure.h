// Measuring tones in interleaved float sound, as SDL's disk driver writes it.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

// The amplitude of the tone at hz in frames [start, start + n) of one channel of interleaved
// frames of `channels` samples (Goertzel; a window of whole periods of the tone measures it exactly).
inline double tone_amplitude(const std::vector<float> &samples, int channels, int channel, size_t start, size_t n,
                             double hz, double rate = 48000) {
  const double coeff = 2 * std::cos(2 * M_PI * hz / rate);
  double s1 = 0, s2 = 0;
  for (size_t i = start; i < start + n; i++) {
    double s = samples[(size_t)channels * i + channel] + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / (double)n;
}

inline double tone_db(double amplitude, double reference) { return 20 * std::log10(amplitude / reference); }
