// Whether specialised vertex programs are on (KVR_VSH_SPEC, read once; tests may set it), the
// ready table, and the specialiser's counts for the statistics lines.
#include "gfx/vsh_ready.h"

#include "gfx/gfx_internal.h"
#include "gfx/vsh_spec/vsh_spec.h"

std::atomic<int32_t> vsh_spec_ready[VSH_SPEC_SLOTS];

void gfx_mark_program_served(int32_t program_index, bool served) {
  if (program_index < 0) return;
  std::atomic<int32_t> &slot = vsh_spec_ready[program_index & (VSH_SPEC_SLOTS - 1)];
  int32_t mine = program_index + 1;
  if (served) {
    int32_t was = slot.exchange(mine, std::memory_order_acq_rel);
    if (was && was != mine) gfx_stats.slots_shared++;  // another program of the same slot loses it
    return;
  }
  if (slot.compare_exchange_strong(mine, 0, std::memory_order_acq_rel)) gfx_stats.back_on_cpu++;
}

static std::atomic<int> spec_enabled{-1};  // -1: the switch not read yet

bool vsh_spec_enabled(void) {
  int on = spec_enabled.load(std::memory_order_relaxed);
  if (on < 0) {
    int expected = -1;
    spec_enabled.compare_exchange_strong(expected, vsh_spec_read_vertex_switch() ? 1 : 0);
    on = spec_enabled.load(std::memory_order_relaxed);
  }
  return on == 1;
}
void vsh_spec_set_enabled(bool enabled) { spec_enabled.store(enabled ? 1 : 0, std::memory_order_relaxed); }

void vsh_spec_shader_counts(uint32_t *made, uint32_t *failed, uint32_t *waiting) {
  double ms = 0;
  vsh_spec_stats(made, failed, waiting, &ms);
}
