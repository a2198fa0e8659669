// The I3DL2 reverb: room filter, input delay line with six early taps and a late tap, four
// allpass diffusers and an eight-line feedback delay network with Hadamard feedback.
#include <cmath>
#include <cstring>

#include "audio/mixer_internal.h"

static ReverbState s_rv;

static const float kEarlyOffsets[6] = {0.0f, 0.0043f, 0.0079f, 0.0121f, 0.0173f, 0.0239f};
static const float kEarlyWeights[6] = {1.0f, 0.84f, 0.71f, 0.6f, 0.5f, 0.42f};
static const int32_t kAllpassDelays[4] = {149, 211, 293, 383};
static const int32_t kLineBases[8] = {1427, 1777, 1973, 2099, 2297, 2557, 2879, 3221};
static const float kFlush = 1e-20f;

static float clampf(float x, float lo, float hi) { return x < lo ? lo : (x > hi ? hi : x); }
static float flush(float x) { return std::fabs(x) < kFlush ? 0.0f : x; }

float reverb_millibels_to_gain(int32_t mb) { return mixer_millibels_to_gain(mb); }

const ReverbState *reverb_state(void) { return &s_rv; }

void reverb_reset(void) { std::memset(&s_rv, 0, sizeof s_rv); }

float reverb_lowpass_coefficient(float gain, float omega) {
  if (gain >= 0.9999f) return 0.0f;
  const float g = gain > 0.0001f ? gain : 0.0001f;
  const float h = g * g;
  const float a = 1.0f - h * std::cos(omega);
  const float b = 1.0f - h;
  const float r = a * a - b * b;
  return (a - std::sqrt(r > 0.0f ? r : 0.0f)) / b;
}

float reverb_delay_tap(int32_t delay) { return s_rv.input_line[(s_rv.input_index - delay) & 32767]; }

// Seconds to samples, truncated and clamped to [1, 32767]; clamped before the conversion so a
// huge guest value cannot overflow it.
static int32_t delay_samples(float seconds, float fs) {
  const float n = clampf(seconds * fs, 1.0f, 32767.0f);
  return (int32_t)n;
}

void reverb_update(void) {
  const I3dl2Listener &p = s_rv.params;
  const float fs = (float)s_rv.rate;
  const float omega = 2.0f * 3.14159265f * std::fmin(p.hf_reference, 0.45f * fs) / fs;
  const float density = 0.6f + 0.4f * clampf(p.density, 0.0f, 100.0f) / 100.0f;
  const float decay = std::fmax(p.decay_time, 0.1f);
  const float hf_ratio = clampf(p.decay_hf_ratio, 0.1f, 1.0f);
  s_rv.active = s_rv.listener_set && p.room > -10000 && (p.reflections > -10000 || p.reverb > -10000);
  s_rv.room_gain = mixer_millibels_to_gain(p.room);
  s_rv.room_filter = reverb_lowpass_coefficient(mixer_millibels_to_gain(p.room_hf), omega);
  s_rv.reflections_gain = mixer_millibels_to_gain(p.reflections) / std::sqrt(3.0f);
  float late = mixer_millibels_to_gain(p.reverb);
  for (int k = 0; k < 6; k++) s_rv.early_delays[k] = delay_samples(p.reflections_delay + kEarlyOffsets[k], fs);
  s_rv.late_delay = delay_samples(p.reverb_delay + p.reflections_delay, fs);
  s_rv.diffusion_gain = clampf(p.diffusion, 0.0f, 100.0f) * 0.7f / 100.0f;
  float sum = 0.0f;
  for (int i = 0; i < 8; i++) {
    const float n = clampf((float)kLineBases[i] * density * fs / 48000.0f, 64.0f, 4095.0f);
    const int32_t length = (int32_t)n;
    s_rv.line_lengths[i] = length;
    const float k = std::pow(10.0f, -3.0f * (float)length / (decay * fs));
    const float k_hf = std::pow(10.0f, -3.0f * (float)length / (decay * hf_ratio * fs));
    s_rv.line_filters[i] = reverb_lowpass_coefficient(k > 0.0f ? k_hf / k : 1.0f, omega);
    s_rv.line_gains[i] = (1.0f - s_rv.line_filters[i]) * k;
    sum += k * k;
  }
  s_rv.late_gain = late * std::sqrt(1.0f - std::fmin(sum / 8.0f, 0.9999f));
}

