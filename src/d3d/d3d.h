// The Direct3D 8 layer: hooks that stand in for chosen functions of the guest's own Direct3D
// library, the host copy of what they were given (the device shadow), the snapshot of the state a
// draw needs (DrawState), and the guest library state read in place.
//
// The layer exists once per guest program (the template argument, 0 "kavo", 1 "ts1"): each copy
// has its own static state and its program's guest addresses (D3dProgramLayout), and only the
// current program's copy is ever called. A hook is a guest host function: the guest return address
// is at guest [ESP], its stack arguments at [ESP+4] onward, register arguments in ECX and EDX. A
// hook that replaces its function sets EAX and removes 4 plus its argument bytes from ESP; a
// wrapping hook reads its arguments and calls the hooked translation, which returns as the guest
// function does.
#pragma once
#include <cstdint>

#include "gfx/draw_records.h"

struct VertexProgram;
struct VshGpuInstruction;

// ---- the hooks of both programs, in guest address order ----
// X(name, program-0 address, program-1 address, stack arguments the guest function removes)
#define D3D_HOOK_TABLE(X)                                   \
  X(game_inline_begin, 0x279D30, 0x1A8E10, 2)               \
  X(game_inline_end, 0x279E50, 0x1A8F30, 0)                 \
  X(SetRenderTarget, 0x2AD9C0, 0x2192A0, 2)                 \
  X(set_gamma_ramp, 0x2AD9E0, 0x2192C0, 2)                  \
  X(set_transform, 0x2ADAA0, 0x219380, 2)                   \
  X(set_material, 0x2ADBE0, 0x2194C0, 1)                    \
  X(block_until_vblank, 0x2ADCB0, 0x219580, 0)              \
  X(get_back_buffer, 0x2ADF50, 0x219820, 0)                 \
  X(CopyRects, 0x2AE0C0, 0x219990, 5)                       \
  X(set_viewport, 0x2AE3B0, 0x219C80, 1)                    \
  X(LightEnable, 0x2AE6F0, 0x219FC0, 2)                     \
  X(set_texture, 0x2AE810, 0x21A0E0, 2)                     \
  X(set_indices, 0x2AE9C0, 0x21A290, 2)                     \
  X(draw_user_vertices, 0x2AF010, 0x226170, 4)              \
  X(draw_indexed_user_vertices, 0x2AF170, 0x2262D0, 5)      \
  X(draw_vertices, 0x2AF2B0, 0x226410, 3)                   \
  X(draw_indexed_vertices, 0x2AF350, 0x2264B0, 3)           \
  X(set_vertex_data2f, 0x2AF5C0, 0x226720, 3)               \
  X(set_vertex_data4f, 0x2AF600, 0x226760, 5)               \
  X(begin, 0x2AF660, 0x2267C0, 1)                           \
  X(end, 0x2AF6A0, 0x226800, 0)                             \
  X(CreateVertexShader, 0x2B1630, 0x21C690, 4)              \
  X(SetVertexShaderConstant1, 0x2B1770, 0x21C7D0, 0)        \
  X(SetVertexShaderConstant4, 0x2B17D0, 0x21C830, 0)        \
  X(SetVertexShaderConstantNotInline, 0x2B1960, 0x21C9C0, 1) \
  X(set_stream_source, 0x2B19A0, 0x21CA00, 3)               \
  X(SetShaderConstantMode, 0x2B1B10, 0x21CB70, 1)           \
  X(set_vertex_shader, 0x2B1D70, 0x21CDD0, 1)               \
  X(sub_2B2F10, 0x2B2F10, 0x21DB60, 0)                      \
  X(sub_2B30B0, 0x2B30B0, 0x21DD00, 2)                      \
  X(CreateDevice, 0x2B3510, 0x21E160, 6)                    \
  X(Clear, 0x2B53F0, 0x220370, 6)                           \
  X(Swap, 0x2BAFC0, 0x225F40, 1)                            \
  X(set_pixel_shader, 0x2BB5D0, 0x226E40, 1)                \
  X(set_pixel_shader_constant, 0x2BB7D0, 0x227040, 3)

