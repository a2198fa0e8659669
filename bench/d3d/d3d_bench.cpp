// The Direct3D layer's hot paths against references measured in the same run: a wrapping hook's
// call (the hook, the hooked-translation lookup, the translation) against a direct call of the same
// translation, and building a textured, lit, pixel-shaded DrawState against a plain copy of its
// 1104 bytes; CPU fixed-function vertices of a lit format with 0, 1 and 8 lights against a plain
// copy of the same vertex bytes; a draw through the whole path (hook to record) against recording
// the same vertices alone; allocations in the steady state and of a repeated frame; the deviation
// of paced Swaps from the vblank grid against bare sleeps of the same lengths.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../alloc_counter.h"
#include "d3d/d3d.h"
#include "d3d/d3d_callbacks.h"
#include "gfx/gfx.h"
#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "guest/guest_state.h"
#include "guest/hooked.h"
#include "guest/vsh/vsh.h"
#include "host/clock.h"
#include "support/vsh_asm.h"

namespace {

const uint32_t kRam = 16u << 20;
const uint32_t kStack = 0x00F00000;

// Guest memory: a plain host block seen as guest addresses [0, kRam), one window.
void guest_memory(void) {
  static uint8_t *ram = [] {
    uint8_t *p = (uint8_t *)aligned_alloc(4096, kRam);
    memset(p, 0, kRam);
    guest_mem_base = (uint64_t)(uintptr_t)p;
    guest_windows_clear();
    guest_window_add(0, kRam, nullptr);
    return p;
  }();
  (void)ram;
}

// The bits of an f32, as guest memory holds it.
uint32_t bits(float x) {
  uint32_t u;
  memcpy(&u, &x, 4);
  return u;
}

// The set-vertex-shader function's stand-in translation: removes its argument, answers D3D_OK.
void translation(void) {
  GuestState &g = guest_state();
  g.eax = 0;
  g.esp += 8;
}

// Nanoseconds per call of fn on a fresh guest stack, timed over about 50 ms.
// Called through a volatile pointer, so that neither call is inlined into the loop.
double ns_per_call(GuestFn fn) {
  GuestFn volatile call = fn;
  GuestState &g = guest_state();
  uint64_t start = host_clock_ns(), calls = 0;
  while (host_clock_ns() - start < 50000000ull) {
    for (int i = 0; i < 1000; i++) {
      g.esp = kStack - 8;
      call();
    }
    calls += 1000;
  }
  return (double)(host_clock_ns() - start) / (double)calls;
}

void BM_WrappingHookAgainstDirectTranslation(benchmark::State &state) {
  guest_memory();
  const HookedRow rows[] = {{d3d_layouts[0].hooks[D3D_HOOK_set_vertex_shader], translation}};
  hooked_bind<0>(rows, 1);
  guest_write32(kStack - 8, 0x12345);
  guest_write32(kStack - 4, 0x142);
  double direct = ns_per_call(translation);
  GuestState &g = guest_state();
  long before = bench_allocations();
  GuestFn volatile hook = d3d_hook_set_vertex_shader<0>;
  for (auto _ : state) {
    g.esp = kStack - 8;
    hook();
    benchmark::ClobberMemory();
  }
  long allocations = bench_allocations() - before;
  double hooked = ns_per_call(d3d_hook_set_vertex_shader<0>);
  state.counters["direct_ns"] = direct;
  state.counters["hooked_ns"] = hooked;
  state.counters["hooked/direct"] = hooked / direct;
  state.counters["allocs/iter"] = (double)allocations / (double)state.iterations();
  hooked_unbind<0>();
}
BENCHMARK(BM_WrappingHookAgainstDirectTranslation);

uint32_t put(uint32_t at, uint32_t value) {
  guest_write32(at, value);
  return at;
}

// A textured (4 stages, one of them a depth texture), lit (3 lights), pixel-shaded state with fog.
void full_state(void) {
  const D3dProgramLayout &l = d3d_layouts[0];
  auto rs = [&](uint32_t slot, uint32_t v) { guest_write32(l.render_states + 4 * slot, v); };
  rs(RS_LIGHTING, 1);
  rs(RS_ZENABLE, 1);
  rs(RS_ALPHABLENDENABLE, 1);
  rs(RS_STENCILENABLE, 1);
  rs(RS_SOLIDOFFSETENABLE, 1);
  rs(RS_FOGENABLE, 1);
  rs(RS_TEXTUREFACTOR, 0x80402010);
  rs(RS_SHADOWFUNC, 0x203);
  uint32_t device = 0x00A00000, light = 0x00A10000;
  put(l.device_pointer, device);
  put(device + D3D_DEVICE_FIRST_LIGHT, light);
  put(light + D3D_LIGHT_NEXT, light + 256);
  put(light + 256 + D3D_LIGHT_NEXT, light + 512);
  D3dDeviceShadow &s = d3d_shadow<0>();
  const uint32_t formats[4] = {0x00001200, 0x00880600, 0x00772A00, 0x00660C00};
  for (uint32_t i = 0; i < 4; i++) {
    uint32_t t = 0x00A20000 + 64 * i;
    put(t + D3D_RESOURCE_DATA, 0x01000000 + 0x100000 * i);
    put(t + D3D_RESOURCE_FORMAT, formats[i]);
    put(t + D3D_RESOURCE_SIZE, i == 0 ? (255 | 127 << 12 | 15 << 24) : 0);
    s.stage_texture[i] = t;
    guest_write32(l.stage_blocks + D3D_STAGE_BLOCK_BYTES * i + D3D_TSS_COLOR_OP, 4);
  }
  uint32_t definition = 0x00A30000;
  for (uint32_t i = 0; i < D3D_PS_DEFINITION_WORDS; i++) put(definition + 4 * i, 0x01010101 * i);
  put(definition + 4 * 57, 0x76543210);
  put(definition + 4 * 58, 0xFEDCBA98);
  put(0x00A30100 + D3D_PIXEL_SHADER_DEFINITION, definition);
  s.pixel_shader = 0x00A30100;
  for (uint32_t r = 0; r < D3D_PS_CONSTANTS; r += 2) s.ps_written[r] = 1;
  s.vertex_shader = 0x152;
  s.viewport = {0, 0, 640, 480, 0, 1};
  s.viewport_set = 1;
  guest_state().esp = kStack - 8;
  guest_state().ebp = 0;
}

void BM_BuildDrawStateAgainstCopy(benchmark::State &state) {
  guest_memory();
  full_state();
  static DrawState a, b;
  d3d_build_draw_state<0>(&a, false);  // the shadow-map line is logged once, before timing
  uint64_t start = host_clock_ns(), copies = 0;
  while (host_clock_ns() - start < 50000000ull) {
    for (int i = 0; i < 1000; i++) {
      memcpy(&b, &a, sizeof b);
      benchmark::DoNotOptimize(&b);
      benchmark::ClobberMemory();
    }
    copies += 1000;
  }
  double copy_ns = (double)(host_clock_ns() - start) / (double)copies;
  long before = bench_allocations();
  uint64_t built_start = host_clock_ns();
  for (auto _ : state) {
    d3d_build_draw_state<0>(&b, false);
    benchmark::DoNotOptimize(&b);
    benchmark::ClobberMemory();
  }
  double build_ns = (double)(host_clock_ns() - built_start) / (double)state.iterations();
  state.counters["copy_ns"] = copy_ns;
  state.counters["build/copy"] = build_ns / copy_ns;
  state.counters["allocs/iter"] = (double)(bench_allocations() - before) / (double)state.iterations();
}
BENCHMARK(BM_BuildDrawStateAgainstCopy);

// ---- fixed-function vertices ----

const uint32_t kLitFvf = 0x152;  // position, normal, diffuse, one set of 2: 36 bytes
const uint32_t kLitStride = 36;
const uint32_t kVertices = 1024;
const uint32_t kVertexData = 0x00B00000;

// kVertices lit vertices on a slope, and `lights` point lights with attenuation (0: lighting on,
// no light enabled).
void lit_scene(uint32_t lights) {
  const D3dProgramLayout &l = d3d_layouts[0];
  auto rs = [&](uint32_t slot, uint32_t v) { guest_write32(l.render_states + 4 * slot, v); };
  auto f = bits;
  rs(RS_LIGHTING, 1);
  rs(RS_COLORVERTEX, 1);
  rs(RS_DIFFUSEMATERIALSOURCE, 1);
  rs(RS_AMBIENT, 0xFF202020);
  uint32_t device = 0x00A00000, light = 0x00A10000;
  put(l.device_pointer, device);
  put(device + D3D_DEVICE_FIRST_LIGHT, lights ? light : 0);
  for (uint32_t i = 0; i < lights; i++) {
    uint32_t at = light + 256 * i;
    const float record[26] = {1, 1, 0.9f, 0.8f, 1, 0, 0, 0, 0, 0.1f, 0.1f, 0.1f, 1, (float)i, 2, 3,
                              0, 0, 0, 100, 1, 1, 0.1f, 0.01f, 0, 0};
    for (uint32_t w = 0; w < 26; w++) put(at + 4 * w, w == 0 ? 1 : f(record[w]));
    put(at + D3D_LIGHT_NEXT, i + 1 < lights ? at + 256 : 0);
  }
  D3dDeviceShadow &s = d3d_shadow<0>();
  d3d_init_transforms<0>();
  for (int i = 0; i < 4; i++) s.material.diffuse[i] = s.material.ambient[i] = 1;
  s.vertex_shader = kLitFvf;
  for (uint32_t v = 0; v < kVertices; v++) {
    uint32_t at = kVertexData + kLitStride * v;
    const float vertex[6] = {(float)(v % 32), (float)(v / 32), 0.1f * (float)(v % 7), 0, 0.6f, 0.8f};
    for (uint32_t w = 0; w < 6; w++) put(at + 4 * w, f(vertex[w]));
    put(at + 24, 0xFF8040C0);
    put(at + 28, f(0.5f));
    put(at + 32, f(0.25f));
  }
}

// Nanoseconds per copy of bytes from guest memory into a host buffer of the same size.
double copy_ns(uint32_t bytes) {
  static uint8_t out[1 << 20];
  const uint8_t *in = guest_host_ptr(kVertexData);
  uint64_t start = host_clock_ns(), copies = 0;
  while (host_clock_ns() - start < 50000000ull) {
    for (int i = 0; i < 100; i++) {
      memcpy(out, in, bytes);
      benchmark::DoNotOptimize(out);
      benchmark::ClobberMemory();
    }
    copies += 100;
  }
  return (double)(host_clock_ns() - start) / (double)copies;
}

void BM_CpuFixedFunctionVerticesAgainstCopy(benchmark::State &state) {
  guest_memory();
  lit_scene((uint32_t)state.range(0));
  static CpuVertex out[kVertices];
  bool pre;
  double copy = copy_ns(kVertices * kLitStride);
  long before = bench_allocations();
  uint64_t start = host_clock_ns();
  for (auto _ : state) {
    d3d_ff_transform_cpu<0>(kLitFvf, kVertexData, kLitStride, 0, kVertices, out, &pre);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  double ns = (double)(host_clock_ns() - start) / (double)state.iterations();
  state.counters["vertices_per_s"] = (double)kVertices * 1e9 / ns;
  state.counters["copy_vertices_per_s"] = (double)kVertices * 1e9 / copy;
  state.counters["transform/copy"] = ns / copy;
  state.counters["allocs/iter"] = (double)(bench_allocations() - before) / (double)state.iterations();
}
BENCHMARK(BM_CpuFixedFunctionVerticesAgainstCopy)->Arg(0)->Arg(1)->Arg(8);

// ---- a draw through the whole path ----

const uint8_t kOff = 0, kOn = 1;
const char *no_folder(void) { return ""; }
const D3dCallbacks cpu_only = {&kOn, &kOn, &kOff, no_folder, {}, {}, {}, {}};

const uint32_t kDrawVertices = 64;
const uint32_t kDrawsPerFrame = 200;

// A triangle list of kDrawVertices lit vertices through the draw hook, as the guest calls it.
void draw_hook(void) {
  GuestState &g = guest_state();
  g.esp = kStack - 20;
  put(kStack - 20, 0x12345);
  put(kStack - 16, 5);
  put(kStack - 12, kDrawVertices);
  put(kStack - 8, kVertexData);
  put(kStack - 4, kLitStride);
  d3d_hook_draw_user_vertices<0>();
}

void BM_DrawPathAgainstRecordDraw(benchmark::State &state) {
  guest_memory();
  lit_scene(1);
  d3d_set_callbacks(&cpu_only);
  static CpuVertex vertices[kDrawVertices];
  bool pre;
  d3d_ff_transform_cpu<0>(kLitFvf, kVertexData, kLitStride, 0, kDrawVertices, vertices, &pre);
  const uint32_t *indices = d3d_sequential_indices(kDrawVertices);
  static DrawState ds;
  d3d_build_draw_state<0>(&ds, false);
  FrameRecord *r = gfx_current_record();
  // The reference: recording the same vertices alone, a frame of kDrawsPerFrame at a time.
  uint64_t start = host_clock_ns(), draws = 0;
  while (host_clock_ns() - start < 50000000ull) {
    for (uint32_t i = 0; i < kDrawsPerFrame; i++) gfx_record_draw(&ds, vertices, kDrawVertices, indices, kDrawVertices);
    gfx_frame_reset(r);
    draws += kDrawsPerFrame;
  }
  double record_ns = (double)(host_clock_ns() - start) / (double)draws;
  // A repeated frame through the path, once to grow everything, then counted.
  for (uint32_t i = 0; i < kDrawsPerFrame; i++) draw_hook();
  gfx_frame_reset(r);
  long before = bench_allocations();
  uint64_t path_start = host_clock_ns(), path_draws = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kDrawsPerFrame; i++) draw_hook();
    gfx_frame_reset(r);
    path_draws += kDrawsPerFrame;
  }
  double path_ns = (double)(host_clock_ns() - path_start) / (double)path_draws;
  state.counters["record_ns"] = record_ns;
  state.counters["path_ns"] = path_ns;
  state.counters["path/record"] = path_ns / record_ns;
  state.counters["allocs/frame"] = (double)(bench_allocations() - before) / (double)state.iterations();
  state.counters["dropped"] = d3d_draw_counters<0>().dropped;
  d3d_set_callbacks(nullptr);
}
BENCHMARK(BM_DrawPathAgainstRecordDraw);

