// Mixing and output: one block of all voices into the bins, fold-down, reverb, clamp; the SDL2
// device callback and the silent `kvr_audio` thread; the output switch; statistics, solo and
// the WAV dump.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "audio/audio_callbacks.h"
#include "audio/mixer_internal.h"
#include "host/clock.h"
#include "host/cpu.h"
#include "host/thread.h"

static const float kHalfRoot2 = 0.70710677f;

// The settings are read in place at each use, through the audio record.
static int32_t wanted_channels(void) { return *audio_callbacks()->audio_3d == 2 ? 6 : 2; }

// ---- mixer state ----
static bool s_started;
static std::atomic<HostMutex *> s_control;  // device and thread changes (main thread), never on the audio path
static SDL_AudioDeviceID s_device;
static bool s_audio_inited;
static SDL_atomic_t s_channels = {2};
static SDL_atomic_t s_paused;
static SDL_atomic_t s_quit;
static HostThread *s_silent;
static std::atomic<uint64_t> s_frames_mixed;

static float s_bins[MIXER_MAX_BLOCK * MIXER_BIN_STRIDE];
static float s_send[MIXER_MAX_BLOCK];
static float s_reverb[MIXER_MAX_BLOCK * 2];

static bool s_stats_on;
static float s_peak;
static uint64_t s_clipped, s_frames_since_report;
static int32_t s_solo = -1;
static SDL_RWops *s_dump;
static uint64_t s_frames_dumped;

int32_t mixer_output_channels(void) { return SDL_AtomicGet(&s_channels); }
void mixer_set_paused(bool paused) { SDL_AtomicSet(&s_paused, paused ? 1 : 0); }
bool mixer_paused(void) { return SDL_AtomicGet(&s_paused) != 0; }
bool mixer_has_device(void) { return s_device != 0; }
bool mixer_silent_running(void) { return s_silent != nullptr; }
void mixer_set_solo_size(int32_t size) { s_solo = size < 0 ? 0 : size; }
uint64_t mixer_frames_mixed(void) { return s_frames_mixed.load(std::memory_order_relaxed); }

void mixer_set_listener(const I3dl2Listener *listener) {
  mixer_lock();
  reverb_set_listener(listener);
  mixer_unlock();
}

// ---- statistics ----

MixerStats mixer_stats(void) { return {s_peak, s_clipped, s_frames_since_report}; }

void mixer_report_stats(void) {
  int32_t playing = 0, looping = 0;
  mixer_lock();
  for (const MixerVoice &v : g_mixer_voices)
    if (v.in_use && v.playing && !v.stream_mode) {
      playing++;
      looping += v.looping ? 1 : 0;
    }
  mixer_unlock();
  const double level = s_peak > 0.0f ? 20.0 * std::log10((double)s_peak) : -120.0;
  SDL_Log("audio: peak %.2f dBFS, %llu clipped frames in the last second, %d voices playing (%d looping)", level,
          (unsigned long long)s_clipped, playing, looping);
  if (SDL_getenv("KVR_AUDIO_VOICES")) {
    mixer_lock();
    for (int32_t i = 0; i < MIXER_VOICE_COUNT; i++) {
      const MixerVoice &v = g_mixer_voices[i];
      if (v.in_use && v.playing && !v.stream_mode)
        SDL_Log("audio:   voice %d data 0x%08x %u bytes%s", i + 1, v.fmt.data_address, v.fmt.data_size,
                v.looping ? " looping" : "");
    }
    mixer_unlock();
  }
  s_frames_since_report = 0;
  s_peak = 0.0f;
  s_clipped = 0;
}

// ---- WAV dump ----

static void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
static void put16(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

void mixer_write_wav_header(void) {
  if (!s_dump) return;
  const uint32_t channels = (uint32_t)mixer_output_channels();
  const uint32_t data = (uint32_t)(channels * 4u * s_frames_dumped);
  uint8_t h[44];
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, data + 36);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 3);
  put16(h + 22, channels);
  put32(h + 24, 48000);
  put32(h + 28, channels * 192000u);
  put16(h + 32, channels * 4u);
  put16(h + 34, 32);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, data);
  SDL_RWseek(s_dump, 0, RW_SEEK_SET);
  SDL_RWwrite(s_dump, h, 1, sizeof h);
  SDL_RWseek(s_dump, 0, RW_SEEK_END);
}

// ---- one block ----