#define D3D_HOOK_INDEX(name, va0, va1, args) D3D_HOOK_##name,
enum D3dHook : uint32_t { D3D_HOOK_TABLE(D3D_HOOK_INDEX) D3D_HOOK_COUNT };
#undef D3D_HOOK_INDEX
extern const char *const d3d_hook_names[D3D_HOOK_COUNT];  // "d3d_hook_" + the table's name
extern const uint8_t d3d_hook_arguments[D3D_HOOK_COUNT];  // the table's stack arguments

// ---- every guest address of one program ----
struct D3dProgramLayout {
  // the guest library's globals
  uint32_t device_pointer;         // u32: the guest device object, 0 before CreateDevice
  uint32_t switch_word;            // u32: nonzero makes the device routine hook run its translation
  uint32_t stage_blocks;           // 4 texture-stage blocks of D3D_STAGE_BLOCK_BYTES
  uint32_t render_states;          // u32 per render-state slot
  uint32_t simple_methods;         // D3D_SIMPLE_STATES u32: method word of slots 57 on
  uint32_t vs_constants;           // 192 registers of 16 bytes
  uint32_t constant_mode_source;   // 12 u32
  uint32_t inline_put;             // u32: the game's inline-vertex put position
  // the program's code
  uint32_t code_start, code_end;   // [start, end): the code the light trace reports calls from
  uint32_t movie_call_site;        // call-site word of the movie picture's draw; 0: none
  uint32_t simple_state_setter;    // function whose translation calls the simple-state probe; 0: none
  // the game's frame limiter (program 1)
  uint32_t frame_limiter;          // 0: none
  uint32_t vblank_counter;         // u32 advanced by the game's vblank callback
  uint32_t last_frame_count;       // u32
  uint32_t hooks[D3D_HOOK_COUNT];  // entry of each hooked function
};

#define D3D_HOOK_VA0(name, va0, va1, args) va0,
#define D3D_HOOK_VA1(name, va0, va1, args) va1,
inline constexpr D3dProgramLayout d3d_layouts[2] = {
    {0x2BD708, 0x2BD70C, 0x2BD718, 0x2BD918, 0x310BFC, 0x2BEB08, 0x2BC618, 0x4EB1EC, 0x11000, 0x2AC080, 0x688E3,
     0x2AF710, 0, 0, 0, {D3D_HOOK_TABLE(D3D_HOOK_VA0)}},
    {0x228F78, 0x228F7C, 0x228F88, 0x229188, 0x6E7854, 0x22A368, 0x227EA0, 0x98D99C, 0x11000, 0x219280, 0,
     0, 0x124437, 0x98D6C0, 0x92D4A4, {D3D_HOOK_TABLE(D3D_HOOK_VA1)}},
};
#undef D3D_HOOK_VA0
#undef D3D_HOOK_VA1

// ---- the guest library's own layout, shared by both programs ----
enum : uint32_t {
  // device object (offsets from the device pointer)
  D3D_DEVICE_ADDRESS = 0,          // address word, when flags bit 2 is clear
  D3D_DEVICE_FLAGS = 8,
  D3D_DEVICE_KEPT_ADDRESS = 44,
  D3D_DEVICE_ADDRESS_ALT = 860,    // address word, when flags bit 2 is set
  D3D_DEVICE_FIRST_LIGHT = 920,    // guest address of the first enabled light, 0 none
  D3D_DEVICE_BACK_BUFFERS = 8640,  // 3 surface addresses
  D3D_DEVICE_AUX = 9148,           // guest address of a record whose +64 takes the masked address word
  D3D_DEVICE_VBLANK_CALLBACK = 9552,
  D3D_AUX_ADDRESS = 64,
  D3D_FLAG_ALT_ADDRESS = 0x4,
  D3D_FLAG_RUN_TRANSLATION = 0x2000,
  D3D_DEVICE_BACK_BUFFER_COUNT = 3,
  // light records
  D3D_LIGHT_WORDS = 26,
  D3D_LIGHT_NEXT = 140,
  D3D_MAX_LIGHTS = 8,
  // texture-stage blocks
  D3D_STAGES = 4,
  D3D_STAGE_BLOCK_BYTES = 128,
  D3D_TSS_ADDRESS_U = 0, D3D_TSS_ADDRESS_V = 4, D3D_TSS_MAG_FILTER = 12, D3D_TSS_MIN_FILTER = 16,
  D3D_TSS_MIP_FILTER = 20, D3D_TSS_COLOR_OP = 48, D3D_TSS_COLOR_ARG0 = 52, D3D_TSS_COLOR_ARG1 = 56,
  D3D_TSS_COLOR_ARG2 = 60, D3D_TSS_ALPHA_OP = 64, D3D_TSS_ALPHA_ARG0 = 68, D3D_TSS_ALPHA_ARG1 = 72,
  D3D_TSS_ALPHA_ARG2 = 76, D3D_TSS_RESULT_ARG = 80, D3D_TSS_TRANSFORM_FLAGS = 84, D3D_TSS_BUMP_MAT = 88,
  D3D_TSS_BUMP_LUM_SCALE = 104, D3D_TSS_BUMP_LUM_OFFSET = 108, D3D_TSS_TEXCOORD_INDEX = 112,
  // resources
  D3D_RESOURCE_DATA = 4,
  D3D_RESOURCE_FORMAT = 12,
  D3D_RESOURCE_SIZE = 16,
  D3D_PIXEL_SHADER_DEFINITION = 8,
  D3D_DATA_TO_GUEST = 0x80000000,  // a data word | this = its guest address
  D3D_PS_DEFINITION_WORDS = 60,
  // the simple render states' method table
  D3D_SIMPLE_STATES = 27,
  D3D_SIMPLE_FIRST_SLOT = 57,
};

