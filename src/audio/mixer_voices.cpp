// Mixer voices: the voice table, the voice operations, levels and the gain rows.
#include <atomic>
#include <cmath>
#include <cstring>

#include "audio/mixer_internal.h"
#include "guest/report.h"
#include "host/thread.h"

// Holds the fixed table of voices and the operations that callers reach by voice number. Creation
// claims a free record, and later calls look it up and change it under the mixer lock through
// with_voice. Changes to bins, pans, levels or spatial modes end in mixer_voice_rebuild, which
// folds them into the gain rows the renderer multiplies by; volume, headroom and step are read
// directly and need no rebuild. Stream packets queue in a ring in the record, with the head
// packet's data mirrored in the voice format, where the renderer looks for it.
MixerVoice g_mixer_voices[MIXER_VOICE_COUNT];
MixerGuestMemory g_mixer_guest;

static std::atomic<HostMutex *> s_lock;
static ReportCounter s_reported_bins[32];  // effect-send bins already reported, for the whole mixer
static ReportCounter s_bad_ranges;         // refused guest ranges, for the whole mixer

// Packet callbacks can run with this lock held and call voice operations that take it again, so
// the mutex has to allow repeated locking by one thread.
void mixer_lock(void) { host_mutex_lock(host_mutex_once(&s_lock)); }

// Loads the pointer without creating anything, so it may only follow a mixer_lock.
void mixer_unlock(void) { host_mutex_unlock(s_lock.load(std::memory_order_acquire)); }

// Numbers start at 1, which leaves 0 free to mean no voice. The caller must hold the lock for as
// long as it uses the pointer, because a release and a new creation can reuse the record.
MixerVoice *mixer_voice_get(int32_t voice) {
  if (voice < 1 || voice > MIXER_VOICE_COUNT) return nullptr;
  MixerVoice *v = &g_mixer_voices[voice - 1];
  return v->in_use ? v : nullptr;
}

void mixer_reset_reports(void) {
  for (ReportCounter &r : s_reported_bins) report_reset(&r);
  report_reset(&s_bad_ranges);
}

void mixer_set_guest_memory(const MixerGuestMemory *memory) {
  mixer_lock();
  // Null clears the description, and with no base address voices render silence.
  g_mixer_guest = memory ? *memory : MixerGuestMemory{};
  mixer_unlock();
}

bool mixer_guest_range_ok(uint32_t address, uint32_t size) {
  if (!g_mixer_guest.base || !g_mixer_guest.range_ok) return false;
  // The sum is taken in 64 bits so it cannot wrap. Address 0xFFFFFFF0 with size 0x10 ends exactly
  // at 4 GiB and passes; one byte more is refused.
  if ((uint64_t)address + size > 0x100000000ull) return false;
  return g_mixer_guest.range_ok(address, size);
}

float mixer_sanitize(float value, float fallback) { return std::isfinite(value) ? value : fallback; }

// Negative gains are kept within the same limit, while infinities and NaN become 0.
float mixer_sanitize_gain(float gain) {
  if (!std::isfinite(gain)) return 0.0f;
  return gain < -10000.0f ? -10000.0f : (gain > 10000.0f ? 10000.0f : gain);
}

// Hundredths of a decibel to amplitude: 0 gives 1, -600 about 0.5 and -2000 gives 0.1. At -10000
// and below the result is exactly 0, not merely small.
float mixer_millibels_to_gain(int32_t mb) {
  if (mb <= -10000) return 0.0f;
  if (mb > 10000) mb = 10000;  // keeps the gain finite
  return (float)std::pow(10.0, (double)mb / 2000.0);
}

// ---- frames and bytes ----

int32_t mixer_adpcm_block_samples(const MixerVoice *v) {
  int32_t n = v->fmt.block_samples;
  return n <= 0 ? 64 : (n > MIXER_ADPCM_MAX_SAMPLES ? MIXER_ADPCM_MAX_SAMPLES : n);
}

// For PCM only; ADPCM is measured in blocks, so callers test for format 2 first.
static uint32_t frame_bytes(const MixerVoice *v) {
  return (uint32_t)v->fmt.channels * (v->fmt.format == 0 ? 1u : 2u);
}

