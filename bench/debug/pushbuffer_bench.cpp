// The push-buffer scanner: words per second over a 1 MB synthetic push buffer, inventory only and
// with the executor, against a plain loop summing the same words in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "debug/nv2a.h"
#include "debug/pushbuffer.h"
#include "guest/guest_access.h"
#include "push_scene.h"
#include "support/pushbuffer_builder.h"

namespace {

constexpr uint32_t kWindow = 0x80000000, kWindowBytes = 4u << 20, kRam = 1u << 20, kBytes = 1u << 20;

// Guest memory with 1 MB of typical methods (render state, clip, vertex words, non-increasing runs).
struct Scene : PushScene {
  Scene() : PushScene(kRam, kWindowBytes) {
    PushBufferBuilder b(start);
    while (b.end() - start < kBytes - 64) {
      b.method(0, 0x0300, {1, 0, 0, 1}).method(0, 0x0200, {640u << 16, 480u << 16});
      b.same(0, 0x1818, {1, 2, 3, 4, 5, 6}).method(0, 0x0A20, {0, 0, 0, 0}).method(1, 0x0100, {0});
    }
    end = b.place(memory.host(0)).second;
  }
};

void scan(benchmark::State &state, bool exec) {
  setenv("RECOMP_PB_SCAN", "1", 1);
  if (exec) setenv("RECOMP_PB_EXEC", "1", 1); else unsetenv("RECOMP_PB_EXEC");
  Scene scene;
  xbox_PushBufferResetForTest();
  xbox_Nv2aResetForTest();
  for (auto _ : state) xbox_PushBufferScan(scene.start, scene.end);
  state.SetItemsProcessed(state.iterations() * ((scene.end - scene.start) / 4));
  guest_windows_clear();
}

void BM_ScanInventory(benchmark::State &state) { scan(state, false); }
void BM_ScanExecute(benchmark::State &state) { scan(state, true); }

// The reference: the same words summed.
void BM_SumWords(benchmark::State &state) {
  Scene scene;
  const uint32_t *w = (const uint32_t *)scene.memory.host(scene.start);
  uint32_t n = (scene.end - scene.start) / 4;
  for (auto _ : state) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; i++) sum += w[i];
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * n);
  guest_windows_clear();
}

BENCHMARK(BM_SumWords);
BENCHMARK(BM_ScanInventory);
BENCHMARK(BM_ScanExecute);

}  // namespace
