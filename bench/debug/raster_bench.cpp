// The reference renderer's rasteriser on the program path: a 512 x 512 surface covered by two
// triangles, in pixels per second at 1, 4 and 8 threads, against a plain memset fill of the same
// surface in the same run. Each run also reports the allocations of its repeated scene (none
// expected once the pool, depth buffer and caches exist).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "alloc_counter.h"
#include "debug/nv2a.h"
#include "debug/nv2a_raster.h"
#include "debug/pushbuffer.h"
#include "guest/guest_access.h"
#include "push_scene.h"
#include "support/pushbuffer_builder.h"
#include "support/vsh_asm.h"

namespace {

constexpr uint32_t kWindowBytes = 1u << 20, kRam = 4u << 20;
constexpr uint32_t kSide = 512, kSurface = 0x100000, kVerts = 0x80000, kColours = 0x81000;

uint32_t bits(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}

// Guest memory, with the scene's push buffer in the window and its vertices and surface in RAM
// (no contiguous arena: the offsets are guest addresses as they are).
struct Scene : PushScene {
  Scene() : PushScene(kRam, kWindowBytes) {
    const float s = (float)kSide;
    const float pos[16] = {0, 0, 0.5f, 1, s, 0, 0.5f, 1, s, s, 0.5f, 1, 0, s, 0.5f, 1};
    const uint32_t colours[4] = {0xFF204080, 0xFF804020, 0xFF102030, 0xFF408020};
    memcpy(memory.host(kVerts), pos, sizeof pos);
    memcpy(memory.host(kColours), colours, sizeof colours);
    PushBufferBuilder b(start);
    b.method(0, 0x0210, {kSurface}).method(0, 0x020C, {kSide * 4}).method(0, 0x0208, {5});
    b.method(0, 0x0200, {kSide << 16}).method(0, 0x0204, {kSide << 16});
    AsmInsn mov0, mov3;
    mov0.mac = mov3.mac = 1;
    mov0.a = mov3.a = asm_v();
    mov0.out_mask = mov3.out_mask = 0xF;
    mov3.input = 3;
    mov3.out_address = 3;
    std::vector<uint32_t> program = asm_program({mov0, mov3});
    b.method(0, 0x1E9C, {0});
    for (size_t i = 1; i < program.size(); i++) b.method(0, 0x0B00, {program[i]});
    b.method(0, 0x1EA0, {0}).method(0, 0x1E94, {2});
    b.method(0, 0x0AF0, {bits(1), bits(1), bits(1), bits(1)}).method(0, 0x0A20, {0, 0, 0, 0});
    b.method(0, 0x0214, {0x300000}).method(0, 0x030C, {1}).method(0, 0x0354, {0x207}).method(0, 0x035C, {1});
    b.method(0, 0x1720, {kVerts}).method(0, 0x1760, {2u | 4u << 4 | 16u << 8});
    b.method(0, 0x172C, {kColours}).method(0, 0x176C, {0u | 4u << 4 | 4u << 8});
    b.method(0, 0x17FC, {8}).same(0, 0x1800, {0x00010000, 0x00030002}).method(0, 0x17FC, {0});
    end = b.place(memory.host(0)).second;
  }
};

void BM_RasterProgramPath(benchmark::State &state) {
  setenv("RECOMP_PB_EXEC", "1", 1);
  Scene scene;
  xbox_PushBufferResetForTest();
  xbox_Nv2aResetForTest();
  xbox_Nv2aSetImageRange(0, 0);
  xbox_Nv2aRasterSetThreads((uint32_t)state.range(0));
  xbox_PushBufferScan(scene.start, scene.end);  // warms the pool, the depth buffer and the caches
  long before = bench_allocations();
  for (auto _ : state) xbox_PushBufferScan(scene.start, scene.end);
  long allocations = bench_allocations() - before;
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
  state.counters["allocations"] = (double)allocations;
  state.counters["Mpixels/s"] =
      benchmark::Counter((double)kSide * kSide / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  xbox_Nv2aRasterSetThreads(1);
  xbox_Nv2aResetForTest();
  unsetenv("RECOMP_PB_EXEC");
}

// The reference: the same surface filled with memset.
void BM_MemsetSurface(benchmark::State &state) {
  std::vector<uint8_t> surface(kSide * kSide * 4);
  for (auto _ : state) {
    memset(surface.data(), 0x5A, surface.size());
    benchmark::DoNotOptimize(surface.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
  state.counters["Mpixels/s"] =
      benchmark::Counter((double)kSide * kSide / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_MemsetSurface);
BENCHMARK(BM_RasterProgramPath)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace
