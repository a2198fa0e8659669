// The renderer's steps whose modules are not made yet; see stand_ins.h.
#include "gfx/stand_ins.h"

#include <cstring>

#include "gfx/vsh_spec/vsh_spec.h"

bool vsh_spec_fragments_enabled(void) { return false; }
void vsh_spec_fragment_setup(const FfFragmentBlock &, bool pixel_shader, FragmentSetup *out) {
  memset(out, 0, sizeof *out);
  out->pixel_shader = pixel_shader;
}
int32_t vsh_spec_request_vertex(uint64_t, const VshGpuInstruction *, uint32_t, const void **, uint64_t *) { return -1; }
int32_t vsh_spec_request_fragment(uint64_t, const FragmentSetup &, const void **, uint64_t *) { return -1; }
int32_t vsh_spec_request_compute(uint64_t, const VshGpuInstruction *, uint32_t, const void **, uint64_t *) {
  return -1;
}
bool vsh_spec_lookup(uint64_t, const void **, uint64_t *) { return false; }