// Render-state slots the layer reads.
enum : uint32_t {
  RS_ZFUNC = 57, RS_ALPHAFUNC = 58, RS_ALPHABLENDENABLE = 59, RS_ALPHATESTENABLE = 60, RS_ALPHAREF = 61,
  RS_SRCBLEND = 62, RS_DESTBLEND = 63, RS_ZWRITEENABLE = 64, RS_COLORWRITEENABLE = 67, RS_STENCILZFAIL = 68,
  RS_STENCILPASS = 69, RS_STENCILFUNC = 70, RS_STENCILREF = 71, RS_STENCILMASK = 72, RS_STENCILWRITEMASK = 73,
  RS_BLENDOP = 74, RS_SLOPESCALEDEPTHBIAS = 77, RS_DEPTHBIAS = 78, RS_SOLIDOFFSETENABLE = 81, RS_FOGENABLE = 92,
  RS_FOGTABLEMODE = 93, RS_FOGSTART = 94, RS_FOGEND = 95, RS_FOGDENSITY = 96, RS_LIGHTING = 102,
  RS_SPECULARENABLE = 103, RS_COLORVERTEX = 105, RS_SPECULARMATERIALSOURCE = 110,
  RS_DIFFUSEMATERIALSOURCE = 111, RS_AMBIENTMATERIALSOURCE = 112, RS_EMISSIVEMATERIALSOURCE = 113,
  RS_AMBIENT = 115, RS_POINTSIZE = 116, RS_POINTSIZE_MIN = 117, RS_POINTSPRITEENABLE = 118,
  RS_POINTSCALEENABLE = 119, RS_POINTSCALE_A = 120, RS_POINTSCALE_B = 121, RS_POINTSCALE_C = 122,
  RS_POINTSIZE_MAX = 123, RS_FOGCOLOR = 138, RS_ZENABLE = 143, RS_STENCILENABLE = 144, RS_STENCILFAIL = 145,
  RS_CULLMODE = 147, RS_TEXTUREFACTOR = 148, RS_SHADOWFUNC = 156,
};

// ---- the device shadow: the host copy of what the wrapping hooks were given ----
enum : uint32_t {
  D3D_TRANSFORMS = 10,
  D3D_TS_VIEW = 0, D3D_TS_PROJECTION = 1, D3D_TS_TEXTURE0 = 2, D3D_TS_WORLD = 6,
  D3D_STREAMS = 16,
  D3D_MAX_BACK_BUFFERS = 8,
  D3D_VERTEX_SHADER_SLOTS = 256,
  D3D_PS_CONSTANTS = 16,
  D3D_MAX_PIXEL_SHADERS = 64,  // distinct pixel shaders logged
};

struct VertexShaderSlot {
  uint32_t handle;
  VertexProgram *program;
};

struct D3dMaterial {
  float diffuse[4], ambient[4], specular[4], emissive[4];  // RGBA
  float power;
};

