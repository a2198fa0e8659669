// The CPU time of one game frame of frame generation at 3 generated frames (multiplier 4),
// recorded through the bridge: the feed (hand-over, scene copy and every pass) and the 4 blits
// that present the generated frames and the game frame, against the GPU layer recording the
// cheapest presentation of 4 frames without frame generation (one copy pass of 4 texture copies),
// in the same run on lavapipe. Both sides acquire a command buffer and drop its recording, so the
// ratio "x_plain_frame" compares the recording work alone. The renderer's own frame is not part
// of this tree yet; it replaces the reference once it is.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "framegen/lsfg_bridge.h"
#include "framegen/lsfg_status.h"
#include "framegen/lsfg_vulkan.h"
#include "gpu/gpu.h"
#include "support/standin_pack.h"

namespace {

constexpr uint32_t W = 1280, H = 720;

struct Bench {
  GpuDevice *dev = nullptr;
  GpuTexture *frame = nullptr, *target = nullptr;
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
    target = gpu_create_texture(dev, t);
    // The first feed builds the generator; every later one records a whole game frame.
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
    lsfg_feed_frame(cmd, frame, W, H);
    gpu_cancel(cmd);
  }
};

Bench &bench() {
  static Bench b;
  return b;
}

double plain_ns = 0;

// Runs body once per iteration; the mean wall time of one iteration in nanoseconds.
template <class F>
double run(benchmark::State &state, F body) {
  auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
  return state.iterations() ? ns / (double)state.iterations() : 0;
}

void BM_PlainPresentation(benchmark::State &state) {
  Bench &b = bench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  plain_ns = run(state, [&b] {
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(b.dev);
    gpu_begin_copy_pass(cmd);
    for (int i = 0; i < 4; i++) gpu_copy_texture(cmd, b.frame, {0, 0, 0, W, H}, b.target, 0, 0, 0);
    gpu_end_copy_pass(cmd);
    gpu_cancel(cmd);
  });
  state.counters["ns_per_frame"] = plain_ns;
}
BENCHMARK(BM_PlainPresentation)->UseRealTime();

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
  if (plain_ns > 0) state.counters["x_plain_frame"] = ns / plain_ns;
}
BENCHMARK(BM_FrameGenerationFrame)->UseRealTime();

}  // namespace
