// The CPU time of one game frame of frame generation at 3 generated frames (multiplier 4),
// recorded through the bridge: the feed (hand-over, scene copy and every pass) and the 4 blits
// that present the generated frames and the game frame, against the renderer's own frame on the
// same device in the same run on lavapipe: frame execution of a small record (a clear and a few
// CPU-vertex draws) and the picture and window passes, into a window-size texture of the
// benchmark's own. Both sides acquire a command buffer and drop its recording, so the ratio
// "x_renderer_frame" compares the recording work alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "framegen/lsfg_bridge.h"
#include "framegen/lsfg_status.h"
#include "framegen/lsfg_vulkan.h"
#include "gfx/frame_run.h"
#include "gfx/gfx_internal.h"
#include "gfx/pipelines.h"
#include "gfx/renderer.h"
#include "gfx/test_frame.h"
#include "gpu/gpu.h"
#include "support/standin_pack.h"

namespace {

constexpr uint32_t W = 1280, H = 720;

struct Bench {
  GpuDevice *dev = nullptr;
  GpuTexture *frame = nullptr, *target = nullptr;
  TestFrame record;
  std::string error;

  Bench() {
    LsfgDeviceRequest request;
    GpuDeviceDesc desc;
    lsfg_device_request(request, VK_API_VERSION_1_3, desc);
    dev = gpu_create_device(desc);
    if (!dev) {
      error = "no device";
      return;
    }
    char folder[] = "/tmp/kvr_lsfg_bench_XXXXXX";
    if (!mkdtemp(folder)) {
      error = "no temp folder";
      return;
    }
    const std::string dll_path = std::string(folder) + "/Lossless.dll";
    dxbc::Bytes dll = standin::dll();
    std::ofstream(dll_path, std::ios::binary).write((const char *)dll.data(), (std::streamsize)dll.size());
    lsfg_set_settings(4, false);
    if (!lsfg_start(dev, dll_path.c_str(), (std::string(folder) + "/shaders.bin").c_str())) {
      error = lsfg_status_text();
      return;
    }
    remove((std::string(folder) + "/shaders.bin").c_str());
    remove(dll_path.c_str());
    rmdir(folder);
    GpuTextureDesc t;
    t.usage = GPU_TEXTURE_COLOR_TARGET;
    t.width = W, t.height = H;
    frame = gpu_create_texture(dev, t);
    t.format = GPU_FORMAT_BGRA8;  // the window pass samples nothing from it
    target = gpu_create_texture(dev, t);
    // The first feed builds the generator; every later one records a whole game frame.
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
    lsfg_feed_frame(cmd, frame, W, H);
    gpu_cancel(cmd);
    if (!start_renderer()) error = "the renderer did not start";
  }

  // The renderer on the bridge's device with its frame targets, built-in shaders and present
  // pass, its window pass drawing into target; the record clears and draws 4 quads.
  bool start_renderer() {
    gfx_renderer_use_device_for_test(dev);
    gfx_r.bb_width = W, gfx_r.bb_height = H;
    gfx_choose_depth();
    gfx_choose_samples();
    if (!gfx_make_main_target(gfx_scaled(W), gfx_scaled(H), &gfx_r.main_colour, &gfx_r.main_depth,
                              &gfx_r.main_msaa))
      return false;
    gfx_r.white = gpu_create_texture(dev, GpuTextureDesc());
    gfx_set_window_target_for_test(target, GPU_FORMAT_BGRA8);
    if (!gfx_r.white || !gfx_make_builtin_shaders() || !gfx_make_present_pass()) return false;
    record.clear(0xFF203040);
    const uint32_t colours[4] = {0xFFC01020, 0xFF20C040, 0xFF3040D0, 0xFFE0D020};
    for (int i = 0; i < 4; i++) {
      DrawState &s = record.quad(-1 + 0.5f * (float)i, -0.25f + 0.5f * (float)i, 0.5f, colours[i]).state;
      s.viewport[2] = W, s.viewport[3] = H;
    }
    record.record();
    return true;
  }
};

Bench &bench() {
  static Bench b;
  return b;
}

double renderer_ns = 0;

// Runs body once per iteration; the mean wall time of one iteration in nanoseconds.
template <class F>
double run(benchmark::State &state, F body) {
  auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
  return state.iterations() ? ns / (double)state.iterations() : 0;
}

void BM_RendererFrame(benchmark::State &state) {
  Bench &b = bench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const uint32_t draws = gfx_stats.recorded_draws;
  renderer_ns = run(state, [&b] {
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(b.dev);
    gfx_run_frame(cmd, &b.record.rec);
    gfx_picture_pass(cmd);
    gfx_window_pass(cmd);
    gpu_cancel(cmd);
  });
  if (gfx_stats.recorded_draws - draws != 4 * (uint32_t)state.iterations())
    state.SkipWithError("frame execution left draws out");
  state.counters["ns_per_frame"] = renderer_ns;
}
BENCHMARK(BM_RendererFrame)->UseRealTime();

void BM_FrameGenerationFrame(benchmark::State &state) {
  Bench &b = bench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  uint32_t generated = 0;
  double ns = run(state, [&b, &generated] {
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(b.dev);
    generated = lsfg_feed_frame(cmd, b.frame, W, H);
    for (int32_t i = 0; i <= 3; i++) lsfg_present_frame(cmd, i < 3 ? i : -1, b.frame, W, H, b.target, W, H);
    gpu_cancel(cmd);
  });
  if (generated != 3) state.SkipWithError("the generator made no frames");
  state.counters["ns_per_frame"] = ns;
  if (renderer_ns > 0) state.counters["x_renderer_frame"] = ns / renderer_ns;
}
BENCHMARK(BM_FrameGenerationFrame)->UseRealTime();

}  // namespace
