// The records a draw carries from the Direct3D layer to the renderer: the state snapshot of a
// draw, vertices made on the CPU, what a GPU fixed-function or vertex-program draw needs, and the
// commands of a recorded frame. Several blocks are pushed to the GPU as they are (std140), so
// their layouts are fixed and checked below; the Direct3D layer includes this header, never the
// other way round.
#pragma once
#include <cstddef>
#include <cstdint>

// A surface of guest memory: data address, NV2A FORMAT word, NV2A SIZE word. All three 0 names the
// back buffer (the main frame target).
struct SurfaceRef {
  uint32_t address;
  uint32_t format;
  uint32_t size;
};

// One texture stage's binding in a DrawState.
struct DrawStageBinding {
  uint32_t address;  // texture data
  uint32_t format;   // NV2A FORMAT word
  uint32_t size;     // NV2A SIZE word
  uint8_t min_filter, mag_filter, mip_filter, address_u, address_v;
  uint8_t reserved[3];
};

// The fixed-function fragment shader's uniform block `FF` (std140), carried byte for byte.
struct FfFragmentBlock {
  int32_t color_op[4][4];    // per stage: operation, argument 1, argument 2, argument 0
  int32_t alpha_op[4][4];
  int32_t stage_misc[4][4];  // result argument, has texture, coordinate set, shadow-map mode
  float tfactor[4];
  int32_t alpha_test[4];
  uint32_t ps_rgb_in[2][4];
  uint32_t ps_rgb_out[2][4];
  uint32_t ps_a_in[2][4];
  uint32_t ps_a_out[2][4];
  float ps_c0[8][4];
  float ps_c1[8][4];
  int32_t ps_final[4];
  float ps_fc0[4];
  float ps_fc1[4];
  float tc_scale[4][4];
  int32_t fog_mode[4];
  float fog_color[4];
  float fog_params[4];
  float bump_mat[4][4];
  float bump_lum[4][4];
};

// The Direct3D state a draw needs later on the main thread. Bytes 0 to 39 are the render-state
// part of the pipeline key; `ff` is the fragment uniform block.
struct DrawState {
  uint8_t topology;  // 0 triangle list, 1 line list, 2 point list, 3 triangle strip
  uint8_t blend_enable;
  uint16_t src_blend;
  uint16_t dst_blend;
  uint16_t blend_op;
  uint8_t depth_test;
  uint8_t depth_write;
  uint8_t cull;            // 0 none, 1 and 2 the two windings
  uint8_t single_sampled;  // the back end's byte of the pipeline key
  uint16_t depth_func;
  uint8_t vertex_path;  // the back end's byte of the pipeline key
  uint8_t ps_fragment;  // the back end's byte of the pipeline key
  uint32_t colour_write_mask;
  float depth_bias;
  float slope_depth_bias;
  uint8_t stencil_enable;
  uint8_t stencil_read_mask;
  uint8_t stencil_write_mask;
  uint8_t reserved0;
  uint16_t stencil_func;
  uint16_t stencil_fail;
  uint16_t stencil_depth_fail;
  uint16_t stencil_pass;
  uint8_t key_reserved[16];  // the pipeline key's program and fragment keys, filled by the back end
  DrawStageBinding stages[4];
  FfFragmentBlock ff;
  float viewport[4];  // x, y, width, height
  float viewport_min_z;
  float viewport_max_z;
  uint8_t stencil_ref;
  uint8_t reserved1[3];
  uint32_t vertex_shader;         // handle or FVF
  uint32_t lighting;              // render state LIGHTING
  uint32_t colour_vertex_lights;  // bits 0-7 colour vertex, bits 8 and up enabled lights
  uint32_t material_sources;      // emissive, specular, ambient, diffuse: 4 bits each
  uint32_t ambient;               // ARGB
  uint32_t material_diffuse;      // ARGB
  uint32_t material_ambient;      // ARGB
  uint32_t material_emissive;     // ARGB
  uint32_t call_site;             // guest return address of the drawing call
  uint32_t call_parents[2];       // the next two return addresses up the frame chain
};

// One vertex made on the CPU, uploaded as it is into a GPU vertex buffer.
struct CpuVertex {
  float x, y, z, w;
  uint32_t diffuse;   // ARGB
  uint32_t specular;  // ARGB
  float tc[4][4];     // tc0 .. tc3
  float fog;
  float point_size;
};