struct D3dViewport {
  uint32_t x, y, width, height;
  float min_z, max_z;
};

struct D3dDeviceShadow {
  uint32_t stage_texture[D3D_STAGES];  // texture object per stage, 0 none
  uint32_t stream0_buffer, stream0_stride;
  uint32_t stream_buffer[D3D_STREAMS], stream_stride[D3D_STREAMS];
  uint32_t base_vertex_index;
  uint32_t vertex_shader;  // bit 0 set: a vertex-program handle, else an FVF
  uint32_t pixel_shader;   // 0 none
  float transform[D3D_TRANSFORMS][16];  // row-major, row vectors
  uint8_t transforms_ready;             // all became identity on first use
  D3dMaterial material;
  D3dViewport viewport;
  uint8_t viewport_set;
  uint32_t back_buffer[D3D_MAX_BACK_BUFFERS];
  uint32_t back_buffer_count;
  SurfaceRef colour_target;  // all zero: the back buffer
  uint8_t depth_format;      // NV2A format number of the depth surface, 0 none
  VertexShaderSlot vertex_shaders[D3D_VERTEX_SHADER_SLOTS];
  float ps_constant[D3D_PS_CONSTANTS][4];
  uint8_t ps_written[D3D_PS_CONSTANTS];  // since the current pixel shader was set
  uint32_t pixel_shaders[D3D_MAX_PIXEL_SHADERS];
  uint32_t pixel_shader_count;
  uint32_t presentation_interval = 1;  // vblanks a frame lasts; 0 unpaced
};

// ---- one program's layer ----
template <int Program>
D3dDeviceShadow &d3d_shadow(void);
// Back to the state of process start: the shadow (presentation interval 1), the simple-state
// method table, the logged shadow-map compare function and the one-shot lines (tests only).
template <int Program>
void d3d_reset_for_test(void);

// Hooks (each reached through the program's dispatch row of its guest function).
template <int Program> void d3d_hook_CreateDevice(void);
template <int Program> void d3d_hook_set_transform(void);
template <int Program> void d3d_hook_set_material(void);
template <int Program> void d3d_hook_set_viewport(void);
template <int Program> void d3d_hook_set_texture(void);
template <int Program> void d3d_hook_set_indices(void);
template <int Program> void d3d_hook_set_stream_source(void);
template <int Program> void d3d_hook_set_vertex_shader(void);
template <int Program> void d3d_hook_set_pixel_shader(void);
template <int Program> void d3d_hook_set_pixel_shader_constant(void);
template <int Program> void d3d_hook_get_back_buffer(void);
template <int Program> void d3d_hook_sub_2B2F10(void);
template <int Program> void d3d_hook_sub_2B30B0(void);
template <int Program> void d3d_hook_LightEnable(void);  // light trace (KVR_LIGHT_TRACE), then the translation
// Entry probe of the simple render-state setter: ECX method word, EDX value; no guest register changes.
template <int Program> void d3d_probe_D3DDevice_SetRenderState_Simple(void);

// Notes a back-buffer surface (0 and surfaces already noted are ignored; at most 8, each logged).
template <int Program> void d3d_log_back_buffer(uint32_t surface);
// The device's three back buffers, then the colour target reset to the back buffer when it was one.
template <int Program> void d3d_note_back_buffers(void);
// All zero for 0 and for a noted back buffer (or a surface sharing its data), else {data, FORMAT, SIZE}.
template <int Program> SurfaceRef d3d_surface_ref(uint32_t surface);
// The current colour target's size as the back end sizes it.
template <int Program> void d3d_render_target_size(int32_t *width, int32_t *height);
// Guest address of stream 0's vertex data, 0 when no buffer is set.
template <int Program> uint32_t d3d_stream0_address(void);
// Makes the ten transforms identity when no hook has used them yet.
template <int Program> void d3d_init_transforms(void);

// Fills the whole DrawState of a draw from the guest state and the shadow; full_target_viewport
// for pre-transformed vertices (the viewport covers the render target).
template <int Program> void d3d_build_draw_state(DrawState *out, bool full_target_viewport);

