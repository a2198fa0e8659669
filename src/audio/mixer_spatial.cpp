// Spatialisation: stereo 3D (Woodworth interaural delay, Brown-Duda head shadow, rear
// low-pass), HRTF filters with per-ear delays, and the 5.1 pan between the nearest speakers.
#include <cmath>
#include <cstring>
#include <xmmintrin.h>

#include "audio/mixer_internal.h"

// Turns a source direction into per-ear filter settings or speaker gains, then runs those filters
// over mono samples. The setters store their results in the voice record and finish with
// mixer_voice_rebuild, because the renderer reads pans and speaker gains only through the gain
// rows. A mono voice passes through a shared delay ring and then, for each ear, either a
// head-shadow filter or an HRTF filter; a two-channel voice gets plain pans. The per-sample and
// block renderers advance the same ring, delays and histories, so a change to one must be matched
// in the other. No lock is taken here.
static float clampf(float x, float lo, float hi) { return x < lo ? lo : (x > hi ? hi : x); }

// Ear delays are clamped to what the delay ring reaches; non-finite values become 0.
static float ear_delay(float d) { return clampf(mixer_sanitize(d, 0.0f), 0.0f, (float)MIXER_MAX_DELAY); }

// Sets one ear's first-order filter from x, the cosine of the angle between source and ear. Facing
// the ear (x = 1), alpha is 2 and high frequencies double; at 150 degrees alpha falls to 0.1.
void mixer_head_shadow(MixerVoice *v, int32_t ear, float x) {
  // Clamping keeps acos inside its domain, and a non-finite x counts as 90 degrees.
  const float phi = std::acos(clampf(mixer_sanitize(x, 0.0f), -1.0f, 1.0f)) * 57.29578f;
  const float alpha = 1.05f + 0.95f * std::cos(phi / 150.0f * 3.14159265f);
  const float k = alpha * 12.244898f;
  // b0 + b1 is 2 / 13.244898 = 0.151 for any alpha, equal to 1 + a1, so low frequencies keep unit
  // gain.
  v->shadow_b0[ear] = (k + 1.0f) / 13.244898f;
  v->shadow_b1[ear] = (1.0f - k) / 13.244898f;
  v->shadow_a1[ear] = -0.8489985f;
}

void mixer_voice_stereo_3d(MixerVoice *v, float gain, float lateral, float front) {
  gain = mixer_sanitize_gain(gain);
  front = mixer_sanitize(front, 0.0f);
  // The lateral value is treated as the sine of the angle, positive to the right.
  const float d = clampf(mixer_sanitize(lateral, 0.0f), -1.0f, 1.0f);
  const float theta = std::asin(std::fabs(d));
  // Delay in samples at 48 kHz: lateral 1 gives (1.571 + 1) * 12.245 = about 31.5, lateral 0.5
  // about 12.5.
  const float itd = (theta + std::sin(theta)) * 2.5510203e-4f * 48000.0f;
  v->surround_mode = 0;
  if (v->fmt.channels == 2) {
    v->itd_mode = v->hrtf_mode = 0;
    // Constant-power pan: the squares of both sides add up to gain squared, and the centre gives
    // 0.707 each.
    v->pan_left = std::sqrt((1.0f - d) * 0.5f) * gain;
    v->pan_right = std::sqrt((1.0f + d) * 0.5f) * gain;
  } else {
    const bool was_on = v->itd_mode;
    v->itd_mode = 1;
    v->hrtf_mode = 0;
    // Only the far ear is delayed: a source on the right holds back ear 0.
    v->delay_target[0] = d > 0.0f ? itd : 0.0f;
    v->delay_target[1] = d < 0.0f ? itd : 0.0f;
    // A voice just entering this mode starts at its target; one already in it glides there, so a
    // moving source does not click.
    if (!was_on) std::memcpy(v->delay_current, v->delay_target, sizeof v->delay_current);
    mixer_head_shadow(v, 0, -d);
    mixer_head_shadow(v, 1, d);
    // Only sources behind get the low-pass: front -0.4 mixes in 0.2, and -1 reaches the limit of
    // 0.5.
    v->rear_mix = front < 0.0f ? clampf(-0.5f * front, 0.0f, 0.5f) : 0.0f;
    v->pan_left = v->pan_right = 0.70710677f * gain;
  }
  mixer_voice_rebuild(v);
}

