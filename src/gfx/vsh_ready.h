// Specialised vertex-program shaders as the rest of the back end asks about them (whether they are on,
// which programs have theirs ready); the shader specialiser fills the ready table.
#pragma once
#include <atomic>
#include <cstdint>

enum : uint32_t { VSH_SPEC_SLOTS = 4096 };
// Slot (index & 0xFFF) holds program index + 1 once that program's own shader is ready.
extern std::atomic<int32_t> vsh_spec_ready[VSH_SPEC_SLOTS];
// Frame execution, per program draw: whether the program's draws are served by its own pipeline or
// the pre-pass. Clearing leaves a slot that holds another program's index alone. Counted in the
// statistics: a slot taken from another program (slots shared), a slot cleared (back on the CPU).
void gfx_mark_program_served(int32_t program_index, bool served);
bool vsh_spec_enabled(void);  // specialised vertex programs are on
void vsh_spec_set_enabled(bool enabled);
// Specialised shaders made, failed and still to come, for the statistics lines.
void vsh_spec_shader_counts(uint32_t *made, uint32_t *failed, uint32_t *waiting);