// ---- shared by both programs ----
// Kept presentation interval of a presentation-interval word: 0x80000000 → 0 (unpaced), 0 → 1,
// low nibble 4 → 3, low nibble 8 → 4, any other word → its low nibble.
uint32_t d3d_presentation_interval(uint32_t word);
// ARGB word to RGBA floats in 0..1.
void d3d_argb_to_rgba(uint32_t argb, float rgba[4]);
// RGBA floats to an ARGB word: each channel clamped to 0..1 (NaN as 0), × 255 + 0.5, truncated.
uint32_t d3d_rgba_to_argb(const float rgba[4]);

// What device creation does when graphics cannot start: the message box and the process end.
// Tests replace them; null puts the real ones back.
struct D3dStartSeams {
  bool (*request_start)(uint32_t width, uint32_t height);            // gfx_request_start
  void (*message_box)(uint32_t flags, const char *title, const char *text);  // SDL's message box
};
void d3d_set_start_seams_for_test(const D3dStartSeams *seams);

// ---- the draw path ----
// Guest primitive types (the guest library's numbering).
enum : uint32_t {
  D3D_PT_POINT_LIST = 1, D3D_PT_LINE_LIST = 2, D3D_PT_LINE_LOOP = 3, D3D_PT_LINE_STRIP = 4,
  D3D_PT_TRIANGLE_LIST = 5, D3D_PT_TRIANGLE_STRIP = 6, D3D_PT_TRIANGLE_FAN = 7, D3D_PT_QUAD_LIST = 8,
  D3D_PT_QUAD_STRIP = 9, D3D_PT_POLYGON = 10,
};

// What the draw path counts; draws, drawn and dropped are taken and reset by Swap.
struct D3dDrawCounters {
  uint32_t draws;    // each call of a draw hook, End, or the inline end
  uint32_t drawn;    // each recorded draw
  uint32_t dropped;  // refused draws: unknown vertex shader, unhandled FVF, vertices outside guest memory
  uint64_t draw_ns;  // time spent in d3d_draw
  uint64_t ff_ns;    // time spent building fixed-function vertices or records
  uint64_t vp_ns;    // time spent on vertex-program draws
};
template <int Program> D3dDrawCounters &d3d_draw_counters(void);

// One draw: vertex i is read at address + (base + i) x stride; indices index those vertices.
template <int Program>
void d3d_draw(uint32_t primitive, uint32_t address, uint32_t stride, uint32_t base, uint32_t count,
              const uint32_t *indices, uint32_t index_count);
template <int Program>
void d3d_draw_dispatch(uint32_t primitive, uint32_t address, uint32_t stride, uint32_t base, uint32_t count,
                       const uint32_t *indices, uint32_t index_count);
// The normal of the draw's last indexed vertex, kept for vertices without one.
template <int Program>
void d3d_latch_last_vertex(uint32_t address, uint32_t stride, uint32_t base, const uint32_t *indices,
                           uint32_t index_count);
template <int Program> const float *d3d_latched_normal(void);  // 3 f32

// Indices of a guest primitive as a back-end topology (0 triangle list, 1 line list, 2 point list,
// 3 triangle strip); out holds at least 6 x count. The number of indices out.
uint32_t d3d_expand_primitives(uint32_t primitive, const uint32_t *in, uint32_t count, uint32_t *out,
                               uint8_t *topology);
// 0, 1, 2, ... count - 1, shared by all draws; null when it cannot grow.
const uint32_t *d3d_sequential_indices(uint32_t count);

template <int Program> void d3d_hook_draw_user_vertices(void);
template <int Program> void d3d_hook_draw_indexed_user_vertices(void);
template <int Program> void d3d_hook_draw_vertices(void);
template <int Program> void d3d_hook_draw_indexed_vertices(void);
template <int Program> void d3d_hook_begin(void);
template <int Program> void d3d_hook_set_vertex_data2f(void);
template <int Program> void d3d_hook_set_vertex_data4f(void);
template <int Program> void d3d_hook_end(void);
template <int Program> void d3d_hook_game_inline_begin(void);
template <int Program> void d3d_hook_game_inline_end(void);

// ---- Swap, the emulated vertical blank and frame pacing ----
enum : int64_t { D3D_VBLANK_PERIOD_NS = 16683333 };  // 59.94 Hz

