// Pipelines on lavapipe:
// - a set of 48 interpreter keys (blend, depth, stencil and topology variants) made on the
//   background builders (queued, then collected) against made one after another on the main
//   thread, in turn in the same run: pipelines per second of each and their ratio;
// - bringing up a pipeline set of the kinds a run saves with shader specialisation on (own vertex
//   shaders of programs, own fragment shaders of fragment setups, both, and interpreter keys) from
//   the disk caches at start (pipelines.bin replayed with the specialised SPIR-V read from
//   shaders/ and the driver cache loaded) against making the same set cold, as a first run's
//   frames do (glslang compiles into an empty shaders/, an empty driver cache), in turn in the
//   same run. Lavapipe's driver cache holds little more than its header, so the driver cache's
//   own gain is not shown here: the ratio is that of the shader disk cache.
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
#include "gfx/gfx_internal.h"
#include "gfx/pipeline_queue.h"
#include "gfx/pipelines.h"
#include "gfx/renderer.h"
#include "gfx/shader_tables.h"
#include "gfx/vout.h"
#include "gfx/vsh_ready.h"
#include "gfx/vsh_spec/vsh_spec.h"
#include "host/fs.h"
#include "support/own_shader_set.h"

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

DrawState state_of(uint32_t i) {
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
  return s;
}

std::vector<PipelineKey> key_set(void) {
  std::vector<PipelineKey> keys;
  for (uint32_t i = 0; i < kKeys; i++) keys.push_back(gfx_pipeline_key(state_of(i), false, 0, false));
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

// ---- bringing up a set with own shaders ----
const uint32_t kPrograms = 8, kSetups = 8;

// The programs one after another in a program-word store, the fragment setups, and the pipeline
// keys a run makes of them: interpreter keys, own vertex shaders (vertex path 1 with the program
// key), own fragment shaders (CPU vertices with the fragment key) and both.
struct OwnSet {
  std::vector<VshGpuInstruction> store;
  uint32_t instructions = 0;  // of each program
  uint64_t program_keys[kPrograms];
  FragmentSetup setups[kSetups];
  uint64_t setup_keys[kSetups];
  struct Entry {
    PipelineKey key;
    int program, setup;  // -1: the interpreter
  };
  std::vector<Entry> entries;
  uint32_t own = 0;

  int32_t start(uint32_t program) const { return (int32_t)(program * instructions * 2); }  // 16-byte units
};

bool own_set(OwnSet *set) {
  for (uint32_t i = 0; i < kPrograms; i++) {
    std::vector<VshGpuInstruction> words = own_shader_program(i);
    if (words.empty() || (set->instructions && words.size() != set->instructions)) return false;
    set->instructions = (uint32_t)words.size();
    set->program_keys[i] = vsh_spec_program_key(words.data(), set->instructions);
    set->store.insert(set->store.end(), words.begin(), words.end());
  }
  for (uint32_t i = 0; i < kSetups; i++) {
    set->setups[i] = own_shader_setup(i);
    set->setup_keys[i] = vsh_spec_fragment_key(set->setups[i]);
  }
  auto add = [set](uint32_t state, uint8_t path, int program, int setup) {
    PipelineKey k = gfx_pipeline_key(state_of(state), false, path, false);
    if (program >= 0) k.program_key = set->program_keys[program];
    if (setup >= 0) k.fragment_key = set->setup_keys[setup];
    set->entries.push_back({k, program, setup});
    set->own += program >= 0 || setup >= 0;
  };
  for (uint32_t i = 0; i < 8; i++) add(16 + i, 0, -1, -1);
  for (int i = 0; i < (int)kPrograms; i++) add(0, 1, i, -1), add(1, 1, i, -1);
  for (int i = 0; i < (int)kSetups; i++) add(2, 0, -1, i), add(5, 0, -1, i);
  for (int i = 0; i < (int)kPrograms; i++) add(8, 1, i, i % kSetups);
  return true;
}

// The renderer's state of a new process on the same device and data folder: no pipelines, no
// shaders in the tables, nothing in the specialiser's memory, the driver cache not loaded.
void as_a_new_process(void) {
  gfx_pipelines_drop_all();
  gfx_shader_tables_reset_for_test();
  gfx_vout_release();  // it may hold the specialiser's SPIR-V
  vsh_spec_forget_for_test();
  gfx_pipeline_caches_reset_for_test();
  gfx_stats_reset_for_test();
}

uint32_t shader_files(bool remove) {
  uint32_t n = 0;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(folder + "shaders", ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("vsh-", 0) || name.size() < 8 || name.compare(name.size() - 4, 4, ".spv")) continue;
    n++;
    if (remove) std::filesystem::remove(e.path(), ec);
  }
  return n;
}

