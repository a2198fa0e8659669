// Pipelines on lavapipe, a set of 48 interpreter keys (blend, depth, stencil and topology variants):
// - made on the background builders (queued, then collected) against made one after another on
//   the main thread, in turn in the same run: pipelines per second of each and their ratio;
// - brought up from the disk caches at start (pipelines.bin replayed with the driver cache that a
//   first run saved) against the same replay with an empty driver cache. Lavapipe's driver cache
//   holds little more than its header, so the driver cache's own gain is not shown here.
#include <benchmark/benchmark.h>

#include <SDL2/SDL.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "gfx/draw_records.h"
#include "gfx/gfx_callbacks.h"
#include "gfx/pipeline_queue.h"
#include "gfx/pipelines.h"
#include "gfx/renderer.h"

namespace {

const uint32_t kKeys = 48;

std::string folder;
GfxSettingValues values;
GfxCallbacks callbacks;

bool started(void) {
  static bool ok = [] {
    setenv("KVR_SYNC_PIPELINES", "1", 1);  // no switch to background mode on a slow pipeline
    setenv("KVR_FS_WAIT", "0", 1);
    SDL_LogSetOutputFunction([](void *, int, SDL_LogPriority, const char *) {}, nullptr);
    std::string name = "kvr-pipeline-bench-" + std::to_string(getpid());
    folder = (std::filesystem::temp_directory_path() / name).string() + "/";
    std::filesystem::create_directories(folder);
    atexit([] { std::filesystem::remove_all(folder); });
    callbacks = gfx_callbacks_for(&values);
    callbacks.data_folder = [] { return folder.c_str(); };
    gfx_set_callbacks(&callbacks);
    GpuDeviceDesc desc;
    GpuDevice *dev = gpu_create_device(desc);
    if (!dev) return false;
    gfx_renderer_use_device_for_test(dev);
    gfx_choose_depth();
    if (!gfx_make_builtin_shaders()) return false;
    gfx_vkcache_load();
    return gfx_vkcache_loaded();
  }();
  return ok;
}

std::vector<PipelineKey> key_set(void) {
  std::vector<PipelineKey> keys;
  for (uint32_t i = 0; i < kKeys; i++) {
    DrawState s{};
    s.topology = (uint8_t)(i % 4);
    s.blend_enable = (i / 4) % 2;
    s.src_blend = 0x302, s.dst_blend = 0x303;
    s.depth_test = (i / 8) % 2, s.depth_write = 1;
    s.depth_func = (uint16_t)(0x201 + (i / 16) % 3);
    s.colour_write_mask = 0xFFFFFFFF;
    s.stencil_func = 0x207;
    s.stencil_fail = s.stencil_depth_fail = s.stencil_pass = 0x1E00;
    s.stencil_read_mask = s.stencil_write_mask = 0xFF;
    keys.push_back(gfx_pipeline_key(s, false, 0, false));
  }
  return keys;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double make_on_main_thread(const std::vector<PipelineKey> &keys) {
  gfx_pipelines_drop_all();
  auto t = std::chrono::steady_clock::now();
  for (const PipelineKey &k : keys) benchmark::DoNotOptimize(gfx_get_pipeline(k));
  return seconds_since(t);
}

double make_in_background(const std::vector<PipelineKey> &keys) {
  gfx_pipelines_drop_all();
  auto t = std::chrono::steady_clock::now();
  for (const PipelineKey &k : keys) gfx_queue_pipeline(k, nullptr, nullptr, true);
  while (gfx_pipeline_count() < keys.size()) {
    gfx_collect_pipelines();
    std::this_thread::yield();
  }
  return seconds_since(t);
}

void BM_PipelinesBackgroundAgainstMainThread(benchmark::State &state) {
  if (!started()) return state.SkipWithError("no GPU device");
  std::vector<PipelineKey> keys = key_set();
  double main_s = 0, background_s = 0;
  for (auto _ : state) {
    main_s += make_on_main_thread(keys);
    background_s += make_in_background(keys);
  }
  double made = (double)state.iterations() * kKeys;
  state.counters["main_thread_per_s"] = made / main_s;
  state.counters["background_per_s"] = made / background_s;
  state.counters["builders"] = gfx_pipeline_builders_started();
  state.counters["ratio"] = main_s / background_s;  // above 1: the builders make them faster
}

// A first run's files: the keys and the driver cache, saved as the saver would.
void first_run(const std::vector<PipelineKey> &keys) {
  static bool done = false;
  if (done) return;
  done = true;
  std::filesystem::remove(folder + "pipelines.bin");
  gfx_pipelines_drop_all();
  for (const PipelineKey &k : keys) gfx_get_pipeline(k);
  gfx_vkcache_save();
}

void BM_BringUpFromTheDiskCachesAgainstAnEmptyDriverCache(benchmark::State &state) {
  if (!started()) return state.SkipWithError("no GPU device");
  std::vector<PipelineKey> keys = key_set();
  first_run(keys);
  size_t size = 0;
  void *blob = SDL_LoadFile((folder + "pipelines.vkcache").c_str(), &size);
  double cached_s = 0, empty_s = 0;
  for (auto _ : state) {
    gfx_pipelines_drop_all();
    gpu_vk_set_cache_data(gfx_r.device, blob, size);
    auto t = std::chrono::steady_clock::now();
    gfx_load_pipelines_bin();
    cached_s += seconds_since(t);
    gfx_pipelines_drop_all();
    gpu_vk_set_cache_data(gfx_r.device, nullptr, 0);
    t = std::chrono::steady_clock::now();
    gfx_load_pipelines_bin();
    empty_s += seconds_since(t);
  }
  SDL_free(blob);
  double n = (double)state.iterations();
  state.counters["cached_ms"] = cached_s * 1e3 / n;
  state.counters["empty_driver_cache_ms"] = empty_s * 1e3 / n;
  state.counters["driver_cache_bytes"] = (double)size;
  state.counters["ratio"] = empty_s / cached_s;  // about 1 on lavapipe
}

BENCHMARK(BM_PipelinesBackgroundAgainstMainThread)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BringUpFromTheDiskCachesAgainstAnEmptyDriverCache)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