// The layer's view of time: the host's nanosecond clock, its precise sleep, and the overlay
// menu's pause (whether it holds the game, and the time it has held it). A null member keeps the
// default: host_clock_ns, host_delay_ns, gfx_is_paused, gfx_paused_ns.
struct D3dClockSeam {
  uint64_t (*clock)(void);
  void (*sleep)(uint64_t ns);
  bool (*is_paused)(void);
  uint64_t (*paused_ns)(void);
};
void d3d_set_clock(const D3dClockSeam *seam);  // copied; null: the defaults
uint64_t d3d_clock_ns(void);                   // the seam's clock

// The vblank period for a KVR_FAST text: the console's divided by its integer value (null,
// empty, not an integer or below 2: 1).
int64_t d3d_period_for_fast(const char *fast);
// KVR_STALL's form frame:milliseconds (decimal, nothing after); false for any other text.
bool d3d_parse_stall(const char *text, uint64_t *frame, uint64_t *ms, const char **ms_text);
// The shader specialiser's counters (programs made, failed, still to come, their milliseconds).
void d3d_vsh_spec_stats(uint32_t *made, uint32_t *failed, uint32_t *waiting, double *ms);

// Emulated ns: the clock less the paused time plus the time benchmark mode skipped.
template <int Program> uint64_t d3d_virtual_time_ns(void);
template <int Program> int64_t d3d_vblank_period_ns(void);  // KVR_FAST, read once
// Whole periods since the first wait on the emulated clock; 0 before it.
template <int Program> uint64_t d3d_vblanks_elapsed(void);
template <int Program> uint32_t d3d_vblank_count(void);    // the count the guest has been told
template <int Program> uint64_t d3d_first_wait_ns(void);   // 0 before the first wait
template <int Program> int64_t d3d_skipped_ns(void);
// KVR_BENCHMARK read once: paced waits jump the clock to the boundary instead of sleeping.
template <int Program> bool d3d_benchmark_mode(void);
// Waits for the next boundary of the grid (the first call starts it) with the guest lock
// released; its number. Waits first while the menu holds the game.
template <int Program> uint64_t d3d_wait_vblank(bool pacing);
template <int Program> uint64_t d3d_wait_vblank_now(void);
// Brings the count to target by compare-and-swap, one count (and callback) at a time up to 60
// behind, else in one jump; each successful step calls the device's vblank callback.
template <int Program> void d3d_vblank_advance(uint64_t target);
// Calls a guest routine as cdecl with one argument; the guest stack is left as it was.
template <int Program> void d3d_call_vblank_callback(uint32_t function, uint32_t record);
// A guest vblank wait: the wait, the count, then the window's events (a closed window ends the
// process after saving the settings).
template <int Program> void d3d_vblank_step(void);
template <int Program> void d3d_hook_block_until_vblank(void);
// Paces to the presentation interval, hands the frame over and reports statistics every 5 s.
template <int Program> void d3d_hook_Swap(void);
// Program 1's frame limiter: waits until the game's vblank counter is N ahead of its last-frame
// count (N + 60 steps at most); EAX the counter, the caller removes N.
template <int Program> void ts1_frame_limiter(void);
template <int Program> void d3d_peek_report(void);  // the diagnostics' periodic report
template <int Program> void d3d_swap_reset_for_test(void);

// ---- fixed-function vertices ----
struct FvfLayout {
  uint32_t position_type;  // FVF & 0xE
  uint32_t stride;
  uint32_t normal_offset, point_size_offset, diffuse_offset, specular_offset;
  uint32_t tc_count;  // sets laid out, at most 4
  uint32_t tc_offset[4], tc_components[4];
  bool pretransformed, has_diffuse, has_specular, has_normal, has_point_size;
};
// False for position types 0 and 14.
bool d3d_fvf_layout(uint32_t fvf, FvfLayout *out);
// a x b for row-major 4 x 4 matrices used with row vectors.
void d3d_matrix_multiply(const float a[16], const float b[16], float out[16]);

template <int Program>
bool d3d_ff_transform_cpu(uint32_t fvf, uint32_t address, uint32_t stride, uint32_t base, uint32_t count,
                          CpuVertex *out, bool *pretransformed);
template <int Program>
bool d3d_ff_transform_timed(uint32_t fvf, uint32_t address, uint32_t stride, uint32_t base, uint32_t count,
                            CpuVertex *out, bool *pretransformed);