void mixer_mix(float *out, int32_t frames, int32_t channels) {
  if (!out || frames < 1) return;
  if (frames > MIXER_MAX_BLOCK) frames = MIXER_MAX_BLOCK;
  if (channels != 2 && channels != 6) {
    if (channels > 0) std::memset(out, 0, (size_t)frames * (size_t)channels * sizeof *out);
    return;
  }
  if (s_solo < 0) {
    const char *solo = SDL_getenv("KVR_AUDIO_SOLO");
    s_solo = solo ? (int32_t)std::strtol(solo, nullptr, 10) : 0;
  }
  const size_t n = (size_t)frames * MIXER_BIN_STRIDE;

  mixer_lock();
  // The bins are shared by every mixing thread, so they are cleared under the lock.
  std::memset(s_bins, 0, n * sizeof *s_bins);
  const uint32_t solo = (uint32_t)s_solo;
  for (MixerVoice &v : g_mixer_voices) {
    if (!v.in_use || !v.playing || (solo != 0 && v.fmt.data_size != solo)) continue;
    if (v.stream_mode) mixer_mix_stream_voice(&v, s_bins, frames);
    else mixer_mix_buffer_voice(&v, s_bins, frames);
  }
  for (size_t i = 0; i < n; i++) s_bins[i] *= 0.5f;
  for (int32_t f = 0; f < frames; f++) s_send[f] = s_bins[f * MIXER_BIN_STRIDE + 6];
  std::memset(s_reverb, 0, (size_t)frames * 2 * sizeof *s_reverb);
  reverb_process(s_send, s_reverb, frames, MIXER_RATE);
  for (int32_t f = 0; f < frames; f++) {
    const float *b = s_bins + f * MIXER_BIN_STRIDE;
    const float rl = s_reverb[2 * f], rr = s_reverb[2 * f + 1];
    if (channels == 6) {
      float *o = out + 6 * f;
      for (int k = 0; k < 6; k++) o[k] = b[k];
      o[0] += kHalfRoot2 * rl;
      o[4] += kHalfRoot2 * rl;
      o[1] += kHalfRoot2 * rr;
      o[5] += kHalfRoot2 * rr;
    } else {
      float *o = out + 2 * f;
      o[0] = b[0] + kHalfRoot2 * b[2] + kHalfRoot2 * b[4];
      o[1] = b[1] + kHalfRoot2 * b[2] + kHalfRoot2 * b[5];
      o[0] += rl;
      o[1] += rr;
    }
  }
  mixer_unlock();

  const size_t samples = (size_t)frames * (size_t)channels;
  for (size_t i = 0; i < samples; i++) {
    float s = out[i];
    if (s_stats_on) {
      const float a = std::fabs(s);
      if (a > s_peak) s_peak = a;
      if (a > 1.0f) s_clipped++;
    }
    out[i] = s < -1.0f ? -1.0f : (s > 1.0f ? 1.0f : s);
  }
  s_frames_mixed.fetch_add((uint64_t)frames, std::memory_order_relaxed);
  if (s_dump) {
    SDL_RWwrite(s_dump, out, sizeof *out, samples);
    s_frames_dumped += (uint64_t)frames;
    if (s_frames_dumped % 48000 < (uint64_t)frames) mixer_write_wav_header();
  }
  if (s_stats_on) {
    s_frames_since_report += (uint64_t)frames;
    if (s_frames_since_report >= 48000) mixer_report_stats();
  }
}

// ---- device output ----

int32_t mixer_chunk_frames(int64_t wanted_bytes, int32_t channels) {
  int64_t frames = channels > 0 ? wanted_bytes / (4 * (int64_t)channels) : 1;
  return (int32_t)(frames < 1 ? 1 : (frames > (int64_t)MIXER_MAX_BLOCK ? (int64_t)MIXER_MAX_BLOCK : frames));
}

// Renders frames into block with the master volume applied (silence while paused).
static void render_output_block(float *block, int32_t frames, int32_t channels, float gain) {
  const size_t samples = (size_t)frames * (size_t)channels;
  if (mixer_paused()) {
    std::memset(block, 0, samples * sizeof *block);
    return;
  }
  mixer_mix(block, frames, channels);
  if (gain != 1.0f)
    for (size_t i = 0; i < samples; i++) block[i] *= gain;
}

void mixer_device_callback(void *userdata, uint8_t *stream, int len) {
  const int32_t channels = (int32_t)(intptr_t)userdata;
  host_flush_denormals();
  if (len <= 0) return;
  // A device opened for the other layout (during an output change) delivers silence.
  if (channels != mixer_output_channels()) {
    std::memset(stream, 0, (size_t)len);
    return;
  }
  int32_t volume = *audio_callbacks()->master_volume;
  volume = volume < 0 ? 0 : (volume > 100 ? 100 : volume);
  const float gain = ((float)volume / 100.0f) * ((float)volume / 100.0f);
  float block[MIXER_MAX_BLOCK * 6];
  int64_t remaining = len;
  while (remaining > 0) {
    const int32_t frames = mixer_chunk_frames(remaining, channels);
    render_output_block(block, frames, channels, gain);
    const int64_t bytes = (int64_t)frames * channels * 4;
    const int64_t take = bytes < remaining ? bytes : remaining;  // a partial last frame is cut
    std::memcpy(stream, block, (size_t)take);
    stream += take;
    remaining -= take;
  }
}