void mixer_voice_hrtf(MixerVoice *v, float gain, const float taps[62], const float delays[2], float front_weight,
                      float back_weight) {
  gain = mixer_sanitize_gain(gain);
  v->hrtf_front = mixer_sanitize_gain(front_weight);
  v->hrtf_back = mixer_sanitize_gain(back_weight);
  v->surround_mode = 0;
  if (v->fmt.channels == 2) {
    v->hrtf_mode = v->itd_mode = 0;
    v->pan_left = v->pan_right = 0.70710677f * gain;
  } else {
    // Both flags are tested, so a switch from the head-shadow mode also jumps straight to the new
    // delays.
    const bool was_hrtf = v->itd_mode && v->hrtf_mode;
    v->hrtf_mode = v->itd_mode = 1;
    v->delay_target[0] = ear_delay(delays[0]);
    v->delay_target[1] = ear_delay(delays[1]);
    if (!was_hrtf) std::memcpy(v->delay_current, v->delay_target, sizeof v->delay_current);
    // The taps arrive as 31 for ear 0 followed by 31 for ear 1.
    for (int ear = 0; ear < 2; ear++)
      for (int i = 0; i < MIXER_HRTF_TAPS; i++) v->hrtf_taps[ear][i] = mixer_sanitize_gain(taps[ear * MIXER_HRTF_TAPS + i]);
    v->pan_left = v->pan_right = gain;
  }
  mixer_voice_rebuild(v);
}

struct Speaker {
  int32_t bin;
  float azimuth;
};
// Azimuths must ascend for the pair search. The last entry is the first one plus 360 degrees,
// which closes the arc behind the listener.
static const Speaker kSpeakers[5] = {{4, -110.0f}, {0, -30.0f}, {1, 30.0f}, {5, 110.0f}, {4, 250.0f}};

void mixer_voice_surround_pan(MixerVoice *v, float gain, float lateral, float front) {
  gain = mixer_sanitize_gain(gain);
  lateral = mixer_sanitize(lateral, 0.0f);
  front = mixer_sanitize(front, 0.0f);
  // With no direction at all the source is placed straight ahead.
  float a = (lateral == 0.0f && front == 0.0f) ? 0.0f : std::atan2(lateral, front) * 57.29578f;
  // Moves the rear left into the last pair's range: -170 becomes 190, between 110 and 250.
  if (a < -110.0f) a += 360.0f;
  std::memset(v->speaker_gains, 0, sizeof v->speaker_gains);
  for (int i = 0; i < 4; i++) {
    const Speaker &s0 = kSpeakers[i], &s1 = kSpeakers[i + 1];
    if (s0.azimuth <= a && a <= s1.azimuth) {
      // Maps the position between two speakers to 0..pi/2, so cosine and sine keep the power
      // constant. Azimuth 0 lies midway between -30 and 30 and gives each 0.707 of the gain.
      const float t = (a - s0.azimuth) / (s1.azimuth - s0.azimuth) * 1.5707963f;
      v->speaker_gains[s0.bin] += std::cos(t) * gain;
      v->speaker_gains[s1.bin] += std::sin(t) * gain;
      // An azimuth exactly on a speaker matches two pairs; stopping at the first keeps that
      // speaker from being added twice.
      break;
    }
  }
  v->hrtf_mode = v->itd_mode = 0;
  v->surround_mode = 1;
  mixer_voice_rebuild(v);
}

// The interaural delay of one ear: glide towards the target, then read the ring between the
// two nearest delays.
static inline float delayed(MixerVoice *v, int e) {
  const uint32_t mask = MIXER_DELAY_RING - 1;
  // The delay moves by at most 0.05 samples per sample, so a change of 10 samples takes 200.
  v->delay_current[e] += clampf(v->delay_target[e] - v->delay_current[e], -0.05f, 0.05f);
  const uint32_t k = (uint32_t)v->delay_current[e];
  const float t = v->delay_current[e] - (float)k;
  const float p = v->delay_ring[(v->delay_count - k) & mask];
  const float q = v->delay_ring[(v->delay_count - k - 1) & mask];
  return (q - p) * t + p;
}

static inline float head_shadow(MixerVoice *v, int e, float x) {
  // Reads the previous input and output, so the two state updates must come after it.
  float y = v->shadow_b0[e] * x + v->shadow_b1[e] * v->shadow_x1[e] - v->shadow_a1[e] * v->shadow_y1[e];
  v->shadow_x1[e] = x;
  v->shadow_y1[e] = y;
  // The low-pass runs even when rear_mix is 0, so its state is current when the source moves
  // behind.
  v->rear_lowpass[e] += (y - v->rear_lowpass[e]) * 0.41f;
  return y + (v->rear_lowpass[e] - y) * v->rear_mix;
}

void mixer_voice_spatialize(MixerVoice *v, float s, float *left, float *right) {
  v->delay_ring[v->delay_count & (MIXER_DELAY_RING - 1)] = s;
  float out[2];
  for (int e = 0; e < 2; e++) {
    const float x = delayed(v, e);
    if (v->hrtf_mode) {
      float *h = v->hrtf_history[e];
      std::memmove(h + 1, h, (MIXER_HRTF_TAPS - 1) * sizeof *h);
      h[0] = x;
      float y = 0.0f;
      for (int i = 0; i < MIXER_HRTF_TAPS; i++) y += h[i] * v->hrtf_taps[e][i];
      out[e] = y;
    } else {
      out[e] = head_shadow(v, e, x);
    }
  }
  // Advances after both ears have read, since both measure their delay from the sample just
  // stored.
  v->delay_count++;
  *left = out[0];
  *right = out[1];
}