// The fixed-function vertex shader's uniform block `Draw` (std140). Only the first
// FF_DRAW_UNLIT_BYTES are used by a draw without lighting.
struct FfDrawBlock {
  int32_t layout0[4];  // x stream-data offset (set when recorded), y stride, z flags, w coordinate sets
  int32_t offs[4];     // offsets of normal, diffuse, specular
  int32_t tc_off[4];
  int32_t tc_n[4];
  int32_t stage_set[4];
  int32_t stage_gen[4];
  int32_t stage_tt[4];
  int32_t light_info[4];
  int32_t mat_src[4];
  float rt[4];
  float wvp[4][4];
  float wv[4][4];
  float world[4][4];
  float rz[4];
  float tex[16][4];
  float material[4][4];  // from here on: lit draws only
  float ambient[4];
  float latched[4];
  float light[56][4];
  int32_t interp[4];  // from here on: written by the back end
  float blend_t[4];
  float prev_wvp[4][4];
  float prev_wv[4][4];
  float prev_world[4][4];
  int32_t interp2[4];
  float prev_tex[16][4];
  float prev_rz[4];
};

enum : uint32_t {
  FF_DRAW_BLOCK_BYTES = 2128,
  FF_DRAW_UNLIT_BYTES = 624,
  FF_FLAG_PRETRANSFORMED = 0x1,
  FF_FLAG_LIGHTING = 0x10,  // the block carries all FF_DRAW_BLOCK_BYTES
};

// What a fixed-function draw on the GPU carries to the renderer.
struct FixedFunctionDraw {
  const void *vertices;   // host pointer to the draw's first guest vertex
  uint32_t vertex_bytes;  // byte size of the vertex range
  uint32_t reserved;
  FfDrawBlock draw;
};

// One input register of a vertex-program draw.
struct ProgramInput {
  int32_t stream;  // -1: none
  uint32_t stride;
  uint32_t offset;
  uint32_t type;
};

enum : uint32_t { VSH_CONSTANT_UNITS = 192 };  // 16-byte constant registers of a program

// What a vertex-program draw on the GPU carries to the renderer.
struct ProgramDraw {
  int32_t program_index;  // the GPU program, negative for none
  uint32_t program_length;  // instructions
  const float (*constants)[4];     // VSH_CONSTANT_UNITS registers
  const uint32_t *constants_read;  // 192-bit mask of the registers the program reads, or null
  uint32_t reserved0[2];
  float first_position[4];
  float last_position[4];
  uint8_t positions_known;
  uint8_t reserved1[7];
  const void *streams[16];      // start of each used stream's range
  uint32_t stream_bytes[16];    // byte size of each stream's range
  ProgramInput inputs[16];
  float vp_scale[3];
  float vp_offset[3];
  float depth_scale;
  uint32_t point_mode;  // 0 none, 1 points, 2 point sprites
  float point_min;
  float point_max;
  float point_viewport_width;
  float point_viewport_height;
};

// The vertex-program shader's uniform block `Draw` (std140), pushed straight from the command.
struct VshDrawBlock {
  int32_t info[4];  // program index, program length, constants block, a word set at replay
  uint32_t inputs[16][4];  // stream-data offset, stride, offset, type
  float vp_scale[4];
  float vp_offset[4];
  int32_t interp[4];
  uint32_t prev_in[4][4];
  float blend_t[4];  // x blend factor, y point mode, z and w viewport size
  int32_t prev_prog[4];
  float prev_vp_scale[4];
  float prev_vp_offset[4];
};

enum FrameCommandKind : uint8_t {
  FRAME_DRAW = 0,
  FRAME_CLEAR = 1,
  FRAME_TARGET = 2,
  FRAME_COPY = 3,
};

// One entry of a recorded frame; the fields of its kind are used, the rest stay zero.
struct FrameCommand {
  uint8_t kind;  // FrameCommandKind
  uint8_t reserved0[3];
  // ---- clear ----
  uint32_t clear_flags;
  uint32_t clear_colour;  // ARGB
  uint32_t clear_stencil;
  float clear_z;
  // ---- render-target switch ----
  SurfaceRef colour;
  SurfaceRef depth;
  // ---- copy ----
  SurfaceRef src;
  SurfaceRef dst;
  int32_t src_x, src_y, width, height, dst_x, dst_y;
  // ---- draw ----
  DrawState state;
  uint32_t cpu_index_start;  // CPU vertices: rebased indices in the record
  uint32_t cpu_index_count;
  uint8_t program_draw;  // a vertex program run on the GPU
  uint8_t cpu_vertices;  // a GPU draw that also carries CPU vertices
  uint8_t reserved1[2];
  int32_t ff_block;          // fixed-function block index, -1 for none
  uint32_t gpu_index_start;  // GPU paths: indices as given
  uint32_t gpu_index_count;
  VshDrawBlock draw;
  const void *source;  // the guest data the draw came from
  uint32_t vertex_count;
  uint32_t vertex_start;  // in the record's CPU vertices
  uint32_t program_desc[6];  // constants the program reads
  uint32_t attribute_stream_bytes[16];
  int32_t prepass_slot;
  uint32_t program_vertex_count;
  float first_position[4];
  float last_position[4];
  uint8_t positions_known;
  // CPU vertices: the first vertex of the partner frame's matching draw, for blended in-between
  // frames; -1 when unpaired.
  int32_t partner_first_vertex;
  // ---- interpolation pairing's outcome (interp.h), read by frame execution ----
  uint8_t unblended;      // 1: drawn from this frame alone
  uint8_t has_motion;     // wvp_motion and world_motion hold
  uint8_t strayed;        // its vertices moved unlike each other
  uint8_t no_partner;     // its group gave it no partner, or only a forced one
  uint32_t partner;       // command index of the partner in the frame before
  uint8_t corners_state;  // 0 not computed, 1 corners known, 2 none
  // ---- frame execution's working members, kept so a record shown again asks once ----
  uint8_t fragment_asked;    // fragment_key holds the setup's answer
  uint8_t fragment_pending;  // its own shader was still being made: asked again next time
  uint8_t reserved2;
  uint64_t fragment_key;     // the setup's own fragment shader, 0 for the interpreter
  float corners[8];       // first and last vertex position
  float wvp_motion[16];   // fixed function: wvp and world minus the partner's
  float world_motion[16];
};