// d3d_run_programs_cpu (fetch, run, convert) of a transform program over n vertices with a given
// number of kvr_vsh workers, against the interpreter alone: vsh_run_vertex serially over the same
// inputs fetched beforehand, in the same run. The ratio shows the fetch and conversion cost and the
// pool's gain.
void BM_ProgramsCpuAgainstInterpreter(benchmark::State &state) {
  guest_memory();
  const uint32_t n = (uint32_t)state.range(0), stride = 16, at = 0x00100000;
  std::vector<uint32_t> words = asm_transform_program();
  const uint32_t declaration[] = {0x20000000u, 0x40320000u, 0x40400003u, 0xFFFFFFFFu};
  static VertexProgram program;
  vsh_load_program(&program, words.data(), (uint32_t)words.size(), declaration, 4);
  const float rows[4][4] = {{2, 0, 0, 10}, {0, -3, 0, 20}, {0, 0, 0.5f, 0}, {0, 0, 1, 0}};
  for (uint32_t i = 0; i < 16; i++) guest_write32(d3d_layouts[0].vs_constants + 4 * i, bits(rows[i / 4][i % 4]));
  for (uint32_t i = 0; i < n; i++) {
    uint32_t v = at + stride * i;
    guest_write32(v, bits((float)i)), guest_write32(v + 4, bits(0.5f * (float)i));
    guest_write32(v + 8, bits(1.0f)), guest_write32(v + 12, 0xFF000000u | i);
  }
  std::vector<CpuVertex> out(n);
  // The reference: the interpreter alone over inputs fetched beforehand.
  std::vector<float> inputs((size_t)n * 64, 0.0f), outputs(64);
  for (uint32_t i = 0; i < n; i++) {
    float(*in)[4] = (float(*)[4]) & inputs[(size_t)i * 64];
    for (int r = 0; r < 16; r++) in[r][3] = 1;
    kvr_vsh_fetch(0x32, guest_host_ptr(at + stride * i), in[0]);
    kvr_vsh_fetch(0x40, guest_host_ptr(at + stride * i + 12), in[3]);
  }
  float constants[192][4] = {};
  memcpy(constants, rows, sizeof rows);
  uint64_t start = host_clock_ns(), runs = 0;
  while (host_clock_ns() - start < 50000000ull) {
    for (uint32_t i = 0; i < n; i++)
      vsh_run_vertex(&program, (const float(*)[4]) & inputs[(size_t)i * 64], constants, (float(*)[4])outputs.data());
    benchmark::ClobberMemory();
    runs++;
  }
  double interp_ns = (double)(host_clock_ns() - start) / (double)runs;
  state.counters["workers"] = vsh_pool_force_workers((int)state.range(1));
  d3d_run_programs_cpu<0>(&program, at, stride, 0, n, out.data());
  uint64_t run_start = host_clock_ns();
  for (auto _ : state) {
    d3d_run_programs_cpu<0>(&program, at, stride, 0, n, out.data());
    benchmark::ClobberMemory();
  }
  double run_ns = (double)(host_clock_ns() - run_start) / (double)state.iterations();
  state.counters["interp_ns"] = interp_ns;
  state.counters["run_ns"] = run_ns;
  state.counters["run/interp"] = run_ns / interp_ns;
  vsh_pool_force_workers(-1);
}
BENCHMARK(BM_ProgramsCpuAgainstInterpreter)
    ->ArgsProduct({{256, 1024, 10000, 100000}, {0, 3, 15}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// ---- pacing jitter ----

// The mean and the 99th percentile of a set of deviations, in microseconds.
void deviation_counters(benchmark::State &state, const char *name, std::vector<double> ns) {
  std::sort(ns.begin(), ns.end());
  double sum = 0;
  for (double v : ns) sum += v;
  state.counters[std::string(name) + "_mean_us"] = sum / (double)ns.size() / 1e3;
  state.counters[std::string(name) + "_p99_us"] = ns[(ns.size() * 99) / 100] / 1e3;
}

// Paced Swaps at one vblank a frame on the real clock: how far past its grid boundary each Swap
// returns. The reference, in the same run: bare host_delay_ns sleeps of the lengths the Swaps
// slept, and how far past their asked length each one wakes.
void BM_SwapPacingAgainstBareSleeps(benchmark::State &state) {
  guest_memory();
  d3d_reset_for_test<0>();
  d3d_set_clock(nullptr);
  d3d_shadow<0>().presentation_interval = 1;
  const uint64_t period = (uint64_t)d3d_vblank_period_ns<0>();
  const int kSwaps = 120;  // 2 s of frames
  std::vector<double> late, overshoot;
  std::vector<uint64_t> lengths;
  GuestState &g = guest_state();
  for (auto _ : state) {
    late.clear();
    overshoot.clear();
    lengths.clear();
    for (int i = 0; i <= kSwaps; i++) {
      uint64_t first = d3d_first_wait_ns<0>(), entry = host_clock_ns();
      g.esp = kStack - 8;
      d3d_hook_Swap<0>();
      uint64_t back = host_clock_ns();
      if (!first) continue;  // the first Swap starts the grid
      lengths.push_back(period - (entry - first) % period);
      late.push_back((double)((back - first) % period));
    }
    for (uint64_t length : lengths) {
      uint64_t t0 = host_clock_ns();
      host_delay_ns(length);
      overshoot.push_back((double)(host_clock_ns() - t0 - length));
    }
  }
  deviation_counters(state, "swap", late);
  deviation_counters(state, "sleep", overshoot);
  state.counters["swap/sleep_mean"] = state.counters["swap_mean_us"] / state.counters["sleep_mean_us"];
}
BENCHMARK(BM_SwapPacingAgainstBareSleeps)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