template <int Program>
bool d3d_build_ff_draw(uint32_t fvf, uint32_t address, uint32_t stride, uint32_t base, uint32_t count,
                       FixedFunctionDraw *out);
template <int Program>
bool d3d_prepare_ff_draw(uint32_t address, uint32_t stride, uint32_t base, uint32_t count, FixedFunctionDraw *out);
template <int Program> float d3d_point_size(float size, float distance, bool scaling);
template <int Program> void d3d_texture_transform(uint32_t stage, uint32_t components, float c[4]);
// Per stage 0-3: the coordinate set and the generation mode (0 for pre-transformed vertices).
template <int Program> void d3d_stage_texgen(bool pretransformed, int32_t set[4], int32_t gen[4]);
// Up to 8 guest light records of the enabled lights; their number.
template <int Program> uint32_t d3d_light_list(uint32_t lights[D3D_MAX_LIGHTS]);

// ---- render targets, clears, copies, gamma and the movie picture ----
template <int Program> void d3d_hook_SetRenderTarget(void);
template <int Program> void d3d_hook_Clear(void);
template <int Program> void d3d_hook_CopyRects(void);
template <int Program> void d3d_hook_set_gamma_ramp(void);
template <int Program> void d3d_movie_probe(uint32_t name);
template <int Program> void d3d_movie_size(int32_t *width, int32_t *height);
template <int Program>
void d3d_movie_rect(uint32_t fvf, uint32_t address, uint32_t stride, uint32_t base, uint32_t count);
// The MPEG picture size of a movie file's first sequence header, snapped to 16:9 or 4:3.
bool d3d_movie_header(const char *path, int32_t *width, int32_t *height);

// ---- vertex-program draws ----
enum : uint32_t {
  D3D_VS_DECLARATION_TOKENS = 96,  // declaration tokens copied, through the end token
  D3D_VS_LONG_FUNCTION = 545,      // words taken for a function header above 0x88FFFF
  D3D_VS_CONSTANT_MODE_REGISTER = 60,
  D3D_VS_CONSTANT_MODE_WORDS = 12,
  D3D_VS_VIEWPORT_SCALE = 58,      // host constant registers of the viewport transform
  D3D_VS_VIEWPORT_OFFSET = 59,
};
template <int Program> void d3d_hook_CreateVertexShader(void);
template <int Program> void d3d_hook_SetVertexShaderConstant1(void);
template <int Program> void d3d_hook_SetVertexShaderConstant4(void);
template <int Program> void d3d_hook_SetVertexShaderConstantNotInline(void);
template <int Program> void d3d_hook_SetShaderConstantMode(void);
// The program filed under a handle, or null.
template <int Program> VertexProgram *d3d_find_vertex_shader(uint32_t handle);
// Copies min(count, (192 - reg) x 4) u32 from data to the guest constant copy at register reg.
template <int Program> void d3d_mirror_vs_constants(uint32_t reg, uint32_t data, uint32_t count);
// True when the program is drawn by the GPU's vertex-program shader (uploading its words once).
template <int Program> bool d3d_program_on_gpu(VertexProgram *program);
// Copies the guest constants into the host block and puts the viewport transform in c58 and c59.
template <int Program> void d3d_program_viewport(float scale[3], float offset[3], float *depth_scale);
template <int Program> const float (*d3d_program_constants(void))[4];  // the host block
// False when a stream the program reads lies outside guest memory.
template <int Program>
bool d3d_program_draw_setup(VertexProgram *program, uint32_t address, uint32_t stride, uint32_t base,
                            uint32_t count, ProgramDraw *out);
// The program's vertices on the CPU; false when a stream it reads lies outside guest memory.
template <int Program>
bool d3d_run_programs_cpu(VertexProgram *program, uint32_t address, uint32_t stride, uint32_t base,
                          uint32_t count, CpuVertex *out);
// Programs allocated and not yet freed, over both programs' layers.
uint32_t d3d_vertex_programs_live(void);
// Stand-ins for the renderer's program upload and failed-path answer (tests); null: the real ones.
struct D3dProgramSeams {
  int32_t (*add_program_code)(const VshGpuInstruction *instructions, uint32_t count);
  bool (*gpu_path_failed)(bool fixed_function);
};
void d3d_set_program_seams_for_test(const D3dProgramSeams *seams);