static_assert(sizeof(SurfaceRef) == 12);
static_assert(sizeof(DrawStageBinding) == 20);
static_assert(sizeof(FfFragmentBlock) == 896);
static_assert(offsetof(FfFragmentBlock, tfactor) == 192 && offsetof(FfFragmentBlock, ps_rgb_in) == 224 &&
              offsetof(FfFragmentBlock, ps_c0) == 352 && offsetof(FfFragmentBlock, ps_final) == 608 &&
              offsetof(FfFragmentBlock, tc_scale) == 656 && offsetof(FfFragmentBlock, fog_mode) == 720 &&
              offsetof(FfFragmentBlock, bump_mat) == 768 && offsetof(FfFragmentBlock, bump_lum) == 832);
static_assert(sizeof(DrawState) == 1104);
static_assert(offsetof(DrawState, depth_test) == 8 && offsetof(DrawState, depth_func) == 12 &&
              offsetof(DrawState, colour_write_mask) == 16 && offsetof(DrawState, stencil_enable) == 28 &&
              offsetof(DrawState, stencil_func) == 32 && offsetof(DrawState, stencil_pass) == 38 &&
              offsetof(DrawState, stages) == 56 && offsetof(DrawState, ff) == 136 &&
              offsetof(DrawState, viewport) == 1032 && offsetof(DrawState, stencil_ref) == 1056 &&
              offsetof(DrawState, vertex_shader) == 1060 && offsetof(DrawState, call_site) == 1092 &&
              offsetof(DrawState, call_parents) == 1096);
static_assert(sizeof(CpuVertex) == 96);
static_assert(offsetof(CpuVertex, diffuse) == 16 && offsetof(CpuVertex, tc) == 24 &&
              offsetof(CpuVertex, fog) == 88 && offsetof(CpuVertex, point_size) == 92);
static_assert(sizeof(FfDrawBlock) == FF_DRAW_BLOCK_BYTES);
static_assert(offsetof(FfDrawBlock, rt) == 144 && offsetof(FfDrawBlock, wvp) == 160 &&
              offsetof(FfDrawBlock, rz) == 352 && offsetof(FfDrawBlock, tex) == 368 &&
              offsetof(FfDrawBlock, material) == FF_DRAW_UNLIT_BYTES && offsetof(FfDrawBlock, light) == 720 &&
              offsetof(FfDrawBlock, interp) == 1616 && offsetof(FfDrawBlock, blend_t) == 1632 &&
              offsetof(FfDrawBlock, interp2) == 1840 && offsetof(FfDrawBlock, prev_tex) == 1856 &&
              offsetof(FfDrawBlock, prev_rz) == 2112);
static_assert(offsetof(FixedFunctionDraw, draw) == 16);
static_assert(sizeof(ProgramDraw) == 568);
static_assert(offsetof(ProgramDraw, first_position) == 32 && offsetof(ProgramDraw, positions_known) == 64 &&
              offsetof(ProgramDraw, streams) == 72 && offsetof(ProgramDraw, stream_bytes) == 200 &&
              offsetof(ProgramDraw, inputs) == 264 && offsetof(ProgramDraw, vp_scale) == 520 &&
              offsetof(ProgramDraw, depth_scale) == 544 && offsetof(ProgramDraw, point_mode) == 548);
static_assert(sizeof(VshDrawBlock) == 448);
static_assert(offsetof(VshDrawBlock, inputs) == 16 && offsetof(VshDrawBlock, vp_scale) == 272 &&
              offsetof(VshDrawBlock, interp) == 304 && offsetof(VshDrawBlock, prev_in) == 320 &&
              offsetof(VshDrawBlock, blend_t) == 384 && offsetof(VshDrawBlock, prev_prog) == 400 &&
              offsetof(VshDrawBlock, prev_vp_offset) == 432);
static_assert(offsetof(FrameCommand, draw) % 4 == 0);
