// Frame execution's CPU cost per draw: gfx_run_frame on a hand-built record of a clear and 5,000
// CPU-vertex quads, each switching pipeline (blending on every second one), fragment block and four
// stage textures as the GPU layer's own draw loop does, against that loop (pipeline, two 3 KiB
// uniform pushes, four samplers, draw; bench/gpu's scene) measured in turn in the same run on the
// same device. Both sides acquire a command buffer, record and drop it, so only the recording work
// is measured. gfx_run_frame's own time is given too, and split as the renderer's statistics log
// it: deciding (the draw's path, key and pipeline) and setting-and-drawing (binds, pushes, draw).
#include <benchmark/benchmark.h>

#include "../gpu/draw_scene.h"
#include "gfx/frame_run.h"
#include "gfx/gfx_internal.h"
#include "gfx/pipelines.h"
#include "gfx/renderer.h"
#include "gfx/test_frame.h"
#include "host/clock.h"

namespace {

constexpr uint32_t W = 640, H = 480;

struct Bench {
  GpuDevice *dev = nullptr;
  DrawScene *scene = nullptr;
  TestFrame record;
  const char *error = nullptr;

  Bench() {
    dev = gpu_create_device(GpuDeviceDesc());
    if (!dev) {
      error = "no device";
      return;
    }
    scene = new DrawScene(dev);
    if (!scene->ready()) {
      error = "the layer's scene cannot be made";
      return;
    }
    gfx_renderer_use_device_for_test(dev);
    gfx_r.bb_width = W, gfx_r.bb_height = H;
    gfx_choose_depth();
    gfx_choose_samples();
    if (!gfx_make_main_target(gfx_scaled(W), gfx_scaled(H), &gfx_r.main_colour, &gfx_r.main_depth,
                              &gfx_r.main_msaa)) {
      error = "no frame target";
      return;
    }
    gfx_r.white = gpu_create_texture(dev, GpuTextureDesc());
    if (!gfx_r.white || !gfx_make_builtin_shaders()) {
      error = "the renderer did not start";
      return;
    }
    record.clear(0xFF203040);
    for (int i = 0; i < kSceneDraws; i++) {
      float x = -1 + (float)(i % 100) * 0.02f;
      DrawState &s = record.quad(x, x + 0.02f, 0.5f, 0xFF000000u | (uint32_t)i).state;
      s.viewport[2] = W, s.viewport[3] = H;
      s.blend_enable = i & 1;
      s.src_blend = 2, s.dst_blend = 2;  // one, one
      s.blend_op = 0x8006;
      s.ff.tfactor[0] = (float)i;  // a fragment block of its own
    }
    record.record();
    // The stage textures as the hand-off resolves them: the scene's two sets of four, in turn.
    record.refs.assign(4 * record.commands.size(), TextureRef{});
    for (size_t c = 1; c < record.commands.size(); c++)
      for (int k = 0; k < 4; k++) record.refs[4 * c + k].texture = scene->textures[((c - 1) & 1) * 4 + k];
    record.rec.texture_refs = record.refs.data();
  }
  ~Bench() { delete scene; }

  // The frame recorded and dropped; the nanoseconds of gfx_run_frame alone.
  uint64_t run_frame() {
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
    uint64_t t0 = host_clock_ns();
    gfx_run_frame(cmd, &record.rec);
    uint64_t ns = host_clock_ns() - t0;
    gpu_cancel(cmd);
    return ns;
  }
};

Bench &bench() {
  static Bench *b = new Bench;  // left for the process's end: the device outlives every benchmark
  return *b;
}

void BM_RunFrameAgainstLayerDraws(benchmark::State &state) {
  Bench &b = bench();
  if (b.error) return state.SkipWithError(b.error);
  b.run_frame();  // makes the pipelines
  double run_ns = 0, layer_ns = 0, inside_ns = 0;
  uint64_t deciding = gfx_stats.deciding_ns, drawing = gfx_stats.drawing_ns;
  uint32_t draws = gfx_stats.recorded_draws;
  for (auto _ : state) {
    uint64_t t0 = host_clock_ns();
    inside_ns += (double)b.run_frame();
    uint64_t t1 = host_clock_ns();
    b.scene->layer_draws();
    uint64_t t2 = host_clock_ns();
    run_ns += (double)(t1 - t0);
    layer_ns += (double)(t2 - t1);
  }
  double n = (double)state.iterations() * kSceneDraws;
  if (gfx_stats.recorded_draws - draws != (uint32_t)n) return state.SkipWithError("frame execution left draws out");
  state.counters["run_ns_per_draw"] = run_ns / n;  // with the acquire and the drop, as the layer's
  state.counters["gfx_run_frame_ns_per_draw"] = inside_ns / n;
  state.counters["deciding_ns_per_draw"] = (double)(gfx_stats.deciding_ns - deciding) / n;
  state.counters["setting_drawing_ns_per_draw"] = (double)(gfx_stats.drawing_ns - drawing) / n;
  state.counters["layer_ns_per_draw"] = layer_ns / n;
  state.counters["run/layer"] = run_ns / layer_ns;
}
BENCHMARK(BM_RunFrameAgainstLayerDraws)->Unit(benchmark::kMillisecond);

}  // namespace