static uint32_t bytes_to_frames(const MixerVoice *v, uint32_t bytes) {
  if (v->fmt.format == 2) {
    uint32_t block = (uint32_t)v->fmt.channels * 36u;
    // Divides first so that only whole blocks count: 200 bytes of stereo ADPCM hold two blocks of
    // 72, or 128 frames at 64 samples per block.
    return (uint32_t)mixer_adpcm_block_samples(v) * (bytes / block);
  }
  return bytes / frame_bytes(v);
}

static uint32_t frames_to_bytes(const MixerVoice *v, uint64_t frames) {
  // Rounds down to the start of a block: mono frame 100 at 64 samples per block gives byte 36.
  if (v->fmt.format == 2)
    return (uint32_t)(frames / (uint64_t)mixer_adpcm_block_samples(v) * (uint64_t)v->fmt.channels * 36u);
  return (uint32_t)(frames * frame_bytes(v));
}

// Ignores data_valid, so a refused range keeps its length and plays as silence for its full
// duration.
uint32_t mixer_voice_length_frames(const MixerVoice *v) {
  if (v->fmt.data_address == 0) return 0;
  return bytes_to_frames(v, v->fmt.data_size);
}

// ---- gain rows ----

static float pan_pick(const MixerVoice *v, uint32_t bin) {
  if (bin == 0 || bin == 4) return v->pan_left;
  if (bin == 1 || bin == 5) return v->pan_right;
  return (v->pan_left + v->pan_right) * 0.5f;
}

// Recomputes the rows from nothing: one row per channel, columns 0 to 5 for the speaker bins and 6
// for the reverb send. It must run after any change to the values it reads.
void mixer_voice_rebuild(MixerVoice *v) {
  std::memset(v->gain_rows, 0, sizeof v->gain_rows);
  const int32_t channels = v->fmt.channels;
  const float send_scale = v->fmt.is_3d ? v->send_gain : 1.0f;
  bool send_seen = false;
  for (int32_t i = 0; i < v->fmt.bin_count; i++) {
    const uint32_t b = v->fmt.bins[i].bin;
    const float g = mixer_millibels_to_gain(v->fmt.bins[i].volume);
    // In a stereo voice the pairs alternate between channels: 0, 2 and 4 feed the first, 1, 3 and
    // 5 the second.
    float *row = v->gain_rows[channels == 1 ? 0 : i % channels];
    if (b <= 5 && v->surround_mode) {
      const float pg = g * v->direct_gain / (float)channels;
      // Each speaker pair would write the whole pan, so the loudest wins; six pairs at full volume
      // count once, not six times.
      for (int k = 0; k < 6; k++) row[k] = std::fmax(row[k], pg * v->speaker_gains[k]);
    } else if (b <= 1 && v->hrtf_mode && v->hrtf_back > 0.0f) {
      const float x = pan_pick(v, b) * g * v->direct_gain;
      // One front pair also feeds the bin four places up: bin 0 fills 0 and 4, which both carry
      // the left ear. A later pair for bin 4 replaces that value.
      row[b] = x * v->hrtf_front;
      row[b + 4] = x * v->hrtf_back;
    } else if (b <= 5) {
      row[b] = pan_pick(v, b) * g * v->direct_gain * (v->hrtf_mode ? v->hrtf_front : 1.0f);
    } else if (b == 10) {
      row[6] = g * v->room_gain * send_scale;
      send_seen = true;
    } else if (b < 32) {
      if (report_once(&s_reported_bins[b])) {
        SDL_Log("audio: mixbin %u (effect send) not mixed yet", b);
      }
    }
  }
  // A 3D voice without a pair for bin 10 still gets a reverb send, split between channels;
  // send_seen protects an explicit one from being overwritten.
  if (v->fmt.is_3d && !send_seen)
    for (int32_t c = 0; c < channels; c++) v->gain_rows[c][6] = send_scale * v->room_gain / (float)channels;
}

// ---- voice operations ----

// Logs a refused guest range: the first few times, then at every power of ten.
static void report_bad_range(const char *what, int32_t voice, uint32_t address, uint32_t size) {
  uint64_t count;
  if (report_first_then_powers(&s_bad_ranges, 8, &count))
    SDL_Log("audio: voice %d %s 0x%08x (%u bytes) lies outside guest memory; playing silence (%u so far)",
            voice, what, address, size, (uint32_t)count);
}

