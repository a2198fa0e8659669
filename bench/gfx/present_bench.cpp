// Presenting a frame in a window under a private Xvfb on lavapipe, presenting immediately where
// the window offers it: the CPU time of the main thread per presented frame for an empty record
// (the picture pass and the window pass into the swapchain), against an empty loop of the same
// command-buffer acquire, swapchain acquire and submit, in turn in the same run. The ratio is
// presentation / empty loop; the GPU's own work (other threads on lavapipe) is left out.
#include <benchmark/benchmark.h>

#include <SDL2/SDL.h>

#include <cstdlib>
#include <ctime>

#include "gfx/frame_record.h"
#include "gfx/gfx.h"
#include "gfx/main_loop.h"
#include "gfx/renderer.h"
#include "support/xvfb.h"

namespace {

// The window and the renderer for the whole run.
bool started(void) {
  static bool ok = [] {
    static XvfbVideo video;
    video.start(1024, 768);
    if (!video.video) return false;
    setenv("KVR_BENCHMARK", "1", 1);  // immediate presentation where offered
    gfx_init_frame_handoff();
    return gfx_start(320, 240) && gfx_r.has_window;
  }();
  return ok;
}

double thread_cpu_ns(void) {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

FrameRecord empty_record;

void present(void) {
  gfx_replaying = 1;
  gfx_present_frame(&empty_record, nullptr, 1);
  gfx_replaying = 0;
}

void empty_loop(void) {
  GpuCommandBuffer *cmd = gpu_acquire_command_buffer(gfx_r.device);
  GpuTexture *t = nullptr;
  uint32_t w, h;
  gpu_acquire_swapchain_texture(cmd, &t, &w, &h);
  gpu_submit(cmd);
}

void BM_PresentEmptyFrame(benchmark::State &state) {
  if (!started()) return state.SkipWithError("no window on Xvfb");
  for (auto _ : state) present();
}

void BM_EmptyPresentLoop(benchmark::State &state) {
  if (!started()) return state.SkipWithError("no window on Xvfb");
  for (auto _ : state) empty_loop();
}

void BM_PresentRatio(benchmark::State &state) {
  if (!started()) return state.SkipWithError("no window on Xvfb");
  double frame_ns = 0, loop_ns = 0;
  for (auto _ : state) {
    double t0 = thread_cpu_ns();
    present();
    double t1 = thread_cpu_ns();
    empty_loop();
    double t2 = thread_cpu_ns();
    frame_ns += t1 - t0;
    loop_ns += t2 - t1;
  }
  double n = (double)state.iterations();
  state.counters["present_cpu_us_per_frame"] = frame_ns / 1e3 / n;
  state.counters["empty_loop_cpu_us_per_frame"] = loop_ns / 1e3 / n;
  state.counters["ratio"] = frame_ns / loop_ns;
  state.counters["present_mode"] = (double)gpu_present_mode(gfx_r.device);
}

}  // namespace

BENCHMARK(BM_PresentEmptyFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmptyPresentLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PresentRatio)->Unit(benchmark::kMicrosecond);
