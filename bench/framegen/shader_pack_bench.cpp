// The shader pack's load of the stand-in Lossless.dll (48 DXBC resources): cold, translating every
// resource and writing the cache, against the same load taken from the cache file it wrote.
// "x_cold" on the cached load is how many times faster than the cold load it is.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "framegen/shader_pack.h"
#include "support/standin_pack.h"

namespace {

struct Files {
  std::filesystem::path folder, dll, cache;
  Files() {
    folder = std::filesystem::temp_directory_path() / ("kvr-bench-framegen-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    dll = folder / "Lossless.dll";
    cache = folder / "lossless_scaling" / "shaders.bin";
    dxbc::Bytes bytes = standin::dll();
    std::ofstream(dll, std::ios::binary).write((const char *)bytes.data(), (std::streamsize)bytes.size());
  }
  ~Files() { std::filesystem::remove_all(folder); }
};

Files &files() {
  static Files f;
  return f;
}

double cold_seconds;

void BM_LoadCold(benchmark::State &state) {
  Files &f = files();
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(f.cache);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    ShaderMap map;
    std::string error;
    if (!shader_pack_load(f.dll.string(), f.cache.string(), map, error)) state.SkipWithError(error.c_str());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(map);
  }
  cold_seconds = seconds / (double)state.iterations();
}
BENCHMARK(BM_LoadCold)->Unit(benchmark::kMillisecond);

void BM_LoadCached(benchmark::State &state) {
  Files &f = files();
  ShaderMap first;
  std::string error;
  if (!shader_pack_load(f.dll.string(), f.cache.string(), first, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  uint64_t translations = shader_pack_translation_count();
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    ShaderMap map;
    if (!shader_pack_load(f.dll.string(), f.cache.string(), map, error)) state.SkipWithError(error.c_str());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(map);
  }
  if (shader_pack_translation_count() != translations) state.SkipWithError("the cached load translated");
  if (cold_seconds > 0) state.counters["x_cold"] = cold_seconds / (seconds / (double)state.iterations());
}
BENCHMARK(BM_LoadCached)->Unit(benchmark::kMillisecond);

}  // namespace
