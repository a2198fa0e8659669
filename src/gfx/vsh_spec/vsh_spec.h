// The shader specialiser's interface: each vertex program and each fragment setup the renderer
// meets gets a shader of its own, generated from the interpreter's source with the program or the
// setup written in, compiled in the background and kept on disk in the data folder's `shaders`.
#pragma once
#include <cstddef>
#include <cstdint>

struct FfFragmentBlock;
struct VshGpuInstruction;

// The part of a draw's fragment uniform block that decides which code a fragment runs; the key of
// a specialised fragment shader. Fields a form does not use are 0.
struct FragmentSetup {
  int32_t pixel_shader;  // 0 texture stages, 1 register-combiner pixel shader
  int32_t color_op[4][4];
  int32_t alpha_op[4][4];
  int32_t stage_misc[4][4];
  int32_t alpha_test_enable, alpha_func, specular_enable, fog_enable, fog_mode;
  int32_t ps_rgb_in[8], ps_rgb_out[8], ps_a_in[8], ps_a_out[8];
  int32_t ps_final[4];
};
static_assert(sizeof(FragmentSetup) == 360, "a fragment setup is 90 integers");

// ---- the builder ----
// Starts the "vsh_spec" thread when specialisation is on; whether it runs.
bool vsh_spec_start(void);
// Made, failed and waiting requests and the milliseconds spent building; zeros before the start.
void vsh_spec_stats(uint32_t *made, uint32_t *failed, uint32_t *waiting, double *ms);
// KVR_VSH_SPEC: on when set and not beginning with "0" ("0" is logged once); read once by
// vsh_spec_enabled.
bool vsh_spec_read_vertex_switch(void);

// ---- requests (0 waiting, 1 made with the SPIR-V in the outputs, -1 failed or off) ----
bool vsh_spec_fragments_enabled(void);
void vsh_spec_fragment_setup(const FfFragmentBlock &block, bool pixel_shader, FragmentSetup *out);
uint64_t vsh_spec_fragment_key(const FragmentSetup &setup);                     // never 0
uint64_t vsh_spec_program_key(const VshGpuInstruction *words, uint32_t count);  // never 0
uint64_t vsh_spec_compute_key(uint64_t vertex_key);  // the compute form's; never 0
int32_t vsh_spec_request_vertex(uint64_t key, const VshGpuInstruction *words, uint32_t count, const void **spirv,
                                uint64_t *size);
int32_t vsh_spec_request_fragment(uint64_t key, const FragmentSetup &setup, const void **spirv, uint64_t *size);
// A made shader without building one: from memory, else from the disk cache.
bool vsh_spec_lookup(uint64_t key, const void **spirv, uint64_t *size);

int32_t vsh_spec_request_compute(uint64_t key, const VshGpuInstruction *words, uint32_t count, const void **spirv,
                                 uint64_t *size);  // key: the program's vertex key

// ---- generation and compilation ----
// A growing text (vsh_spec_append grows it as needed; failed after an allocation failure).
struct VshSpecText {
  char *text = nullptr;
  size_t length = 0, capacity = 0;
  bool failed = false;
};
void vsh_spec_append(VshSpecText *text, const char *format, ...) __attribute__((format(printf, 2, 3)));
void vsh_spec_text_free(VshSpecText *text);
// The program's rows, outputs and operands are within the interpreter's registers; 0 instructions fail.
bool vsh_spec_validate(const VshGpuInstruction *words, uint32_t count);
// The vertex source with the program as straight-line `run_spec`; false for an invalid program.
bool vsh_spec_generate_glsl(const VshGpuInstruction *words, uint32_t count, bool compute, VshSpecText *out);
// The fragment source with the setup written in as constants.
bool vsh_spec_fragment_glsl(const FragmentSetup &setup, VshSpecText *out);
// Kind 0 vertex, 1 fragment, 2 compute; the SPIR-V in a buffer for SDL_free. A failure is logged
// ("gfx: <what> <key>: <glslang's log>").
bool vsh_spec_compile(const char *text, int32_t kind, uint64_t key, uint32_t **spirv, uint64_t *size);
typedef bool (*VshSpecCompileFn)(const char *text, int32_t kind, uint64_t key, uint32_t **spirv, uint64_t *size);
void vsh_spec_set_compile_for_test(VshSpecCompileFn fn);  // null: vsh_spec_compile
// Waits (at most ms) until the builder, when started, has checked its disk cache and has no request
// waiting: it then reads neither the settings record nor the data folder until the next request.
// A test calls it before taking either away. True when quiet.
bool vsh_spec_wait_quiet_for_test(uint32_t ms);
// Forgets every request and frees its SPIR-V, as a new process would start, once the builder has
// nothing left to build; the caller holds none of the table's SPIR-V (the shaders made from it may
// stay) and asks nothing meanwhile. The pre-pass keeps compute forms' SPIR-V: release it first
// (gfx_vout_release).
void vsh_spec_forget_for_test(void);

// ---- the shader sources, as built into the program, each followed by a NUL ----
extern const char vsh_spec_vertex_source[];
extern const size_t vsh_spec_vertex_source_length;  // without the NUL
extern const char vsh_spec_fragment_source[];
extern const size_t vsh_spec_fragment_source_length;

// ---- the disk cache: shaders/vsh-%016llx.spv ("KVSP", key low, key high, 0, SPIR-V) ----
struct ShaderCacheHeader {
  char magic[4];  // "KVSP"
  uint32_t key_low, key_high;
  uint32_t zero;  // ignored on reading
};
static_assert(sizeof(ShaderCacheHeader) == 16, "the shader file's head is 16 bytes");

uint64_t vsh_spec_build_id(void);  // FNV-1a 64 over both sources with their NULs
// The shader file's path under the data folder; false (out empty) without a data folder.
bool vsh_spec_spv_path(char *out, size_t size, uint64_t key);
// The key's SPIR-V as its file frames it (the caller frees it with SDL_free). A file that is
// short, misaligned, of another key or without the SPIR-V magic is deleted, and false returned.
bool vsh_spec_spv_read(uint64_t key, void **spirv, uint64_t *size);
// vsh_spec_spv_read, then SPIRV-Tools' validator: a well-framed file whose module is not valid is
// deleted too, so that the key is built again instead of reaching the driver.
bool vsh_spec_spv_load(uint64_t key, void **spirv, uint64_t *size);
void vsh_spec_spv_write(uint64_t key, const void *spirv, uint64_t size);  // a temporary file, then a rename
// The stamp check of the specialiser's start: shader files of other sources are removed.
void vsh_spec_check_build(void);
