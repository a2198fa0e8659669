// The render-callback pool guard's run over a 100-node list, against calling the same 100
// callbacks straight through program_host_function in the same run: the ratio is what the node
// checks, the replayed stack discipline and the routine's three helper calls add.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "app/patches.h"
#include "guest/dispatch.h"
#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "guest/guest_state.h"
#include "guest/program_table.h"
#include "support/guest_memory_fixture.h"

namespace {

constexpr uint32_t kRam = 16u << 20, kBase = 0x00400000, kList = 0x00410000, kFunc = 0x00020000;
constexpr uint32_t kNodes = 100, kTop = 0x00E00000;

uint32_t calls = 0;
void callback(void) {
  calls += guest_read32(guest_state().esp + 4);
  guest_state().esp += 4;
}
void ret_only(void) { guest_state().esp += 4; }

struct Scene {
  GuestMemoryFixture memory{kRam};
  Scene() {
    if (!memory.ok()) abort();
    guest_windows_clear();
    guest_window_add(0, kRam, nullptr);
    static const DispatchRow rows[] = {
        {kFunc, callback}, {0x2AC080, ret_only}, {0x2AC930, ret_only}, {0x2AC9C0, ret_only}};
    dispatch_bind<0>(rows, 4);
    dispatch_map_build<0>();
    program_set_current(0);
    guest_write32(POOL_CAPACITY, 128);
    guest_write32(POOL_USED, kNodes);
    guest_write32(POOL_BASE, kBase);
    for (uint32_t n = 0; n < kNodes; n++) {
      uint32_t node = kBase + POOL_NODE_BYTES * n;
      guest_write32(node, kFunc);
      guest_write32(node + 4, 1);
      guest_write32(node + 8, n + 1 < kNodes ? node + POOL_NODE_BYTES : 0);
    }
    guest_write32(kList, kBase);
  }
  ~Scene() {
    dispatch_unbind<0>();
    guest_windows_clear();
  }
};

void BM_PoolRunCallbacks(benchmark::State &state) {
  Scene scene;
  GuestState &g = guest_state();
  for (auto _ : state) {
    g.esp = kTop - 8;
    guest_write32(g.esp, 0x11C0DE);
    guest_write32(g.esp + 4, kList);
    pool_hook_run_callbacks<0>();
  }
  if (calls != state.iterations() * kNodes) state.SkipWithError("not every callback ran");
  state.SetItemsProcessed(state.iterations() * kNodes);
  calls = 0;
}
BENCHMARK(BM_PoolRunCallbacks);

// Reference: the same callbacks looked up and called with their argument pushed, nothing checked.
void BM_DirectCallbacks(benchmark::State &state) {
  Scene scene;
  GuestState &g = guest_state();
  for (auto _ : state) {
    g.esp = kTop;
    for (uint32_t n = 0; n < kNodes; n++) {
      uint32_t node = kBase + POOL_NODE_BYTES * n;
      g.esp -= 8;
      guest_write32(g.esp + 4, guest_read32(node + 4));
      guest_write32(g.esp, 0x44A3E);
      if (GuestFn fn = program_host_function(guest_read32(node))) fn();
      g.esp += 4;
    }
  }
  if (calls != state.iterations() * kNodes) state.SkipWithError("not every callback ran");
  state.SetItemsProcessed(state.iterations() * kNodes);
  calls = 0;
}
BENCHMARK(BM_DirectCallbacks);

}  // namespace