// The result becomes the data's valid flag; a refusal is logged and does not make the operation
// fail.
static bool check_range(const char *what, int32_t voice, uint32_t address, uint32_t size) {
  if (address == 0 || size == 0) return true;  // no data: silence by its length of 0
  if (mixer_guest_range_ok(address, size)) return true;
  report_bad_range(what, voice, address, size);
  return false;
}

int32_t mixer_voice_create(const VoiceFormat *format) {
  if (!format) return 0;
  // Later code divides by the channel count and renders either one or two channels.
  if (format->channels != 1 && format->channels != 2) {
    SDL_Log("audio: voice of %d channels refused", format->channels);
    return 0;
  }
  mixer_lock();
  int32_t number = 0;
  // The lowest free record wins, so a released number can soon belong to another voice.
  for (int32_t i = 0; i < MIXER_VOICE_COUNT; i++)
    if (!g_mixer_voices[i].in_use) {
      number = i + 1;
      break;
    }
  if (number == 0) {
    mixer_unlock();
    SDL_Log("audio: out of voices");
    return 0;
  }
  MixerVoice *v = &g_mixer_voices[number - 1];
  // Zeroing leaves the voice stopped at position 0, with no packets, no callback and silent filter
  // histories.
  std::memset(v, 0, sizeof *v);
  v->in_use = 1;
  v->fmt = *format;
  // The renderer's fetch uses this field without an upper limit of its own, so the clamp keeps its
  // cache index in range. 0 stays and means 64.
  if (v->fmt.format == 2 && (v->fmt.block_samples < 0 || v->fmt.block_samples > MIXER_ADPCM_MAX_SAMPLES)) {
    int32_t fixed = v->fmt.block_samples < 0 ? 0 : MIXER_ADPCM_MAX_SAMPLES;
    SDL_Log("audio: ADPCM block of %d samples clamped to %d", v->fmt.block_samples, fixed ? fixed : 64);
    v->fmt.block_samples = fixed;
  }
  v->fmt.bin_count = v->fmt.bin_count < 0 ? 0 : (v->fmt.bin_count > MIXER_MAX_PAIRS ? MIXER_MAX_PAIRS : v->fmt.bin_count);
  v->data_valid = check_range("data", number, v->fmt.data_address, v->fmt.data_size);
  v->volume_gain = v->headroom_gain = 1.0f;
  v->pan_left = v->pan_right = 1.0f;
  v->direct_gain = v->room_gain = v->send_gain = 1.0f;
  // After the zeroing, block number 0 would look already decoded; this marks both caches empty.
  mixer_adpcm_forget(v);
  // Source frames per output frame: 24000 Hz gives 0.5. A rate of 0 or less gives 0, which holds
  // the position still.
  v->step = (double)(v->fmt.sample_rate > 0 ? v->fmt.sample_rate : 0) / 48000.0;
  mixer_voice_rebuild(v);
  mixer_unlock();
  return number;
}

// Runs body on the voice's record under the lock when the voice exists; else returns neutral.
template <typename R, typename F>
static R with_voice(int32_t voice, R neutral, F body) {
  // Lookup and body share one lock, so the voice cannot be released by another thread in between.
  mixer_lock();
  MixerVoice *v = mixer_voice_get(voice);
  R r = v ? body(v) : neutral;
  mixer_unlock();
  return r;
}

template <typename F>
static void with_voice(int32_t voice, F body) {
  with_voice(voice, 0, [&](MixerVoice *v) {
    body(v);
    return 0;
  });
}

void mixer_voice_release(int32_t voice) {
  // Queued packets are not completed and no callback runs; the contents stay until creation clears
  // the record.
  with_voice(voice, [](MixerVoice *v) { v->in_use = 0; });
}

// Does not rewind: playback goes on from the current position.
void mixer_voice_play(int32_t voice, bool looping) {
  with_voice(voice, [&](MixerVoice *v) {
    v->playing = 1;
    v->looping = looping;
    v->paused = 0;
  });
}

