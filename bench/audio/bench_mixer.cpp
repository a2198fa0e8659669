// Mixer speed against real time: each iteration mixes one 256-frame block (5.33 ms of audio)
// through mixer_mix on one core. "rtf" is audio time mixed per second of wall time (1 = just
// real time), "per_voice_frame" the time per voice and output frame, "worst_block_us" the
// longest block, which is the longest hold of the mixer lock.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "audio/mixer_internal.h"
#include "host/clock.h"
#include "host/cpu.h"

namespace {

constexpr uint32_t kGuestBytes = 16u << 20;
std::vector<uint8_t> g_guest(kGuestBytes);
bool range_ok(uint32_t address, uint32_t length) { return (uint64_t)address + length <= kGuestBytes; }

enum Kind { PCM16, STEREO22, ADPCM44, ITD, HRTF, PAN51 };
const char *kKindNames[] = {"pcm16_mono", "stereo_22k", "adpcm_44k", "itd", "hrtf", "pan_5_1"};

void setup_guest() {
  static bool done;
  if (done) return;
  done = true;
  std::mt19937 rng(1);
  for (uint8_t &b : g_guest) b = (uint8_t)rng();
  MixerGuestMemory mem{g_guest.data(), range_ok};
  mixer_set_guest_memory(&mem);
  host_flush_denormals();
}

void set_reverb(bool on) {
  reverb_reset();
  if (!on) return;
  I3dl2Listener p{};
  p.room = -1000;
  p.room_hf = -100;
  p.decay_time = 1.49f;
  p.decay_hf_ratio = 0.83f;
  p.reflections = -2602;
  p.reflections_delay = 0.007f;
  p.reverb = 200;
  p.reverb_delay = 0.011f;
  p.diffusion = 100.0f;
  p.density = 100.0f;
  p.hf_reference = 5000.0f;
  mixer_set_listener(&p);
}

// Creates n playing voices of one kind, each on its own 16 KB stretch of guest memory.
std::vector<int32_t> make_voices(Kind kind, int n) {
  std::vector<int32_t> voices;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int i = 0; i < n; i++) {
    VoiceFormat f{};
    f.format = kind == ADPCM44 ? 2 : 1;
    f.channels = kind == STEREO22 ? 2 : 1;
    f.sample_rate = kind == STEREO22 ? 22050 : (kind == ADPCM44 ? 44100 : 48000);
    f.block_samples = 64;
    f.data_address = 0x10000u + (uint32_t)i * 0x4000u;
    f.data_size = kind == ADPCM44 ? 36u * 400u : 0x4000u;
    f.bin_count = 3;
    f.bins[0] = {0, 0};
    f.bins[1] = {1, 0};
    f.bins[2] = {10, -600};
    f.is_3d = kind == ITD || kind == HRTF || kind == PAN51;
    int32_t v = mixer_voice_create(&f);
    mixer_voice_set_volume(v, -1200);
    if (kind == ITD) mixer_voice_set_stereo_3d(v, 0.8f, u(rng), u(rng));
    if (kind == PAN51) mixer_voice_set_surround_pan(v, 0.8f, u(rng), u(rng));
    if (kind == HRTF) {
      float taps[62], delays[2] = {std::fabs(u(rng)) * 30.0f, std::fabs(u(rng)) * 30.0f};
      for (float &t : taps) t = u(rng) * 0.1f;
      mixer_voice_set_hrtf(v, 0.8f, taps, delays, 0.8f, 0.6f);
    }
    mixer_voice_set_position(v, (uint32_t)i * 36u * 3u);
    mixer_voice_play(v, true);
    voices.push_back(v);
  }
  return voices;
}

void bench_mix(benchmark::State &state) {
  setup_guest();
  const Kind kind = (Kind)state.range(0);
  const int n = (int)state.range(1);
  const int channels = (int)state.range(2);
  const bool reverb = state.range(3) != 0;
  set_reverb(reverb);
  std::vector<int32_t> voices = make_voices(kind, n);
  float out[256 * 6];
  uint64_t worst = 0;
  for (auto _ : state) {
    const uint64_t t0 = host_clock_ns();
    mixer_mix(out, 256, channels);
    const uint64_t dt = host_clock_ns() - t0;
    worst = dt > worst ? dt : worst;
    benchmark::DoNotOptimize(out[0]);
  }
  for (int32_t v : voices) mixer_voice_release(v);
  const double blocks = (double)state.iterations();
  state.counters["rtf"] = benchmark::Counter(blocks * 256.0 / 48000.0, benchmark::Counter::kIsRate);
  state.counters["per_voice_frame"] =
      benchmark::Counter(blocks * 256.0 * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["worst_block_us"] = (double)worst / 1000.0;
  state.SetLabel(std::string(kKindNames[kind]) + (reverb ? " +reverb" : ""));
}

void args(benchmark::internal::Benchmark *b) {
  b->ArgNames({"kind", "voices", "ch", "reverb"});
  for (int kind = PCM16; kind <= PAN51; kind++)
    for (int n : {32, 64, 128, 256, 512})
      for (int ch : {2, 6}) {
        if (kind != PCM16 && (n == 64 || n == 256)) continue;  // plain voices get the finer steps
        for (int rv : {0, 1}) {
          if (ch == 6 && rv == 0 && n != 512) continue;  // keep the run short: 6-channel mostly with reverb
          b->Args({kind, n, ch, rv});
        }
      }
  b->MinTime(0.2)->UseRealTime();
}

// The reverb alone on a steady signal, per sample.
void bench_reverb(benchmark::State &state) {
  setup_guest();
  set_reverb(true);
  std::vector<float> send(256), out(512);
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(-0.1f, 0.1f);
  for (float &s : send) s = u(rng);
  for (auto _ : state) {
    reverb_process(send.data(), out.data(), 256, 48000);
    benchmark::DoNotOptimize(out[0]);
  }
  state.counters["per_sample"] =
      benchmark::Counter((double)state.iterations() * 256.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One SDL2 device callback of a 512-frame stereo buffer (10.67 ms of audio) with 128 plain
// voices and the reverb; "headroom" is the buffer's duration over the callback's time.
void bench_device_callback(benchmark::State &state) {
  setup_guest();
  set_reverb(true);
  std::vector<int32_t> voices = make_voices(PCM16, (int)state.range(0));
  float buffer[512 * 2];
  for (auto _ : state) {
    mixer_device_callback((void *)(intptr_t)mixer_output_channels(), (uint8_t *)buffer, sizeof buffer);
    benchmark::DoNotOptimize(buffer[0]);
  }
  for (int32_t v : voices) mixer_voice_release(v);
  state.counters["headroom"] = benchmark::Counter((double)state.iterations() * 512.0 / 48000.0, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(bench_mix)->Apply(args);
BENCHMARK(bench_device_callback)->Arg(128)->Arg(512)->MinTime(0.2)->UseRealTime();
BENCHMARK(bench_reverb)->MinTime(0.2);
