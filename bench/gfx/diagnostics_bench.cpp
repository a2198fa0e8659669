// The cost of the renderer's diagnostics on lavapipe, headless: one frame (8 passes, each a clear
// and 8 quads on tiles of 80 x 60 pixels) presented plainly, with KVR_GPU_PROFILE on (every pass on its own fenced submission) and
// as a screenshot frame (download and bitmap write of the 640 x 480 picture), the three in turn
// in every iteration of the same run. Each presentation is timed from its start until the GPU is
// idle (and the profiler has taken every fence), so the GPU's own work counts; the ratios are
// against the plain frame.
#include <benchmark/benchmark.h>

#include <SDL2/SDL.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "gfx/frame_run.h"
#include "gfx/gfx.h"
#include "gfx/gpuprof.h"
#include "gfx/pipelines.h"
#include "gfx/renderer.h"
#include "gfx/screenshot.h"
#include "gfx/test_frame.h"
#include "gpu/gpu.h"

namespace {

constexpr uint32_t W = 640, H = 480;

struct Bench {
  GpuDevice *dev = nullptr;
  GpuTexture *target = nullptr;
  TestFrame record;
  std::string folder, error;

  Bench() {
    SDL_LogSetOutputFunction([](void *, int, SDL_LogPriority, const char *) {}, nullptr);
    dev = gpu_create_device(GpuDeviceDesc());
    if (!dev) {
      error = "no device";
      return;
    }
    gfx_renderer_use_device_for_test(dev);
    gfx_r.bb_width = W, gfx_r.bb_height = H;
    gfx_choose_depth();
    gfx_choose_samples();
    GpuTextureDesc t;
    t.usage = GPU_TEXTURE_COLOR_TARGET | GPU_TEXTURE_SAMPLER;
    t.format = GPU_FORMAT_BGRA8;
    t.width = W, t.height = H;
    target = gpu_create_texture(dev, t);
    gfx_r.white = gpu_create_texture(dev, GpuTextureDesc());
    gfx_set_window_target_for_test(target, GPU_FORMAT_BGRA8);
    if (!target || !gfx_r.white ||
        !gfx_make_main_target(gfx_scaled(W), gfx_scaled(H), &gfx_r.main_colour, &gfx_r.main_depth, &gfx_r.main_msaa) ||
        !gfx_make_builtin_shaders() || !gfx_make_present_pass()) {
      error = "the renderer did not start";
      return;
    }
    for (int pass = 0; pass < 8; pass++) {
      record.clear(0xFF203040 + (uint32_t)pass);
      for (int i = 0; i < 8; i++) {
        // An 80 x 60 tile of the 640 x 480 picture for each quad: the frame's GPU work stays small.
        DrawState &s = record.quad(-1, 1, 0.5f, 0xFFC01020 + (uint32_t)i).state;
        s.viewport[0] = 80.0f * (float)i, s.viewport[1] = 60.0f * (float)pass;
        s.viewport[2] = 80, s.viewport[3] = 60;
      }
    }
    record.record();
    folder = (std::filesystem::temp_directory_path() / ("kvr_diagnostics_bench_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(folder);
  }
  ~Bench() { std::filesystem::remove_all(folder); }
};

Bench &bench() {
  static Bench b;
  return b;
}

enum Kind { PLAIN, PROFILED, SCREENSHOT };

double present(Bench &b, Kind kind, uint64_t number) {
  if (kind == PROFILED) {
    setenv("KVR_GPU_PROFILE", "1", 1);
    gfx_gpuprof_init();
  }
  gfx_set_screenshot_rules(kind == SCREENSHOT ? b.folder.c_str() : nullptr, "1");
  b.record.rec.number = number;  // 1 .. 300: a screenshot frame when the rules are set
  auto t0 = std::chrono::steady_clock::now();
  gfx_replaying = 1;
  gfx_present_frame(&b.record.rec, nullptr, 1);
  gfx_replaying = 0;
  gpu_wait_idle(b.dev);
  gfx_gpuprof_wait_caught_up_for_test();
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  if (kind == PROFILED) {
    gfx_gpuprof_reset_for_test();
    unsetenv("KVR_GPU_PROFILE");
  }
  return ns;
}

void BM_DiagnosticsAgainstAPlainFrame(benchmark::State &state) {
  Bench &b = bench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  double ns[3] = {0, 0, 0};
  uint64_t n = 0;
  for (auto _ : state) {
    n = n % 300 + 1;
    for (Kind k : {PLAIN, PROFILED, SCREENSHOT}) ns[k] += present(b, k, n);
  }
  double it = (double)state.iterations();
  state.counters["plain_us"] = ns[PLAIN] / it / 1e3;
  state.counters["profiled_us"] = ns[PROFILED] / it / 1e3;
  state.counters["screenshot_us"] = ns[SCREENSHOT] / it / 1e3;
  state.counters["x_profiled"] = ns[PROFILED] / ns[PLAIN];
  state.counters["x_screenshot"] = ns[SCREENSHOT] / ns[PLAIN];
  if (!std::filesystem::exists(b.folder + "/frame_00001.bmp")) state.SkipWithError("no screenshot was written");
}
BENCHMARK(BM_DiagnosticsAgainstAPlainFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