void mixer_voice_stop(int32_t voice) {
  // Clearing paused as well keeps a later unpause from restarting a stopped voice.
  with_voice(voice, [](MixerVoice *v) { v->playing = v->paused = 0; });
}

void mixer_voice_pause(int32_t voice, bool pause) {
  with_voice(voice, [&](MixerVoice *v) {
    // Only a playing voice can become paused, and only a paused one resumes, so repeated calls
    // change nothing.
    if (pause && v->playing) {
      v->playing = 0;
      v->paused = 1;
    } else if (!pause && v->paused) {
      v->playing = 1;
      v->paused = 0;
    }
  });
}

bool mixer_voice_status(int32_t voice, bool *looping) {
  return with_voice(voice, false, [&](MixerVoice *v) {
    if (looping) *looping = v->looping;
    return (bool)v->playing;
  });
}

uint32_t mixer_voice_position(int32_t voice) {
  return with_voice(voice, 0u, [](MixerVoice *v) {
    // Limits the value before the cast, since converting an out-of-range double to an integer is
    // undefined.
    double p = v->position < 0.0 ? 0.0 : (v->position > 4294967295.0 ? 4294967295.0 : v->position);
    return frames_to_bytes(v, (uint64_t)p);
  });
}

void mixer_voice_set_position(int32_t voice, uint32_t byte_offset) {
  // Rounds down to a whole frame or ADPCM block. An offset past the end is accepted; the buffer
  // renderer then wraps or stops.
  with_voice(voice, [&](MixerVoice *v) { v->position = (double)bytes_to_frames(v, byte_offset); });
}

void mixer_voice_set_buffer(int32_t voice, uint32_t address, uint32_t size) {
  with_voice(voice, [&](MixerVoice *v) {
    v->fmt.data_address = address;
    v->fmt.data_size = size;
    v->data_valid = check_range("buffer", voice, address, size);
    v->position = 0.0;
    // The caches know blocks only by number, so without this the new buffer could play the old
    // one's samples.
    mixer_adpcm_forget(v);
  });
}

void mixer_voice_set_loop_region(int32_t voice, uint32_t start_bytes, uint32_t length_bytes) {
  with_voice(voice, [&](MixerVoice *v) {
    v->loop_start = bytes_to_frames(v, start_bytes);
    // A length of 0 means up to the end of the data, which is also what an ADPCM length shorter
    // than one block rounds to.
    v->loop_length = bytes_to_frames(v, length_bytes);
  });
}

void mixer_voice_set_frequency(int32_t voice, uint32_t frequency) {
  with_voice(voice, [&](MixerVoice *v) {
    // Frequency 0 returns to the rate given at creation.
    double rate = frequency ? (double)frequency : (double)(v->fmt.sample_rate > 0 ? v->fmt.sample_rate : 0);
    v->step = rate / 48000.0;
  });
}

void mixer_voice_set_volume(int32_t voice, int32_t mb) {
  with_voice(voice, [&](MixerVoice *v) { v->volume_gain = mixer_millibels_to_gain(mb); });
}

void mixer_voice_set_headroom(int32_t voice, int32_t mb) {
  // Headroom is attenuation, so 600 becomes -600, about half amplitude. INT32_MIN has no positive
  // counterpart and is handled apart.
  int32_t neg = mb == INT32_MIN ? INT32_MAX : -mb;
  with_voice(voice, [&](MixerVoice *v) { v->headroom_gain = mixer_millibels_to_gain(neg); });
}

void mixer_voice_set_mixbins(int32_t voice, const MixerBinPair *pairs, int32_t count) {
  if (count < 0 || !pairs) count = 0;
  if (count > MIXER_MAX_PAIRS) count = MIXER_MAX_PAIRS;
  with_voice(voice, [&](MixerVoice *v) {
    if (count) std::memcpy(v->fmt.bins, pairs, (size_t)count * sizeof *pairs);
    v->fmt.bin_count = count;
    mixer_voice_rebuild(v);
  });
}

