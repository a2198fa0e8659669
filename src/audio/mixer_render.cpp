// Voice rendering: sample fetch (u8, s16, Xbox ADPCM), linear resampling, gain rows and the
// spatialiser, buffer voices with loop regions and packet-fed stream voices.
#include <cmath>
#include <cstring>

#include "audio/mixer_internal.h"

static const int16_t kImaSteps[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
static const int8_t kImaIndexAdjust[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

// Host address of the voice's current data, or null when it must play silence.
static const uint8_t *voice_data(const MixerVoice *v) {
  if (!v->data_valid || !g_mixer_guest.base || v->fmt.data_address == 0) return nullptr;
  return g_mixer_guest.base + v->fmt.data_address;
}

void mixer_adpcm_forget(MixerVoice *v) { v->adpcm_block = v->adpcm_prev_block = -1; }

static void swap_adpcm_blocks(MixerVoice *v) {
  int16_t keep[2 * MIXER_ADPCM_CACHE];
  std::memcpy(keep, v->adpcm_cache, sizeof keep);
  std::memcpy(v->adpcm_cache, v->adpcm_prev_cache, sizeof keep);
  std::memcpy(v->adpcm_prev_cache, keep, sizeof keep);
  const int32_t b = v->adpcm_block;
  v->adpcm_block = v->adpcm_prev_block;
  v->adpcm_prev_block = b;
}

void mixer_decode_adpcm_block(MixerVoice *v, int32_t block) {
  const int32_t channels = v->fmt.channels;
  const int32_t samples = mixer_adpcm_block_samples(v);
  const uint8_t *data = voice_data(v);
  swap_adpcm_blocks(v);  // the current block becomes the previous one
  v->adpcm_block = block;
  if (!data) {
    std::memset(v->adpcm_cache, 0, sizeof v->adpcm_cache);
    return;
  }
  const uint8_t *b = data + (size_t)block * (size_t)channels * 36u;
  for (int32_t c = 0; c < channels; c++) {
    int32_t predictor = (int16_t)(b[4 * c] | (b[4 * c + 1] << 8));
    int32_t index = b[4 * c + 2] > 88 ? 88 : b[4 * c + 2];
    int16_t *cache = v->adpcm_cache + c * MIXER_ADPCM_CACHE;
    cache[0] = (int16_t)predictor;
    for (int32_t k = 1; k < samples; k++) {
      const int32_t j = k - 1;  // code number: group j/8, byte (j%8)/2, low nibble first
      const uint8_t byte = b[4 * channels + 4 * ((j / 8) * channels + c) + (j % 8) / 2];
      const int32_t code = (j & 1) ? byte >> 4 : byte & 15;
      const int32_t step = kImaSteps[index];
      int32_t diff = step >> 3;
      if (code & 1) diff += step >> 2;
      if (code & 2) diff += step >> 1;
      if (code & 4) diff += step;
      if (code & 8) diff = -diff;
      predictor += diff;
      predictor = predictor < -32768 ? -32768 : (predictor > 32767 ? 32767 : predictor);
      index += kImaIndexAdjust[code];
      index = index < 0 ? 0 : (index > 88 ? 88 : index);
      cache[k] = (int16_t)predictor;
    }
  }
}

// Sample source specialised by format (0 u8, 1 s16, 2 ADPCM, 3 silence) and channel count.
template <int F, int C>
static inline float fetch(MixerVoice *v, const uint8_t *data, int32_t c, uint32_t frame) {
  if constexpr (F == 0) {
    return (float)((int32_t)data[(size_t)frame * C + c] - 128) * 0.0078125f;
  } else if constexpr (F == 1) {
    const uint8_t *p = data + 2 * ((size_t)frame * C + c);
    return (float)(int16_t)(p[0] | (p[1] << 8)) * (1.0f / 32768.0f);
  } else if constexpr (F == 2) {
    // Creation leaves block_samples at 0 (meaning 64) or within 1..65.
    const uint32_t bs = v->fmt.block_samples > 0 ? (uint32_t)v->fmt.block_samples : 64u;
    uint32_t at = frame - (uint32_t)v->adpcm_block * bs;  // no division while inside the block
    if (v->adpcm_block < 0 || at >= bs) {
      const int32_t block = (int32_t)(frame / bs);
      if (block == v->adpcm_prev_block) swap_adpcm_blocks(v);  // interpolating across a boundary
      else mixer_decode_adpcm_block(v, block);
      at = frame % bs;
    }
    return (float)v->adpcm_cache[c * MIXER_ADPCM_CACHE + at] * (1.0f / 32768.0f);
  } else {
    return 0.0f;
  }
}

float mixer_voice_sample(MixerVoice *v, int32_t channel, uint32_t frame) {
  const uint8_t *data = voice_data(v);
  if (!data || channel < 0 || channel >= v->fmt.channels || frame >= mixer_voice_length_frames(v)) return 0.0f;
  const bool stereo = v->fmt.channels == 2;
  switch (v->fmt.format) {
    case 0: return stereo ? fetch<0, 2>(v, data, channel, frame) : fetch<0, 1>(v, data, channel, frame);
    case 1: return stereo ? fetch<1, 2>(v, data, channel, frame) : fetch<1, 1>(v, data, channel, frame);
    case 2: return stereo ? fetch<2, 2>(v, data, channel, frame) : fetch<2, 1>(v, data, channel, frame);
    default: return 0.0f;
  }
}

// A voice's gain rows in vector registers for one block.
struct RowGains {
  __m128 lo[2], hi[2];
};

template <int C>
static inline RowGains row_gains(const MixerVoice *v) {
  RowGains g;
  for (int32_t c = 0; c < C; c++) {
    g.lo[c] = _mm_loadu_ps(v->gain_rows[c]);
    g.hi[c] = _mm_loadu_ps(v->gain_rows[c] + 4);
  }
  return g;
}

// Adds one frame of the voice (interpolated between i0 and i1 at t) to the frame's bins.
template <int F, int C, bool ITD>
static inline void render_frame(MixerVoice *v, const uint8_t *data, uint32_t i0, uint32_t i1, float t, float gain,
                                const RowGains &g, float *bin, float *mono) {
  float s0[C], s1[C];
  for (int32_t c = 0; c < C; c++) s0[c] = fetch<F, C>(v, data, c, i0);  // all of i0 first: one
  for (int32_t c = 0; c < C; c++) s1[c] = fetch<F, C>(v, data, c, i1);  // ADPCM decode per block
  for (int32_t c = 0; c < C; c++) {
    const float s = ((s1[c] - s0[c]) * t + s0[c]) * gain;
    if constexpr (ITD) {
      *mono = s;  // spatialised for the whole block afterwards (mono voices only)
    } else {
      const __m128 sv = _mm_set1_ps(s);
      _mm_storeu_ps(bin, _mm_add_ps(_mm_loadu_ps(bin), _mm_mul_ps(sv, g.lo[c])));
      _mm_storeu_ps(bin + 4, _mm_add_ps(_mm_loadu_ps(bin + 4), _mm_mul_ps(sv, g.hi[c])));
    }
  }
}

// Runs the spatialiser over the first n frames' mono samples and adds the ear signals to the
// bins: left to bins 0 and 4, right to 1 and 5, their mean to 2 and 3; the reverb send takes
// the dry sample.
static void spatialize_into_bins(MixerVoice *v, const float *mono, int32_t n, float *bins) {
  float left[MIXER_MAX_BLOCK], right[MIXER_MAX_BLOCK];
  mixer_spatialize_block(v, mono, n, left, right);
  const float *row = v->gain_rows[0];
  for (int32_t f = 0; f < n; f++) {
    float *bin = bins + (size_t)f * MIXER_BIN_STRIDE;
    const float l = left[f], r = right[f], m = (l + r) * 0.5f;
    bin[0] += l * row[0];
    bin[1] += r * row[1];
    bin[2] += m * row[2];
    bin[3] += m * row[3];
    bin[4] += l * row[4];
    bin[5] += r * row[5];
    bin[6] += mono[f] * row[6];
  }
}

template <int F, int C, bool ITD>
static void render_buffer(MixerVoice *v, float *bins, int32_t frames, uint32_t start, uint32_t end) {
  const uint8_t *data = voice_data(v);
  const float gain = v->volume_gain * v->headroom_gain;
  const double span = (double)(end - start);
  const RowGains g = row_gains<C>(v);
  float mono[MIXER_MAX_BLOCK];
  const double step = v->step;
  double pos = v->position;
  int32_t f = 0;
  for (; f < frames; f++) {
    if (pos >= (double)end) {
      if (!v->looping) {
        v->playing = 0;
        break;
      }
      pos -= span;
      if (pos < (double)start) pos = start;
      // A position set far past the end would otherwise read beyond the data.
      if (pos >= (double)end) pos = start + std::fmod(pos - start, span);
    }
    const uint32_t i0 = (uint32_t)pos;
    const float t = (float)(pos - (double)i0);
    const uint32_t i1 = i0 + 1 >= end ? (v->looping ? start : i0) : i0 + 1;
    render_frame<F, C, ITD>(v, data, i0, i1, t, gain, g, bins + (size_t)f * MIXER_BIN_STRIDE, mono + f);
    pos += step;
  }
  v->position = pos;
  if constexpr (ITD) spatialize_into_bins(v, mono, f, bins);
}

template <int F, int C, bool ITD>
static void render_stream(MixerVoice *v, float *bins, int32_t frames) {
  const float gain = v->volume_gain * v->headroom_gain;
  const uint8_t *data = voice_data(v);
  uint32_t length = mixer_voice_length_frames(v);
  const RowGains g = row_gains<C>(v);
  float mono[MIXER_MAX_BLOCK];
  int32_t f = 0;
  for (; f < frames; f++) {
    bool stopped = false;
    while (v->packet_count > 0 && v->position >= (double)length) {
      v->position -= (double)length;
      mixer_voice_complete_packet(v, false);
      // The callback may have stopped or released the voice, or even made a new voice of another
      // shape in this record; this block's renderer then stops here.
      stopped = !v->in_use || !v->playing || v->fmt.channels != C || (F != 3 && v->fmt.format != F);
      if (stopped) break;
      data = voice_data(v);
      length = mixer_voice_length_frames(v);
    }
    if (stopped) break;
    if (v->packet_count == 0) {
      v->position = 0.0;
      break;
    }
    const uint32_t i0 = (uint32_t)v->position;
    const float t = (float)(v->position - (double)i0);
    const uint32_t i1 = i0 + 1 >= length ? i0 : i0 + 1;
    float *bin = bins + (size_t)f * MIXER_BIN_STRIDE;
    if (data) render_frame<F, C, ITD>(v, data, i0, i1, t, gain, g, bin, mono + f);
    else render_frame<3, C, ITD>(v, data, i0, i1, t, gain, g, bin, mono + f);  // a packet outside guest memory
    v->position += v->step;
  }
  if constexpr (ITD) spatialize_into_bins(v, mono, f, bins);
}

// Format 3 stands for silence (no data, a bad range or an unknown format).
static int32_t render_format(const MixerVoice *v) {
  if (!voice_data(v)) return 3;
  return v->fmt.format >= 0 && v->fmt.format <= 2 ? v->fmt.format : 3;
}

template <int F>
static void buffer_by_shape(MixerVoice *v, float *bins, int32_t frames, uint32_t start, uint32_t end) {
  if (v->fmt.channels == 2) render_buffer<F, 2, false>(v, bins, frames, start, end);
  else if (v->itd_mode) render_buffer<F, 1, true>(v, bins, frames, start, end);
  else render_buffer<F, 1, false>(v, bins, frames, start, end);
}

template <int F>
static void stream_by_shape(MixerVoice *v, float *bins, int32_t frames) {
  if (v->fmt.channels == 2) render_stream<F, 2, false>(v, bins, frames);
  else if (v->itd_mode) render_stream<F, 1, true>(v, bins, frames);
  else render_stream<F, 1, false>(v, bins, frames);
}

void mixer_mix_buffer_voice(MixerVoice *v, float *bins, int32_t frames) {
  const uint32_t length = mixer_voice_length_frames(v);
  if (length == 0) return;
  uint32_t start = 0, end = length;
  if (v->looping) {
    start = v->loop_start;
    const uint64_t sum = (uint64_t)v->loop_start + v->loop_length;
    end = (v->loop_length == 0 || sum > length) ? length : (uint32_t)sum;
  }
  if (start >= end) start = 0;
  switch (render_format(v)) {
    case 0: buffer_by_shape<0>(v, bins, frames, start, end); break;
    case 1: buffer_by_shape<1>(v, bins, frames, start, end); break;
    case 2: buffer_by_shape<2>(v, bins, frames, start, end); break;
    default: buffer_by_shape<3>(v, bins, frames, start, end); break;
  }
}

void mixer_mix_stream_voice(MixerVoice *v, float *bins, int32_t frames) {
  // Packets differ only in their data; one without a valid range renders as silence per frame.
  int32_t format = v->fmt.format >= 0 && v->fmt.format <= 2 ? v->fmt.format : 3;
  if (!g_mixer_guest.base) format = 3;
  switch (format) {
    case 0: stream_by_shape<0>(v, bins, frames); break;
    case 1: stream_by_shape<1>(v, bins, frames); break;
    case 2: stream_by_shape<2>(v, bins, frames); break;
    default: stream_by_shape<3>(v, bins, frames); break;
  }
}

void mixer_voice_complete_packet(MixerVoice *v, bool flushed) {
  if (v->packet_count <= 0) return;
  const uint32_t context = v->packets[v->packet_head].context;
  v->packet_count--;
  v->packet_head = (v->packet_head + 1) % MIXER_PACKET_RING;
  if (v->packet_count > 0) {
    const MixerPacket &p = v->packets[v->packet_head];
    v->fmt.data_address = p.address;
    v->fmt.data_size = p.size;
    v->data_valid = p.valid;
  } else {
    v->fmt.data_address = v->fmt.data_size = 0;
    v->data_valid = 1;
  }
  mixer_adpcm_forget(v);
  if (v->packet_callback) v->packet_callback(v->packet_context, context, flushed);
}
