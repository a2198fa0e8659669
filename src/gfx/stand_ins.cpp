// The renderer's steps whose modules are not made yet; see stand_ins.h.
#include "gfx/stand_ins.h"

void gfx_pipelines_replay_saved(void) {}

uint64_t gfx_program_key(const uint32_t *, uint32_t, int32_t, uint32_t) { return 0; }
int32_t vsh_spec_request_compute(uint64_t, const VshGpuInstruction *, uint32_t, const void **, uint64_t *) {
  return -1;
}