// Gives what n calls of mixer_voice_spatialize would, delaying the whole block first and then
// filtering each ear. n must not exceed MIXER_MAX_BLOCK, the room in the line buffers.
void mixer_spatialize_block(MixerVoice *v, const float *mono, int32_t n, float *left, float *right) {
  if (n <= 0) return;
  // The delayed inputs of the block follow the filter history (oldest first) in one line per
  // ear; the state lives in locals for the block so the recursions stay in registers.
  const int32_t H = MIXER_HRTF_TAPS - 1;
  const uint32_t mask = MIXER_DELAY_RING - 1;
  float line[2][MIXER_MAX_BLOCK + MIXER_HRTF_TAPS];
  float dc[2] = {v->delay_current[0], v->delay_current[1]};
  const float dt[2] = {v->delay_target[0], v->delay_target[1]};
  uint32_t count = v->delay_count;
  for (int32_t f = 0; f < n; f++) {
    // Stored one frame at a time: writing the block ahead could overwrite old samples that longer
    // delays still need.
    v->delay_ring[count & mask] = mono[f];
    for (int e = 0; e < 2; e++) {
      dc[e] += clampf(dt[e] - dc[e], -0.05f, 0.05f);
      const uint32_t k = (uint32_t)dc[e];
      const float t = dc[e] - (float)k;
      // Unsigned wrap-around plus the mask keeps the index in the ring even when count is smaller
      // than k.
      const float p = v->delay_ring[(count - k) & mask];
      const float q = v->delay_ring[(count - k - 1) & mask];
      line[e][H + f] = (q - p) * t + p;
    }
    count++;
  }
  v->delay_current[0] = dc[0];
  v->delay_current[1] = dc[1];
  v->delay_count = count;
  float *outs[2] = {left, right};
  for (int e = 0; e < 2; e++) {
    // x[-1] down to x[-30] reach into the history placed before the block.
    const float *x = line[e] + H;
    float *y = outs[e];
    if (!v->hrtf_mode) {
      const float b0 = v->shadow_b0[e], b1 = v->shadow_b1[e], a1 = v->shadow_a1[e], mix = v->rear_mix;
      float x1 = v->shadow_x1[e], y1 = v->shadow_y1[e], lp = v->rear_lowpass[e];
      for (int32_t f = 0; f < n; f++) {
        const float o = b0 * x[f] + b1 * x1 - a1 * y1;
        x1 = x[f];
        y1 = o;
        lp += (o - lp) * 0.41f;
        y[f] = o + (lp - o) * mix;
      }
      v->shadow_x1[e] = x1;
      v->shadow_y1[e] = y1;
      v->rear_lowpass[e] = lp;
      continue;
    }
    // The stored history is newest first, so it is reversed here. Only 30 of its 31 entries are
    // needed, as the current input takes the first tap.
    for (int32_t i = 0; i < H; i++) line[e][H - 1 - i] = v->hrtf_history[e][i];
    // Each output sums its 31 products in the per-sample order; four independent sums of four
    // outputs each hide the adder latency.
    const float *taps = v->hrtf_taps[e];
    int32_t f = 0;
    // A block of 40 takes two rounds of 16 here and leaves 8 outputs to the scalar loop.
    for (; f + 16 <= n; f += 16) {
      __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      for (int i = 0; i < MIXER_HRTF_TAPS; i++) {
        const __m128 tv = _mm_set1_ps(taps[i]);
        const float *xi = x + f - i;
        a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(xi), tv));
        a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(xi + 4), tv));
        a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_loadu_ps(xi + 8), tv));
        a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_loadu_ps(xi + 12), tv));
      }
      _mm_storeu_ps(y + f, a0);
      _mm_storeu_ps(y + f + 4, a1);
      _mm_storeu_ps(y + f + 8, a2);
      _mm_storeu_ps(y + f + 12, a3);
    }
    for (; f < n; f++) {
      float acc = 0.0f;
      for (int i = 0; i < MIXER_HRTF_TAPS; i++) acc += x[f - i] * taps[i];
      y[f] = acc;
    }
    // Saves the newest 31 inputs, newest first. In a block shorter than that, the rest comes from
    // the old history still at the front of the line.
    for (int32_t i = 0; i < MIXER_HRTF_TAPS; i++) v->hrtf_history[e][i] = line[e][H + n - 1 - i];
  }
}
