// Specialised vertex programs are not made yet: they are off unless switched on, and no slot of
// the ready table is filled.
#include "gfx/vsh_ready.h"

std::atomic<int32_t> vsh_spec_ready[VSH_SPEC_SLOTS];
static std::atomic<bool> spec_enabled;

bool vsh_spec_enabled(void) { return spec_enabled.load(std::memory_order_relaxed); }
void vsh_spec_set_enabled(bool enabled) { spec_enabled.store(enabled, std::memory_order_relaxed); }

void vsh_spec_shader_counts(uint32_t *made, uint32_t *failed, uint32_t *waiting) {
  *made = *failed = *waiting = 0;
}
