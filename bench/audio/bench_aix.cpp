// Decoding a movie soundtrack: a 60-second AIX file of three stereo streams at 48 kHz (made by the
// test encoder) loaded and decoded whole by aix_load, against loading the same file's bytes with
// the same whole-file load and summing them. Each iteration runs both in turn; "rtf" is seconds of
// sound decoded per second of decoding, "decode/load" how many times the plain load's time the
// decoding takes.
#include <benchmark/benchmark.h>
#include <SDL2/SDL.h>

#include <string>
#include <vector>

#include "aix_writer.h"
#include "audio/aix.h"
#include "host/clock.h"
#include "host/fs.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t kSeconds = 60, kRate = 48000;

const std::string &soundtrack_path() {
  static TempDir dir;
  static std::string path = [] {
    std::vector<AixBytes> streams;
    for (int s = 0; s < 3; s++)
      streams.push_back(adx_writer_encode(
          aix_writer_tones({220.0 + 110 * s, 330.0 + 110 * s}, kRate, kSeconds * kRate, 12000), 2, AdxWriterHeader{},
          nullptr));
    AixBytes file = aix_writer_file(streams);
    std::string p = dir / "x1.aix";
    host_save_file(p.c_str(), file.data(), file.size());
    return p;
  }();
  return path;
}

void BM_AixDecodeAgainstLoad(benchmark::State &state) {
  const std::string &path = soundtrack_path();
  double decode_ns = 0, load_ns = 0;
  for (auto _ : state) {
    uint64_t start = host_clock_ns();
    AixSoundtrack track;
    if (!aix_load(path.c_str(), &track)) return state.SkipWithError("the soundtrack did not load");
    benchmark::DoNotOptimize(track.stream_samples[2][track.stream_frames[2]]);
    aix_free(&track);
    uint64_t middle = host_clock_ns();
    state.PauseTiming();
    size_t size = 0;
    uint8_t *bytes = (uint8_t *)host_load_file(path.c_str(), &size);
    uint64_t sum = 0;
    for (size_t i = 0; i < size; i++) sum += bytes[i];
    benchmark::DoNotOptimize(sum);
    SDL_free(bytes);
    load_ns += (double)(host_clock_ns() - middle);
    state.ResumeTiming();
    decode_ns += (double)(middle - start);
  }
  const double n = (double)state.iterations();
  state.counters["rtf"] = kSeconds * n / (decode_ns / 1e9);
  state.counters["decode_ms"] = decode_ns / n / 1e6;
  state.counters["load_ms"] = load_ns / n / 1e6;
  state.counters["decode/load"] = decode_ns / load_ns;
}
BENCHMARK(BM_AixDecodeAgainstLoad)->Unit(benchmark::kMillisecond);

}  // namespace