bool mixer_open_output(void) {
  const int32_t channels = mixer_output_channels();
  SDL_AudioSpec want{}, have{};
  want.freq = MIXER_RATE;
  want.format = AUDIO_F32SYS;
  want.channels = (Uint8)channels;
  want.samples = 512;
  want.callback = mixer_device_callback;
  want.userdata = (void *)(intptr_t)channels;
  SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (id == 0) return false;
  s_device = id;
  SDL_PauseAudioDevice(id, 0);
  SDL_Log("audio: %s, 48 kHz %s", SDL_GetCurrentAudioDriver(), channels == 6 ? "5.1" : "stereo");
  return true;
}

// Closes the device. Closing waits for a running callback, which takes the mixer lock, so the
// caller must not hold it.
static void close_output(void) {
  if (!s_device) return;
  SDL_CloseAudioDevice(s_device);
  s_device = 0;
}

// ---- silent real-time mixing ----

static int silent_main(void *) {
  host_flush_denormals();
  const uint64_t start = host_clock_ns();
  uint64_t done = 0;
  float block[MIXER_MAX_BLOCK * 6];
  while (!SDL_AtomicGet(&s_quit)) {
    const uint64_t elapsed = host_clock_ns() - start;
    const uint64_t due = elapsed / 1000000000ull * 48000ull + elapsed % 1000000000ull * 48000ull / 1000000000ull;
    while (done + MIXER_MAX_BLOCK <= due && !SDL_AtomicGet(&s_quit)) {
      if (!mixer_paused()) mixer_mix(block, MIXER_MAX_BLOCK, mixer_output_channels());
      done += MIXER_MAX_BLOCK;
    }
    SDL_Delay(2);
  }
  return 0;
}

static void start_silent(void) {
  if (s_silent) return;
  SDL_AtomicSet(&s_quit, 0);
  s_silent = host_thread_create("kvr_audio", silent_main, nullptr);
  if (!s_silent) SDL_Log("audio: could not start the silent mixer (%s)", SDL_GetError());
}

static void stop_silent(void) {
  if (!s_silent) return;
  SDL_AtomicSet(&s_quit, 1);
  host_thread_join(s_silent);
  s_silent = nullptr;
}

static void control_lock(void) { host_mutex_lock(host_mutex_once(&s_control)); }
static void control_unlock(void) { host_mutex_unlock(s_control.load(std::memory_order_acquire)); }

// ---- start, switch, stop ----

bool mixer_init(void) {
  const char *dump = SDL_getenv("KVR_AUDIO_DUMP");
  const char *stats = SDL_getenv("KVR_AUDIO_STATS");
  control_lock();
  if (s_started) {
    control_unlock();
    return true;
  }
  s_started = true;
  mixer_lock();
  mixer_unlock();  // makes the lock
  s_stats_on = stats && stats[0] && stats[0] != '0';
  SDL_AtomicSet(&s_channels, wanted_channels());
  if (dump && dump[0]) {
    s_frames_dumped = 0;
    s_dump = SDL_RWFromFile(dump, "wb");
    if (s_dump) mixer_write_wav_header();
  }
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
    s_audio_inited = true;
    mixer_open_output();
  }
  if (!s_device) {
    SDL_Log("audio: no output device (%s); mixing silently in real time", SDL_GetError());
    start_silent();
  }
  control_unlock();
  return true;
}

void mixer_apply_output_setting(void) {
  const int32_t want = wanted_channels();
  if (want == mixer_output_channels()) return;
  control_lock();
  mixer_lock();
  SDL_AtomicSet(&s_channels, want);
  mixer_unlock();
  if (s_device) {
    close_output();
    if (!mixer_open_output()) {
      // Without a device or the silent thread stream packets would never complete.
      SDL_Log("audio: no output after the change (%s)", SDL_GetError());
      start_silent();
    }
  }
  control_unlock();
}

void mixer_shutdown(void) {
  control_lock();
  close_output();
  stop_silent();
  if (s_dump) {
    mixer_write_wav_header();
    SDL_RWclose(s_dump);
    s_dump = nullptr;
  }
  if (s_audio_inited) {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    s_audio_inited = false;
  }
  s_started = false;
  control_unlock();
}
