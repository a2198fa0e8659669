// The specialiser's keys and build id: FNV-1a 64 over the interpreter source the shader is built
// from, then over the program or the setup, so that another source gives other keys.
#include <cstring>

#include "gfx/vsh_spec/vsh_spec.h"
#include "guest/vsh/vsh.h"
#include "host/hash.h"

static uint64_t nonzero(uint64_t key) { return key ? key : 1; }

// The sources with their NULs, hashed once.
static uint64_t vertex_source_hash(void) {
  static const uint64_t hash = host_fnv1a64(vsh_spec_vertex_source, vsh_spec_vertex_source_length + 1);
  return hash;
}

static uint64_t fragment_source_hash(void) {
  static const uint64_t hash =
      host_fnv1a64(vsh_spec_fragment_source, vsh_spec_fragment_source_length + 1, host_fnv1a64("ff", 2));
  return hash;
}

uint64_t vsh_spec_program_key(const VshGpuInstruction *words, uint32_t count) {
  static_assert(sizeof(VshGpuInstruction) == 32, "an instruction is 32 bytes");
  return nonzero(host_fnv1a64(words, (size_t)count * sizeof(VshGpuInstruction), vertex_source_hash()));
}

uint64_t vsh_spec_compute_key(uint64_t vertex_key) {
  uint8_t bytes[8];
  memcpy(bytes, &vertex_key, 8);  // little-endian host
  return nonzero(host_fnv1a64_byte(host_fnv1a64(bytes, 8), 0x43));
}

uint64_t vsh_spec_fragment_key(const FragmentSetup &setup) {
  return nonzero(host_fnv1a64(&setup, sizeof setup, fragment_source_hash()));
}

uint64_t vsh_spec_build_id(void) {
  uint64_t hash = host_fnv1a64(vsh_spec_vertex_source, vsh_spec_vertex_source_length + 1);
  return host_fnv1a64(vsh_spec_fragment_source, vsh_spec_fragment_source_length + 1, hash);
}
