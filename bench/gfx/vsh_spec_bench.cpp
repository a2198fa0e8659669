// The shader specialiser's cost per shader: generating and compiling with glslang (a cold start)
// against reading the same shader back from the disk cache with its validation, measured in the
// same run, for a vertex program, its compute form and a fragment setup (support/own_shader_set.h);
// of the disk cache's time, the part that reads and frames the file without the validator.
#include <benchmark/benchmark.h>

#include <SDL2/SDL.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "gfx/gfx_callbacks.h"
#include "gfx/vsh_spec/vsh_spec.h"
#include "support/own_shader_set.h"

namespace {

std::string folder;
GfxSettingValues values;
GfxCallbacks callbacks;

void use_folder(void) {
  static bool done = [] {
    SDL_LogSetOutputFunction([](void *, int, SDL_LogPriority, const char *) {}, nullptr);
    folder = (std::filesystem::temp_directory_path() / ("kvr-specialiser-bench-" + std::to_string(getpid()))).string() + "/";
    std::filesystem::create_directories(folder);
    atexit([] { std::filesystem::remove_all(folder); });
    callbacks = gfx_callbacks_for(&values);
    callbacks.data_folder = [] { return folder.c_str(); };
    gfx_set_callbacks(&callbacks);
    return true;
  }();
  (void)done;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Kind 0 vertex, 1 fragment, 2 compute.
void BM_SpecialiseColdAgainstFromTheDiskCache(benchmark::State &state) {
  use_folder();
  int32_t kind = (int32_t)state.range(0);
  std::vector<VshGpuInstruction> words = own_shader_program();
  FragmentSetup setup = own_shader_setup();
  if (words.empty()) return state.SkipWithError("no program");
  uint64_t key = kind == 1 ? vsh_spec_fragment_key(setup) : vsh_spec_program_key(words.data(), (uint32_t)words.size());
  if (kind == 2) key = vsh_spec_compute_key(key);
  double cold_s = 0, cached_s = 0, read_s = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    VshSpecText text;
    bool ok = kind == 1 ? vsh_spec_fragment_glsl(setup, &text)
                        : vsh_spec_generate_glsl(words.data(), (uint32_t)words.size(), kind == 2, &text);
    uint32_t *spirv = nullptr;
    ok = ok && vsh_spec_compile(text.text, kind, key, &spirv, &bytes);
    vsh_spec_text_free(&text);
    if (ok) vsh_spec_spv_write(key, spirv, bytes);
    cold_s += seconds_since(t);
    SDL_free(spirv);
    if (!ok) return state.SkipWithError("compile failed");
    t = std::chrono::steady_clock::now();
    void *cached = nullptr;
    uint64_t size = 0;
    ok = vsh_spec_spv_load(key, &cached, &size);
    cached_s += seconds_since(t);
    SDL_free(cached);
    if (!ok) return state.SkipWithError("not read back");
    t = std::chrono::steady_clock::now();
    ok = vsh_spec_spv_read(key, &cached, &size);  // the file's framing only, without the validator
    read_s += seconds_since(t);
    SDL_free(cached);
    if (!ok) return state.SkipWithError("not read back");
  }
  double n = (double)state.iterations();
  state.counters["cold_ms"] = cold_s * 1e3 / n;
  state.counters["disk_cache_ms"] = cached_s * 1e3 / n;
  state.counters["of_it_read_ms"] = read_s * 1e3 / n;  // the rest is SPIRV-Tools' validation
  state.counters["spirv_bytes"] = (double)bytes;
  state.counters["ratio"] = cold_s / cached_s;  // how many times faster the disk cache is
}

BENCHMARK(BM_SpecialiseColdAgainstFromTheDiskCache)
    ->ArgName("kind")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
