// The GPU vertex-program interpreter against the CPU one: vertices per second of a skinning-style
// program run by the vertex-program shader's compute test form (one dispatch, waited for, per
// iteration) and by vsh_run_parallel on the kvr_vsh pool with 0, 3 and 15 workers, the same
// program and vertices, all measured in this run. Lavapipe itself runs on the CPU, so the ratio
// of "vertices/s" to a "cpuN_vertices/s" counter is this machine's, not a GPU's.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "gfx/draw_records.h"
#include "gpu/gpu.h"
#include "guest/vsh/vsh.h"
#include "host/clock.h"
#include "support/vsh_compute.h"
#include "vertex_program_test_comp.h"
#include "vsh_skinning.h"

namespace {

constexpr uint32_t kVertices = 16384;
constexpr uint32_t kInputs = 5, kStride = kInputs * 16;  // v0..v4 as FLOAT4

struct Scene {
  VertexProgram program;
  std::vector<VshGpuInstruction> words;
  float constants[192][4];
  std::vector<float> streams;  // kVertices x kInputs x 4
  std::vector<float> inputs;   // kVertices x 16 x 4, for the CPU
  std::vector<float> outputs;  // kVertices x 16 x 4
};

Scene *scene(void) {
  static Scene *s = [] {
    Scene *s = new Scene;
    std::vector<uint32_t> code = skinning_program();
    vsh_load_program(&s->program, code.data(), (uint32_t)code.size(), nullptr, 0);
    s->words.resize(s->program.instruction_count);
    vsh_export_program(&s->program, s->words.data());
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (auto &c : s->constants)
      for (float &f : c) f = d(rng);
    s->streams.assign(kVertices * kInputs * 4, 0.0f);
    for (uint32_t v = 0; v < kVertices; v++) {
      float *in = &s->streams[v * kInputs * 4];
      for (uint32_t i = 0; i < kInputs * 4; i++) in[i] = d(rng);
      in[3] = 1.0f;
      float w = (d(rng) + 1.0f) * 0.5f;
      in[4] = w, in[5] = 1.0f - w;
      in[8] = (float)(3 * (rng() % 30)), in[9] = (float)(3 * (rng() % 30));
    }
    s->inputs.assign(kVertices * 64, 0.0f);
    for (uint32_t v = 0; v < kVertices; v++) {
      float *in = &s->inputs[v * 64];
      for (uint32_t r = 0; r < 16; r++) in[r * 4 + 3] = 1.0f;
      memcpy(in, &s->streams[v * kInputs * 4], kInputs * 16);
    }
    s->outputs.assign(kVertices * 64, 0.0f);
    return s;
  }();
  return s;
}

void batch(void *user, uint32_t first, uint32_t end) {
  Scene *s = (Scene *)user;
  auto in = (const float(*)[16][4])s->inputs.data();
  auto out = (float(*)[16][4])s->outputs.data();
  for (uint32_t v = first; v < end; v += 4) vsh_run_vertex4(&s->program, in + v, s->constants, out + v);
}

// Vertices per second of vsh_run_parallel with this many workers, measured once in this run.
double cpu_rate(int workers) {
  Scene *s = scene();
  vsh_pool_force_workers(workers);
  vsh_run_parallel(kVertices, batch, s);
  uint64_t start = host_clock_ns();
  int passes = 0;
  while (host_clock_ns() - start < 300000000ull) {
    vsh_run_parallel(kVertices, batch, s);
    passes++;
  }
  return (double)passes * kVertices / ((double)(host_clock_ns() - start) * 1e-9);
}

double cpu_rates(int which) {
  static const double rates[3] = {cpu_rate(0), cpu_rate(3), cpu_rate(15)};
  return rates[which];
}

void BM_VshGpuComputeInterpreter(benchmark::State &state) {
  Scene *s = scene();
  GpuDevice *dev = gpu_create_device(GpuDeviceDesc());
  if (!dev) return state.SkipWithError(gpu_error());
  VshCompute gpu;
  VshDrawBlock d{};
  d.info[1] = (int32_t)s->program.instruction_count;
  for (uint32_t r = 0; r < kInputs; r++) d.inputs[r][1] = kStride, d.inputs[r][2] = 16 * r, d.inputs[r][3] = 0x42;
  d.vp_scale[0] = d.vp_scale[1] = d.vp_scale[2] = 1;
  d.vp_offset[3] = 1;
  d.interp[0] = -1;
  d.blend_t[0] = 1;
  bool ok = gpu.init(dev, spv_vertex_program_test_comp, sizeof spv_vertex_program_test_comp) &&
            gpu.load(s->words.data(), (uint32_t)s->words.size(), s->streams.data(),
                     (uint32_t)(s->streams.size() * 4), kVertices) &&
            gpu.dispatch(d, s->constants, s->constants);  // the first run compiles the shader
  if (!ok) {
    state.SkipWithError(gpu_error());
  } else {
    for (auto _ : state)
      if (!gpu.dispatch(d, s->constants, s->constants)) state.SkipWithError(gpu_error());
    double rate = (double)state.iterations() * kVertices;
    state.counters["vertices/s"] = benchmark::Counter(rate, benchmark::Counter::kIsRate);
    state.counters["cpu0_vertices/s"] = cpu_rates(0);
    state.counters["cpu3_vertices/s"] = cpu_rates(1);
    state.counters["cpu15_vertices/s"] = cpu_rates(2);
    state.SetItemsProcessed((int64_t)rate);
  }
  gpu.release();
  gpu_destroy_device(dev);
}
BENCHMARK(BM_VshGpuComputeInterpreter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