// The I3DL2 defaults stand in for floats that are not finite, so one bad block cannot fill the
// network with NaN for good.
void reverb_set_listener(const I3dl2Listener *listener) {
  if (!listener) return;
  I3dl2Listener p = *listener;
  p.room_rolloff_factor = mixer_sanitize(p.room_rolloff_factor, 0.0f);
  p.decay_time = mixer_sanitize(p.decay_time, 1.49f);
  p.decay_hf_ratio = mixer_sanitize(p.decay_hf_ratio, 0.83f);
  p.reflections_delay = mixer_sanitize(p.reflections_delay, 0.007f);
  p.reverb_delay = mixer_sanitize(p.reverb_delay, 0.011f);
  p.diffusion = mixer_sanitize(p.diffusion, 100.0f);
  p.density = mixer_sanitize(p.density, 100.0f);
  p.hf_reference = mixer_sanitize(p.hf_reference, 5000.0f);
  s_rv.params = p;
  s_rv.listener_set = 1;
  if (s_rv.rate != 0) reverb_update();
}

void reverb_process(const float *send, float *out, int32_t frames, int32_t rate) {
  if (rate != s_rv.rate) {
    s_rv.rate = rate;
    reverb_update();
  }
  ReverbState &r = s_rv;
  for (int32_t n = 0; n < frames; n++) {
    const float u = r.active ? r.room_gain * send[n] : 0.0f;
    r.input_state = flush((r.input_state - u) * r.room_filter + u);
    r.input_index = (r.input_index + 1) & 32767;
    r.input_line[r.input_index] = r.input_state;

    float el = 0.0f, er = 0.0f;
    for (int k = 0; k < 6; k += 2) {
      el += reverb_delay_tap(r.early_delays[k]) * kEarlyWeights[k];
      er += reverb_delay_tap(r.early_delays[k + 1]) * kEarlyWeights[k + 1];
    }
    float left = el * r.reflections_gain, right = er * r.reflections_gain;

    float v = reverb_delay_tap(r.late_delay) * r.late_gain;
    const float g = r.diffusion_gain;
    for (int a = 0; a < 4; a++) {
      int32_t &j = r.allpass_index[a];
      const float y = r.allpass[a][(j + kAllpassDelays[a]) & 511] - g * v;
      r.allpass[a][j] = flush(v + g * y);
      j = (j - 1) & 511;
      v = y;
    }
    const float q = v;

    float o[8];
    for (int k = 0; k < 8; k++) {
      o[k] = flush(r.line_gains[k] * r.lines[k][(r.line_index[k] + r.line_lengths[k]) & 4095] +
                   r.line_filters[k] * r.line_state[k]);
      r.line_state[k] = o[k];
    }
    left += o[0] - o[2] + o[4] - o[6];
    right += o[1] + o[3] - o[5] - o[7];

    for (int width = 1; width < 8; width *= 2)
      for (int base = 0; base < 8; base += 2 * width)
        for (int j = base; j < base + width; j++) {
          const float a = o[j], b = o[j + width];
          o[j] = a + b;
          o[j + width] = a - b;
        }
    for (int k = 0; k < 8; k++) {
      r.line_index[k] = (r.line_index[k] - 1) & 4095;
      const float fb = 0.35355338f * q;
      r.lines[k][r.line_index[k]] = 0.35355338f * o[k] + ((k & 1) ? -fb : fb);
    }
    out[2 * n] += left;
    out[2 * n + 1] += right;
  }
}
