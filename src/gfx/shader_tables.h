// The tables through which frame execution finds the specialised shaders: fragment setups by
// fragment key, vertex programs by their place in the program-word store, and the vertex shaders
// made of the programs' SPIR-V by program key. All belong to the main thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "gpu/gpu.h"

struct FfFragmentBlock;
struct FragmentSetup;
struct VshGpuInstruction;

enum : uint32_t {
  GFX_FRAGMENT_SETUP_SLOTS = 4096,
  GFX_FRAGMENT_SETUPS_CLAIMED = 3072,  // at most this many slots are ever claimed
  GFX_PROGRAM_SLOTS = 4096,
  GFX_PROGRAMS_CLAIMED = 3072,  // so that a program never seen ends its probe at an empty slot soon
};

// The fragment key of the draw's setup when its own shader exists (the shader in *shader), else
// 0 with *shader null; notes whether that shader is still being made (gfx_fragment_setup_pending).
uint64_t gfx_fragment_setup_key(const FfFragmentBlock &block, bool pixel_shader, GpuShader **shader);
bool gfx_fragment_setup_pending(void);  // of the last gfx_fragment_setup_key
// The key's fragment shader, asking the specialiser when a setup is given; null while pending,
// when it failed, and for a key without a slot when the table has given out all of its slots.
GpuShader *gfx_fragment_setup_shader(uint64_t key, const FragmentSetup *setup);
int32_t gfx_fragment_setup_state(uint64_t key);  // 0 waiting, 1 made, -1 failed or no slot

// The key of the program's own vertex shader when that shader is ready and made, else 0. The
// program is the count instructions at 16-byte unit start of the program words.
uint64_t gfx_program_key(const uint32_t *words, uint32_t word_count, int32_t start, uint32_t count);
int32_t gfx_program_state(int32_t start, uint32_t count);  // 0 empty or no slot, 1 asked, 2 ready, -1 failed
// The program key's vertex shader, made from the specialiser's SPIR-V on first use; null when it
// is not available or cannot be made (remembered).
GpuShader *gfx_program_shader(uint64_t key);

// What the tables ask of the specialiser and the GPU; a test gives its own (null: the real ones).
struct GfxShaderSource {
  uint64_t (*program_key)(const VshGpuInstruction *words, uint32_t count);
  int32_t (*request_vertex)(uint64_t key, const VshGpuInstruction *words, uint32_t count, const void **spirv,
                            uint64_t *size);
  int32_t (*request_fragment)(uint64_t key, const FragmentSetup &setup, const void **spirv, uint64_t *size);
  bool (*lookup)(uint64_t key, const void **spirv, uint64_t *size);
  GpuShader *(*make_shader)(const void *spirv, size_t bytes, GpuShaderStage stage, uint32_t samplers,
                            uint32_t uniform_buffers, uint32_t storage_buffers);
};
void gfx_set_shader_source_for_test(const GfxShaderSource *source);
void gfx_shader_tables_reset_for_test(void);  // releases the shaders and empties the tables
