// Interpolation's pairing of a 3,000-draw game frame with the frame before, in ms, against recording
// the same frame into a record through the recording calls, in the same run. The frame: two groups
// of 256 alike fixed-function draws (grass, particles: the 6-candidate preselection), 1,000 other
// fixed-function draws, 1,000 vertex-program draws and 488 CPU-vertex draws, all moved a little.
#include <benchmark/benchmark.h>

#include <vector>

#include "../paired_exchange.h"
#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "gfx/interp.h"
#include "host/clock.h"

namespace {

constexpr uint32_t kGrouped = 512, kOtherFf = 1000, kPrograms = 1000, kCpu = 488;
constexpr uint32_t kDraws = kGrouped + kOtherFf + kPrograms + kCpu;
constexpr uint32_t kVertices = 4;

struct Vertex {
  float x, y, z, w;
};

struct Scene {
  std::vector<Vertex> model;                  // fixed-function vertices, kVertices a draw
  std::vector<Vertex> program_streams[2];     // per frame
  std::vector<CpuVertex> cpu_vertices[2];     // per frame
  float constants[VSH_CONSTANT_UNITS][4]{};
  uint32_t read_mask[6] = {0xFFFF, 0, 0, 0, 0, 0};  // c0 to c15
  uint32_t indices[6] = {0, 1, 2, 2, 1, 3};

  Scene() {
    uint32_t ff = kGrouped + kOtherFf;
    model.resize(ff * kVertices);
    for (uint32_t d = 0; d < ff; d++)
      for (uint32_t v = 0; v < kVertices; v++) model[d * kVertices + v] = {(float)(v & 1), (float)(v >> 1), 0, 1};
    for (int f = 0; f < 2; f++) {
      float dx = 0.01f * (float)f;
      program_streams[f].resize(kPrograms * kVertices);
      cpu_vertices[f].resize(kCpu * kVertices);
      for (uint32_t d = 0; d < kPrograms; d++)
        for (uint32_t v = 0; v < kVertices; v++)
          program_streams[f][d * kVertices + v] = {(float)d + (float)(v & 1) + dx, (float)(v >> 1), 0, 1};
      for (uint32_t d = 0; d < kCpu; d++)
        for (uint32_t v = 0; v < kVertices; v++) {
          CpuVertex &c = cpu_vertices[f][d * kVertices + v];
          c.x = -0.9f + 0.003f * (float)d + 0.01f * (float)(v & 1) + dx;
          c.y = 0.01f * (float)(v >> 1);
          c.w = 1;
        }
    }
    for (int r = 0; r < 16; r++) constants[r][0] = 1.0f + (float)r;
  }

  // One frame through the recording calls into the current record; frame 1 moved a little.
  void record(int frame) {
    float dx = 0.01f * (float)frame;
    DrawState state{};
    state.viewport[2] = 640, state.viewport[3] = 480;
    state.depth_write = 1;
    FixedFunctionDraw ff{};
    ff.vertex_bytes = kVertices * sizeof(Vertex);
    ff.draw.layout0[1] = sizeof(Vertex);
    ff.draw.rt[0] = 640, ff.draw.rt[1] = 480;
    for (int i = 0; i < 4; i++) ff.draw.wvp[i][i] = ff.draw.world[i][i] = ff.draw.wv[i][i] = 1;
    for (uint32_t d = 0; d < kGrouped + kOtherFf; d++) {
      // the grouped draws share a texture and a shape; the others each have a texture of their own
      state.stages[0].address = d < kGrouped ? 0x100000 + (d / 256) * 0x1000 : 0x200000 + d * 0x100;
      ff.vertices = &model[d * kVertices];
      float x = -0.95f + 1.9f * (float)(d % 256) / 256.0f + dx;
      ff.draw.wvp[3][0] = ff.draw.world[3][0] = x;
      ff.draw.wvp[3][1] = ff.draw.world[3][1] = -0.5f + (float)(d / 256) * 0.1f;
      gfx_record_draw_ff(&state, &ff, kVertices, indices, 6, nullptr);
    }
    ProgramDraw p{};
    p.program_length = 20;
    p.constants = constants;
    p.constants_read = read_mask;
    p.stream_bytes[0] = kVertices * sizeof(Vertex);
    p.inputs[0] = {0, (uint32_t)sizeof(Vertex), 0, 0x42};
    for (int r = 1; r < 16; r++) p.inputs[r].stream = -1;
    p.positions_known = 1;
    for (uint32_t d = 0; d < kPrograms; d++) {
      state.stages[0].address = 0x400000 + d * 0x100;
      p.program_index = (int32_t)(d % 40);
      p.streams[0] = &program_streams[frame][d * kVertices];
      float x = -0.9f + 0.0018f * (float)d + dx;
      p.first_position[0] = x, p.first_position[1] = 0.1f, p.first_position[3] = 1;
      p.last_position[0] = x + 0.01f, p.last_position[1] = 0.11f, p.last_position[3] = 1;
      gfx_record_draw_program(&state, &p, kVertices, indices, 6, nullptr);
    }
    for (uint32_t d = 0; d < kCpu; d++) {
      state.stages[0].address = 0x800000 + d * 0x100;
      gfx_set_next_draw_source(&cpu_vertices[0][d * kVertices]);
      gfx_record_draw(&state, &cpu_vertices[frame][d * kVertices], kVertices, indices, 6);
    }
  }
};

FrameRecord *record_into(FrameRecord *r, Scene &scene, int frame, uint64_t number) {
  gfx_rec = r;
  gfx_frame_reset(r);
  scene.record(frame);
  r->number = number;
  return r;
}

void BM_PairFrame(benchmark::State &state) {
  gfx_handoff_reset_for_test();
  gfx_set_gpu_shaders(true, true);
  interp_reset_for_test();
  static Scene *scene = new Scene;
  FrameRecord *pool = gfx_frame_pool();
  FrameRecord *before = record_into(&pool[0], *scene, 0, 1);
  FrameRecord *now = record_into(&pool[1], *scene, 1, 2);
  if (now->command_count != kDraws) state.SkipWithError("the frame did not record every draw");
  interp_pair_frame(nullptr, before);
  paired_exchange(
      state,
      [&] {
        // Each pairing meets the newer frame as recorded: no corners cached in it yet.
        for (uint32_t i = 0; i < now->command_count; i++) now->commands[i].corners_state = 0;
        uint64_t t0 = host_clock_ns();
        interp_pair_frame(before, now);
        return host_clock_ns() - t0;
      },
      [&] {
        uint64_t t0 = host_clock_ns();
        record_into(&pool[2], *scene, 1, 3);
        return host_clock_ns() - t0;
      },
      "pairing", "recording");
  uint32_t blended = 0;
  for (uint32_t i = 0; i < now->command_count; i++) blended += now->commands[i].unblended == 0;
  state.counters["pairing_ms"] = state.counters["pairing_ns"] / 1e6;
  state.counters["recording_ms"] = state.counters["recording_ns"] / 1e6;
  state.counters["draws"] = now->command_count;
  state.counters["blended"] = blended;
  state.counters["distances"] = interp_last_counts().distances;
  gfx_set_gpu_shaders(false, false);
  gfx_handoff_reset_for_test();
}
BENCHMARK(BM_PairFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