uint64_t file_size(const std::string &path) {
  std::error_code ec;
  uint64_t n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// A frame's end: stops at a failed pipeline of the set or past the deadline; else 1 ms (a frame
// here) passes and the builders' pipelines are collected.
bool end_of_frame(const OwnSet &set, std::chrono::steady_clock::time_point deadline, std::string *why) {
  for (const OwnSet::Entry &e : set.entries)
    if (gfx_pipeline_is_failed(e.key)) return *why = "a pipeline of the set failed", false;
  if (std::chrono::steady_clock::now() > deadline) return *why = "the set was not made in 5 minutes", false;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  gfx_collect_pipelines();
  return true;
}

// A first run's frames meeting the set: every frame asks for each program's and setup's own
// shader until the specialiser has made it (the first frame also makes the interpreter pipelines
// its draws need), queues each own key for the builders once its shaders exist, and collects.
// *shaders_s: the time until the last own shader was had.
bool make_cold(const OwnSet &set, double *shaders_s, std::string *why) {
  auto begin = std::chrono::steady_clock::now(), deadline = begin + std::chrono::minutes(5);
  uint32_t shaders = 0;
  auto had_one = [&] {
    if (++shaders == kPrograms + kSetups) *shaders_s = seconds_since(begin);
  };
  const uint32_t *words = (const uint32_t *)set.store.data();
  uint32_t word_count = (uint32_t)set.store.size() * 8;
  GpuShader *vertex[kPrograms] = {}, *fragment[kSetups] = {};
  std::vector<uint8_t> queued(set.entries.size(), 0);
  for (bool first = true; gfx_pipeline_count() < set.entries.size(); first = false) {
    for (uint32_t i = 0; i < kPrograms; i++) {
      if (vertex[i]) continue;
      uint64_t key = gfx_program_key(words, word_count, set.start(i), set.instructions);
      if (key && key != set.program_keys[i]) return *why = "another program key", false;
      if (key && (vertex[i] = gfx_program_shader(key))) had_one();
      if (gfx_program_state(set.start(i), set.instructions) == -1) return *why = "a program failed", false;
    }
    for (uint32_t i = 0; i < kSetups; i++) {
      if (fragment[i]) continue;
      fragment[i] = gfx_fragment_setup_shader(set.setup_keys[i], &set.setups[i]);
      if (fragment[i]) had_one();
      if (!fragment[i] && gfx_fragment_setup_state(set.setup_keys[i]) == -1) return *why = "a setup failed", false;
    }
    for (size_t e = 0; e < set.entries.size(); e++) {
      const OwnSet::Entry &entry = set.entries[e];
      if (queued[e]) continue;
      GpuShader *vs = entry.program >= 0 ? vertex[entry.program] : nullptr;
      GpuShader *fs = entry.setup >= 0 ? fragment[entry.setup] : nullptr;
      if (entry.program < 0 && entry.setup < 0) {
        if (first && !gfx_get_pipeline(entry.key)) return *why = "an interpreter pipeline failed", false;
        queued[e] = first;
      } else if ((entry.program < 0 || vs) && (entry.setup < 0 || fs)) {
        gfx_queue_pipeline(entry.key, vs, fs, true);
        queued[e] = 1;
      }
    }
    if (!end_of_frame(set, deadline, why)) return false;
  }
  return true;
}

// A later run's start: the driver cache loaded, pipelines.bin replayed (the interpreter keys made
// at once, the own keys queued with the shaders read from shaders/), then collected. *replay_s:
// the part before the first frame (the load and the replay).
bool bring_up_cached(const OwnSet &set, double *replay_s, std::string *why) {
  auto begin = std::chrono::steady_clock::now();
  gfx_vkcache_load();
  gfx_load_pipelines_bin();
  *replay_s = seconds_since(begin);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (gfx_pipeline_count() < set.entries.size())
    if (!end_of_frame(set, deadline, why)) return false;
  return true;
}

// The own shaders of the set as the replay takes them: from the shaders/ files (read, validated,
// made into shaders) through the shader tables; false when one is not there.
bool shaders_from_disk(const OwnSet &set) {
  for (uint32_t i = 0; i < kPrograms; i++)
    if (!gfx_program_shader(set.program_keys[i])) return false;
  for (uint32_t i = 0; i < kSetups; i++)
    if (!gfx_fragment_setup_shader(set.setup_keys[i], nullptr)) return false;
  return true;
}

void BM_BringUpFromTheDiskCachesAgainstCold(benchmark::State &state) {
  if (!started()) return state.SkipWithError("no GPU device");
  OwnSet set;
  if (!own_set(&set)) return state.SkipWithError("no program");
  bool was_enabled = vsh_spec_enabled();
  vsh_spec_set_enabled(true);
  const std::string bin = folder + "pipelines.bin", vkcache = folder + "pipelines.vkcache";
  const uint64_t bin_size = 8 + (uint64_t)sizeof(PipelineKey) * set.entries.size();
  double cold_s = 0, cached_s = 0, replay_s = 0, cold_shaders_s = 0, cached_shaders_s = 0;
  double busy_s[2] = {0, 0};
  uint64_t made[2] = {0, 0};
  std::string why;
  auto fail = [&](const std::string &what) {
    vsh_spec_set_enabled(was_enabled);
    state.SkipWithError(what.c_str());
  };
  for (auto _ : state) {
    // Cold: no shader files, no key file, an empty driver cache.
    as_a_new_process();
    std::filesystem::remove(bin);
    std::filesystem::remove(vkcache);
    shader_files(true);
    auto t = std::chrono::steady_clock::now();
    gfx_vkcache_load();
    double shaders_s = 0;
    bool ok = make_cold(set, &shaders_s, &why);
    cold_s += seconds_since(t);
    cold_shaders_s += shaders_s;
    if (!ok) return fail(why);
    made[0] += gfx_stats.background_made.load(), busy_s[0] += gfx_stats.background_ns.load() / 1e9;
    uint32_t built, failed, waiting;
    double ms;
    vsh_spec_stats(&built, &failed, &waiting, &ms);
    if (built != kPrograms + kSetups || failed) return fail("not every shader was compiled");
    if (shader_files(false) != kPrograms + kSetups) return fail("not every shader was written to shaders/");
    if (file_size(bin) != bin_size) return fail("pipelines.bin does not hold the set");
    gfx_vkcache_save();  // what the saver writes once 3 s pass without a new pipeline
    if (!file_size(vkcache)) return fail("no driver cache saved");

    // From the disk caches.
    as_a_new_process();
    t = std::chrono::steady_clock::now();
    double replay = 0;
    ok = bring_up_cached(set, &replay, &why);
    cached_s += seconds_since(t);
    replay_s += replay;
    if (!ok) return fail(why);
    made[1] += gfx_stats.background_made.load(), busy_s[1] += gfx_stats.background_ns.load() / 1e9;
    vsh_spec_stats(&built, &failed, &waiting, &ms);
    if (built || failed) return fail("the bring-up from the disk caches compiled");
    if (!gfx_vkcache_loaded()) return fail("the driver cache was not loaded");
    if (file_size(bin) != bin_size) return fail("the replay changed pipelines.bin");

    // The shaders' part of it alone.
    as_a_new_process();
    t = std::chrono::steady_clock::now();
    ok = shaders_from_disk(set);
    cached_shaders_s += seconds_since(t);
    if (!ok) return fail("a shader is not in shaders/");
  }
  vsh_spec_set_enabled(was_enabled);
  as_a_new_process();
  double n = (double)state.iterations();
  state.counters["pipelines"] = (double)set.entries.size();
  state.counters["own_keys"] = set.own;
  state.counters["shaders"] = kPrograms + kSetups;
  state.counters["cold_ms"] = cold_s * 1e3 / n;
  state.counters["cached_ms"] = cached_s * 1e3 / n;
  state.counters["ratio"] = cold_s / cached_s;  // how many times faster the bring-up from the disk caches is
  state.counters["cached_replay_ms"] = replay_s * 1e3 / n;  // of cached_ms, before the first frame
  // Of that, the own shaders alone: compiled by the specialiser until the last was had, against
  // read from shaders/ (validated and made into shaders) as the replay takes them.
  state.counters["cold_shaders_ms"] = cold_shaders_s * 1e3 / n;
  state.counters["cached_shaders_ms"] = cached_shaders_s * 1e3 / n;
  state.counters["shader_ratio"] = cold_shaders_s / cached_shaders_s;
  // Pipelines per second of one builder thread's time (there are `builders`).
  state.counters["builder_per_s_cold"] = made[0] / busy_s[0];
  state.counters["builder_per_s_cached"] = made[1] / busy_s[1];
  state.counters["builders"] = gfx_pipeline_builders_started();
  state.counters["driver_cache_bytes"] = (double)file_size(vkcache);
}

BENCHMARK(BM_PipelinesBackgroundAgainstMainThread)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BringUpFromTheDiskCachesAgainstCold)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

