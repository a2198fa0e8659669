// The Direct3D layer's hot paths against references measured in the same run: a wrapping hook's
// call (the hook, the hooked-translation lookup, the translation) against a direct call of the same
// translation, and building a textured, lit, pixel-shaded DrawState against a plain copy of its
// 1104 bytes; allocations in the steady state.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "../alloc_counter.h"
#include "d3d/d3d.h"
#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "guest/guest_state.h"
#include "guest/hooked.h"
#include "host/clock.h"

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

}  // namespace