void mixer_voice_set_i3dl2_levels(int32_t voice, int32_t direct_mb, int32_t room_mb) {
  with_voice(voice, [&](MixerVoice *v) {
    // The direct level scales the speaker bins, the room level only the reverb send.
    v->direct_gain = mixer_millibels_to_gain(direct_mb);
    v->room_gain = mixer_millibels_to_gain(room_mb);
    mixer_voice_rebuild(v);
  });
}

void mixer_voice_set_send(int32_t voice, float gain) {
  with_voice(voice, [&](MixerVoice *v) {
    v->send_gain = mixer_sanitize_gain(gain);
    mixer_voice_rebuild(v);
  });
}

void mixer_voice_set_pan(int32_t voice, float left, float right) {
  with_voice(voice, [&](MixerVoice *v) {
    v->pan_left = mixer_sanitize_gain(left);
    v->pan_right = mixer_sanitize_gain(right);
    // An explicit pan ends any spatial mode; with surround_mode still set, the rebuild would take
    // speaker gains instead.
    v->itd_mode = v->hrtf_mode = v->surround_mode = 0;
    mixer_voice_rebuild(v);
  });
}

void mixer_voice_set_stereo_3d(int32_t voice, float gain, float lateral, float front) {
  with_voice(voice, [&](MixerVoice *v) { mixer_voice_stereo_3d(v, gain, lateral, front); });
}

void mixer_voice_set_hrtf(int32_t voice, float gain, const float taps[62], const float delays[2],
                          float front_weight, float back_weight) {
  if (!taps || !delays) return;
  with_voice(voice, [&](MixerVoice *v) { mixer_voice_hrtf(v, gain, taps, delays, front_weight, back_weight); });
}

void mixer_voice_set_surround_pan(int32_t voice, float gain, float lateral, float front) {
  with_voice(voice, [&](MixerVoice *v) { mixer_voice_surround_pan(v, gain, lateral, front); });
}

void mixer_voice_set_callback(int32_t voice, MixerPacketCallback callback, void *context) {
  with_voice(voice, [&](MixerVoice *v) {
    v->packet_callback = callback;
    v->packet_context = context;
  });
}

bool mixer_voice_submit(int32_t voice, uint32_t address, uint32_t size, uint32_t packet_context) {
  return with_voice(voice, false, [&](MixerVoice *v) {
    // A full ring refuses the packet and leaves the queue unchanged.
    if (v->packet_count >= MIXER_PACKET_RING) return false;
    MixerPacket &p = v->packets[(v->packet_head + v->packet_count) % MIXER_PACKET_RING];
    // A refused range is still queued, so it lasts its full length in silence and its callback
    // comes in order.
    p = {address, size, packet_context, (uint8_t)check_range("packet", voice, address, size)};
    v->stream_mode = 1;
    // Only the first packet of an empty queue is loaded here; mixer_voice_complete_packet loads
    // each following one as its predecessor retires.
    if (v->packet_count++ == 0) {
      v->position = 0.0;
      v->fmt.data_address = p.address;
      v->fmt.data_size = p.size;
      v->data_valid = p.valid;
      mixer_adpcm_forget(v);
    }
    return true;
  });
}

int32_t mixer_voice_queued(int32_t voice) {
  return with_voice(voice, 0, [](MixerVoice *v) { return v->packet_count; });
}

void mixer_voice_flush(int32_t voice) {
  with_voice(voice, [](MixerVoice *v) {
    // A callback may submit again while the lock is held; only the packets queued now retire.
    for (int32_t n = v->packet_count; n > 0 && v->packet_count > 0; n--) mixer_voice_complete_packet(v, true);
    // The offset belonged to a packet that is now gone.
    v->position = 0.0;
  });
}

uint32_t mixer_voice_block_bytes(int32_t voice) {
  // An unknown voice gives 1, so the result is never 0 and can serve as a divisor.
  return with_voice(voice, 1u, [](MixerVoice *v) {
    return v->fmt.format == 2 ? (uint32_t)v->fmt.channels * 36u : frame_bytes(v);
  });
}

bool mixer_voice_snapshot(int32_t voice, MixerVoice *out) {
  return with_voice(voice, false, [&](MixerVoice *v) {
    // Copies the whole record under the lock, so its fields agree with each other. A null out only
    // tests whether the voice exists.
    if (out) *out = *v;
    return true;
  });
}
