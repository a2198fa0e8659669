// Vertex programs: the guest's vertex shaders decoded and filed under their handles, the guest's
// constant registers mirrored into its constant copy, and at a draw either the record the GPU's
// vertex-program shader reads or the program's vertices made on the CPU by the interpreter.
#include <SDL2/SDL.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "d3d/d3d_callbacks.h"
#include "d3d/d3d_internal.h"
#include "gfx/gfx.h"
#include "guest/vsh/vsh.h"
#include "host/clock.h"

namespace {

// Connects the guest's vertex shader calls to the host. The creation hook decodes a function and
// files it in the shadow's slot table, and the constant hooks keep the guest-side constant copy
// current. For a draw, d3d_program_viewport refreshes the layer's host constant block from that
// copy; the draw then fills a ProgramDraw or runs the interpreter into CpuVertex records, both
// through the same stream checks and input fetching. d3d_program_on_gpu has to return true first
// for the record's program_index to name uploaded code.
std::atomic<uint32_t> programs_live;

// Returns null when memory runs out and counts only real allocations. Pairing each program with
// program_free keeps programs_live equal to the number not yet freed.
VertexProgram *program_new(void) {
  VertexProgram *p = new (std::nothrow) VertexProgram;
  if (p) programs_live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void program_free(VertexProgram *p) {
  if (!p) return;
  delete p;
  programs_live.fetch_sub(1, std::memory_order_relaxed);
}

// Starts zeroed, and a null member falls through to the renderer's own function, so a test may
// replace one call and leave the other.
D3dProgramSeams seams;

int32_t add_program_code(const VshGpuInstruction *instructions, uint32_t count) {
  return seams.add_program_code ? seams.add_program_code(instructions, count)
                                : gfx_add_program_code(instructions, count);
}

bool gpu_path_failed(bool fixed_function) {
  return seams.gpu_path_failed ? seams.gpu_path_failed(fixed_function) : gfx_gpu_path_failed(fixed_function);
}

// Where one stream's vertices are read: the host byte of vertex 0 of the draw (base applied), or
// null for a stream without a buffer.
struct StreamView {
  // Null makes fetch_inputs supply (0, 0, 0, 1) instead of reading memory.
  const uint8_t *start;
  uint32_t stride;
  uint32_t bytes;  // the range handed to the renderer
};

// One CPU run, shared by the pool's workers (read only but for each worker's own output range).
struct ProgramRun {
  const VertexProgram *program;
  uint32_t handle;
  // Not const, because a program with writes_constants changes the layer's block while it runs.
  float (*constants)[4];
  StreamView streams[D3D_STREAMS];
  // depth_scale equals scale[2] except when that is zero; then it is 1, so undoing the viewport
  // has a non-zero depth factor.
  float scale[3], offset[3], depth_scale;
  float point_min, point_max;
  uint64_t frame;
  // Indexed by vertex number within the draw, so it needs room for count records; batches write
  // disjoint ranges of it.
  CpuVertex *out;
};

struct ProgramLayer {
  // Refilled by each d3d_program_viewport call, so anything a program writes here lasts only until
  // the next one.
  float constants[VSH_CONSTANTS][4];  // the host constant block
  // A stats_since of 0 means no measuring period has begun.
  uint64_t stats_vertices, stats_ns, stats_since;
};

template <int Program>
ProgramLayer layer;

}  // namespace

uint32_t d3d_vertex_programs_live(void) { return programs_live.load(std::memory_order_relaxed); }

void d3d_set_program_seams_for_test(const D3dProgramSeams *s) { seams = s ? *s : D3dProgramSeams{}; }

template <int Program>
void d3d_vsh_reset_for_test(void) {
  for (VertexShaderSlot &slot : d3d_shadow<Program>().vertex_shaders) {
    program_free(slot.program);
    slot = {};
  }
  ProgramLayer &l = layer<Program>;
  memset(l.constants, 0, sizeof l.constants);
  l.stats_vertices = l.stats_ns = l.stats_since = 0;
}

// ---- creation and the slot table ----

template <int Program>
VertexProgram *d3d_find_vertex_shader(uint32_t handle) {
  // The program is tested as well as the handle, so a handle that equals the value in an empty
  // slot still gives null.
  for (const VertexShaderSlot &slot : d3d_shadow<Program>().vertex_shaders)
    if (slot.handle == handle && slot.program) return slot.program;
  return nullptr;
}

// Files a decoded program under its handle: the slot holding the handle, else the first free one.
// Slots are never emptied (the guest's DeleteVertexShader is not hooked), so a title that creates
// more than 256 distinct handles over its life has the later ones refused and their draws dropped.
template <int Program>
static void file_program(uint32_t handle, VertexProgram *program) {
  VertexShaderSlot *slots = d3d_shadow<Program>().vertex_shaders, *chosen = nullptr;
  // The whole table is searched for the handle before a free slot is taken. That keeps a handle
  // from occupying two slots, and lets a full table still accept a new program for a handle it
  // already holds.
  for (uint32_t i = 0; i < D3D_VERTEX_SHADER_SLOTS && !chosen; i++)
    if (slots[i].handle == handle && slots[i].program) chosen = &slots[i];
  for (uint32_t i = 0; i < D3D_VERTEX_SHADER_SLOTS && !chosen; i++)
    if (!slots[i].program) chosen = &slots[i];
  if (!chosen) {
    SDL_Log("d3d: more than %d vertex shaders", (int)D3D_VERTEX_SHADER_SLOTS);
    program_free(program);
    return;
  }
  // The table takes ownership here. Filing a handle again destroys its old program, so a pointer
  // obtained earlier from d3d_find_vertex_shader for that handle is dangling afterwards.
  program_free(chosen->program);
  chosen->handle = handle;
  chosen->program = program;
}

template <int Program>
void d3d_hook_CreateVertexShader(void) {
  // Read before the guest's own function runs, since the stack need not describe this call once it
  // has returned.
  uint32_t declaration = d3d_stack_arg(1), function = d3d_stack_arg(2), handle_out = d3d_stack_arg(3);
  d3d_call_translation<Program>(D3D_HOOK_CreateVertexShader);
  // The handle is an output of the guest's function, so it can be read only after the call. Zero
  // means there is nothing to file the program under.
  uint32_t handle = handle_out ? d3d_read32(handle_out) : 0;
  if (!handle || !function) return;

  uint32_t tokens[D3D_VS_DECLARATION_TOKENS];
  uint32_t token_count = 0;
  if (declaration) {
    // Stops after storing the 0xFFFFFFFF end token, when the array is full, or at the first word
    // outside guest memory. The decoder gets the tokens collected up to then.
    while (token_count < D3D_VS_DECLARATION_TOKENS && guest_range_ok(declaration + 4 * token_count, 4)) {
      uint32_t t = guest_read32(declaration + 4 * token_count);
      tokens[token_count++] = t;
      if (t == 0xFFFFFFFFu) break;
    }
  }

  uint32_t header = d3d_read32(function);
  // The header's upper half counts four-word instructions, and the header itself adds one word:
  // 0x00030000 gives 3 * 4 + 1 = 13. An upper half above 0x88 selects the fixed long length, and
  // one of zero reads the header alone. The largest computed length is 136 * 4 + 1 = 545, which
  // function_words must be able to hold.
  uint32_t words = header > 0x88FFFF ? D3D_VS_LONG_FUNCTION : header >= 0x10000 ? (header >> 16) * 4 + 1 : 1;
  uint32_t function_words[D3D_VS_LONG_FUNCTION];
  VertexProgram *program = program_new();
  if (!program) return;
  // A function running off the end of guest memory is refused as a header the decoder cannot take.
  bool loaded = d3d_read_words(function, function_words, words) &&
                vsh_load_program(program, function_words, words, declaration ? tokens : nullptr, token_count);
  if (!loaded) {
    SDL_Log("d3d: vertex shader 0x%08x: function header 0x%08x not handled", handle, header);
    program_free(program);
    return;
  }
  file_program<Program>(handle, program);
}

// ---- constants ----

template <int Program>
void d3d_mirror_vs_constants(uint32_t reg, uint32_t data, uint32_t count) {
  // reg counts registers but count is in 32-bit words. A write past the last register is cut
  // short: at VSH_CONSTANTS - 1 there is room for 4 words, so a count of 16 copies 4. A negative
  // register arrives as a huge unsigned value and is refused by the same test.
  if (reg >= VSH_CONSTANTS || !data) return;
  uint32_t room = (VSH_CONSTANTS - reg) * 4;
  uint32_t n = count < room ? count : room;
  const uint8_t *src = (const uint8_t *)guest_ptr(data, 4 * n);
  if (!n || !src) return;
  // A register takes 16 bytes, so word 1 of register 2 lands 36 bytes into the guest's constant
  // copy.
  uint32_t at = d3d_layouts[Program].vs_constants + 16 * reg;
  for (uint32_t i = 0; i < n; i++) guest_write32(at + 4 * i, guest_load32(src + 4 * i));
}

// The register number comes in ecx and the data address in edx. They are mirrored before the
// translated function runs, because it is free to overwrite both. One register is 4 words.
template <int Program>
void d3d_hook_SetVertexShaderConstant1(void) {
  d3d_mirror_vs_constants<Program>(guest_state().ecx, guest_state().edx, 4);
  d3d_call_translation<Program>(D3D_HOOK_SetVertexShaderConstant1);
}

template <int Program>
void d3d_hook_SetVertexShaderConstant4(void) {
  d3d_mirror_vs_constants<Program>(guest_state().ecx, guest_state().edx, 16);
  d3d_call_translation<Program>(D3D_HOOK_SetVertexShaderConstant4);
}

// The stack argument is already a word count, so it is passed on unscaled, unlike the fixed 4 and
// 16 of the other two hooks.
template <int Program>
void d3d_hook_SetVertexShaderConstantNotInline(void) {
  d3d_mirror_vs_constants<Program>(guest_state().ecx, guest_state().edx, d3d_stack_arg(1));
  d3d_call_translation<Program>(D3D_HOOK_SetVertexShaderConstantNotInline);
}

template <int Program>
void d3d_hook_SetShaderConstantMode(void) {
  // Only modes 0 and 0x10 pass the mask; a mode such as 0x11 leaves the mirrored constants alone.
  if ((d3d_stack_arg(1) & ~0x10u) == 0)
    d3d_mirror_vs_constants<Program>(D3D_VS_CONSTANT_MODE_REGISTER, d3d_layouts[Program].constant_mode_source,
                                     D3D_VS_CONSTANT_MODE_WORDS);
  d3d_call_translation<Program>(D3D_HOOK_SetShaderConstantMode);
}

// ---- GPU or CPU ----

template <int Program>
bool d3d_program_on_gpu(VertexProgram *program) {
  // Programs that write constants stay on the CPU, where run_batch can take the vertices in order.
  if (!*d3d_callbacks()->gpu_vertex || gpu_path_failed(false) || program->writes_constants) return false;
  // Index 0 is a valid upload, so only negative values lead on to the upload below. A failure
  // stores -2 and returns false, and the next call tries again.
  if (program->gpu_index >= 0) return true;
  // Not uploaded yet, or the last upload failed (index -2): upload now.
  VshGpuInstruction words[VSH_MAX_INSTRUCTIONS];
  if (!vsh_export_program(program, words)) return false;
  int32_t index = add_program_code(words, program->instruction_count);
  program->gpu_index = index < 0 ? -2 : index;
  return index >= 0;
}

// Gives the live block rather than a copy; its contents date from the last d3d_program_viewport
// call plus any writes by programs run since.
template <int Program>
const float (*d3d_program_constants(void))[4] {
  return layer<Program>.constants;
}

// Has to run before a program is interpreted or its constants are handed over, as it both
// refreshes the host block and puts the viewport registers into it. The copy comes first; in the
// other order it would overwrite scale and offset.
template <int Program>
void d3d_program_viewport(float scale[3], float offset[3], float *depth_scale) {
  ProgramLayer &l = layer<Program>;
  const uint8_t *copy = guest_host_ptr(d3d_layouts[Program].vs_constants);
  for (uint32_t i = 0; i < VSH_CONSTANTS * 4; i++) {
    uint32_t bits = guest_load32(copy + 4 * i);
    memcpy(&l.constants[i / 4][i % 4], &bits, 4);
  }
  const D3dDeviceShadow &s = d3d_shadow<Program>();
  const float depth = 16777215.0f, centre = 0.53125f;
  if (s.viewport_set) {
    const D3dViewport &v = s.viewport;
    float w = (float)v.width, h = (float)v.height;
    // Y is negated because clip space points up and screen rows run down. A 640x480 viewport at
    // (0, 0) with depth 0 to 1 gives scale (320, -240, 16777215) and offset (320.53125, 240.53125,
    // 0), so clip x = -1 maps to 0.53125.
    scale[0] = w / 2, scale[1] = -h / 2, scale[2] = (v.max_z - v.min_z) * depth;
    offset[0] = (float)v.x + w / 2 + centre, offset[1] = (float)v.y + h / 2 + centre, offset[2] = v.min_z * depth;
  } else {
    int32_t W = 0, H = 0;
    d3d_render_target_size<Program>(&W, &H);
    scale[0] = (float)W / 2, scale[1] = -(float)H / 2, scale[2] = depth;
    offset[0] = (float)W / 2 + centre, offset[1] = (float)H / 2 + centre, offset[2] = 0;
  }
  // Only x, y and z are replaced; the fourth component of both registers keeps the guest's value.
  for (int k = 0; k < 3; k++) {
    l.constants[D3D_VS_VIEWPORT_SCALE][k] = scale[k];
    l.constants[D3D_VS_VIEWPORT_OFFSET][k] = offset[k];
  }
  *depth_scale = scale[2] != 0 ? scale[2] : 1.0f;
}

// ---- the streams of a draw ----

// The streams the program reads, each checked to lie in guest memory for count vertices (with 64
// bytes beyond where the memory has them, for the GPU's whole-word reads). False when one does not.
template <int Program>
static bool program_streams(const VertexProgram *program, uint32_t address, uint32_t stride, uint32_t base,
                            uint32_t count, StreamView streams[D3D_STREAMS]) {
  const D3dDeviceShadow &s = d3d_shadow<Program>();
  // The furthest byte read within one vertex: a 12-byte attribute at offset 12 makes it 24.
  // Streams left at zero are skipped, so a bad buffer the program does not read cannot fail the
  // draw.
  uint32_t need[D3D_STREAMS] = {};  // bytes of one vertex the program reads, per stream
  for (uint32_t r = 0; r < 16; r++) {
    const VshAttribute &a = program->attributes[r];
    if (!((program->inputs_read >> r) & 1) || !a.present || a.stream >= D3D_STREAMS) continue;
    uint32_t end = a.offset + vsh_type_size(a.type);
    if (end > need[a.stream]) need[a.stream] = end;
  }
  for (uint32_t k = 0; k < D3D_STREAMS; k++) {
    streams[k] = {};
    if (!need[k]) continue;
    uint32_t data = address, step = stride;
    // Stream 0 comes from the draw's own address and stride, the others from the buffers recorded
    // in the shadow.
    if (k != 0) {
      uint32_t buffer = s.stream_buffer[k];
      if (!buffer) continue;  // reads (0, 0, 0, 1)
      if (!guest_range_ok(buffer + D3D_RESOURCE_DATA, 4)) return false;
      data = guest_read32(buffer + D3D_RESOURCE_DATA) | D3D_DATA_TO_GUEST;
      step = s.stream_stride[k];
    }
    if (k == 0 && !data) continue;
    // Computed in 64 bits so that a large base or count cannot wrap round to an address that
    // passes the checks.
    uint64_t first = (uint64_t)data + (uint64_t)base * step;
    // The last vertex needs only the bytes read from it, not a full stride. With 3 vertices,
    // stride 32 and need 24, used is 88 while bytes is 160; if 160 runs off guest memory, 88 is
    // tried before the draw is refused.
    uint64_t used = count ? (uint64_t)(count - 1) * step + need[k] : 0;
    uint64_t bytes = (uint64_t)count * step + 64;
    if (first > UINT32_MAX) return false;
    if (first + bytes > (1ull << 32) || !guest_range_ok((uint32_t)first, bytes)) {
      if (first + used > (1ull << 32) || !guest_range_ok((uint32_t)first, used)) return false;
      bytes = used;
    }
    if (bytes > UINT32_MAX) return false;
    streams[k] = {guest_host_ptr((uint32_t)first), step, (uint32_t)bytes};
  }
  return true;
}

// Inputs of vertex i: each declared register the program reads, fetched from its stream; registers
// that are not read keep what the caller put there.
static void fetch_inputs(const ProgramRun &run, uint32_t vertex, float inputs[16][4]) {
  const VertexProgram *p = run.program;
  for (uint32_t r = 0; r < 16; r++) {
    const VshAttribute &a = p->attributes[r];
    if (!((p->inputs_read >> r) & 1) || !a.present || a.stream >= D3D_STREAMS) continue;
    const StreamView &s = run.streams[a.stream];
    if (!s.start) {
      inputs[r][0] = inputs[r][1] = inputs[r][2] = 0, inputs[r][3] = 1;
      continue;
    }
    // Stays in range only for vertex numbers below the count that program_streams checked; base is
    // already part of start.
    kvr_vsh_fetch(a.type, s.start + (size_t)vertex * s.stride + a.offset, inputs[r]);
  }
}

// Needed once per input array, not per vertex, because fetch_inputs fills the same set of
// registers for each vertex of a run.
static void default_inputs(float inputs[16][4]) {
  for (uint32_t r = 0; r < 16; r++) inputs[r][0] = inputs[r][1] = inputs[r][2] = 0, inputs[r][3] = 1;
}

// One result as a CpuVertex, the viewport transform the program applied undone.
static void convert_vertex(const ProgramRun &run, uint32_t vertex, const float inputs[16][4],
                           const float outputs[16][4]) {
  CpuVertex &v = run.out[vertex];
  // Uses depth_scale in place of scale[2], which is zero when the viewport's min_z equals its
  // max_z.
  const float scale[3] = {run.scale[0], run.scale[1], run.depth_scale};
  float clip[4];
  vsh_clip_from_screen(outputs[VSH_O_POS], scale, run.offset, clip);
  v.x = clip[0], v.y = clip[1], v.z = clip[2], v.w = clip[3];
  v.diffuse = d3d_rgba_to_argb(outputs[VSH_O_D0]);
  v.specular = d3d_rgba_to_argb(outputs[VSH_O_D1]);
  v.fog = outputs[VSH_O_FOG][0];
  float size = outputs[VSH_O_PTS][0];
  // The maximum is applied last, so it wins if the guest sets a minimum above it.
  if (size < run.point_min) size = run.point_min;
  if (size > run.point_max) size = run.point_max;
  v.point_size = size;
  for (int t = 0; t < 4; t++) memcpy(v.tc[t], outputs[VSH_O_T0 + t], 16);
  vsh_bad_vertex_check(run.program, run.handle, vertex, inputs, run.constants, outputs, run.scale, run.offset,
                       run.frame);
}

static void run_batch(void *user, uint32_t first, uint32_t end) {
  const ProgramRun &run = *(const ProgramRun *)user;
  // One vertex at a time, so that each sees the constants left by the one before.
  if (run.program->writes_constants) {
    float inputs[16][4], outputs[16][4];
    default_inputs(inputs);
    for (uint32_t i = first; i < end; i++) {
      fetch_inputs(run, i, inputs);
      vsh_run_vertex(run.program, inputs, run.constants, outputs);
      convert_vertex(run, i, inputs, outputs);
    }
    return;
  }
  float inputs[4][16][4], outputs[4][16][4];
  for (auto &in : inputs) default_inputs(in);
  for (uint32_t i = first; i < end; i += 4) {
    // A short last group repeats its final vertex to fill four lanes. For vertices 0 to 5 the
    // second group fetches 4, 5, 5, 5 and converts only the first two, so nothing is written
    // beyond end.
    uint32_t n = end - i < 4 ? end - i : 4;
    for (uint32_t j = 0; j < 4; j++) fetch_inputs(run, i + (j < n ? j : n - 1), inputs[j]);
    vsh_run_vertex4(run.program, inputs, run.constants, outputs);
    for (uint32_t j = 0; j < n; j++) convert_vertex(run, i + j, inputs[j], outputs[j]);
  }
}

// The render states hold the bit patterns of floats, not integers to convert.
template <int Program>
static void point_limits(float *min_size, float *max_size) {
  *min_size = d3d_bits_float(d3d_rs<Program>(RS_POINTSIZE_MIN));
  *max_size = d3d_bits_float(d3d_rs<Program>(RS_POINTSIZE_MAX));
}

template <int Program>
bool d3d_run_programs_cpu(VertexProgram *program, uint32_t address, uint32_t stride, uint32_t base,
                          uint32_t count, CpuVertex *out) {
  // The clock covers the whole call, so stats_ns is elapsed time and not the sum over workers. A
  // stream that fails its check returns false before out or the statistics are touched.
  uint64_t start = host_clock_ns();
  ProgramRun run = {};
  run.program = program;
  run.handle = d3d_shadow<Program>().vertex_shader;
  run.constants = layer<Program>.constants;
  run.out = out;
  run.frame = gfx_frame_number();
  d3d_program_viewport<Program>(run.scale, run.offset, &run.depth_scale);
  point_limits<Program>(&run.point_min, &run.point_max);
  if (!program_streams<Program>(program, address, stride, base, count, run.streams)) return false;
  // A program that writes constants must see its own writes in vertex order: one thread, in order.
  if (program->writes_constants)
    run_batch(&run, 0, count);
  else
    vsh_run_parallel(count, run_batch, &run);

  ProgramLayer &l = layer<Program>;
  uint64_t now = host_clock_ns();
  l.stats_vertices += count;
  l.stats_ns += now - start;
  if (!l.stats_since) l.stats_since = now;
  // Reports at most about once a second, and only when a draw arrives. 300000 vertices and 30 ms
  // of work over 1.5 s are logged as 200000 vertices/s and 20 ms/s.
  if (now - l.stats_since >= 1000000000ull) {
    double seconds = (double)(now - l.stats_since) / 1e9;
    SDL_Log("vsh: %llu vertices/s, %.1f ms/s in vertex programs", (unsigned long long)(l.stats_vertices / seconds),
            (double)l.stats_ns / 1e6 / seconds);
    l.stats_vertices = l.stats_ns = 0;
    l.stats_since = now;
  }
  return true;
}

template <int Program>
bool d3d_program_draw_setup(VertexProgram *program, uint32_t address, uint32_t stride, uint32_t base,
                            uint32_t count, ProgramDraw *out) {
  // The record borrows its data: constants points at the layer's live block and constants_read
  // into the program, so it must be used before the next viewport refresh and before the program
  // is freed.
  memset(out, 0, sizeof *out);
  ProgramRun run = {};
  run.program = program;
  run.constants = layer<Program>.constants;
  d3d_program_viewport<Program>(run.scale, run.offset, &run.depth_scale);
  if (!program_streams<Program>(program, address, stride, base, count, run.streams)) return false;
  out->constants = layer<Program>.constants;
  out->constants_read = (const uint32_t *)program->constants_read;
  out->program_index = program->gpu_index;
  out->program_length = program->instruction_count;
  for (uint32_t k = 0; k < D3D_STREAMS; k++) {
    out->streams[k] = run.streams[k].start;
    out->stream_bytes[k] = run.streams[k].start ? run.streams[k].bytes : 0;
  }
  for (uint32_t r = 0; r < 16; r++) {
    const VshAttribute &a = program->attributes[r];
    ProgramInput &in = out->inputs[r];
    // -1 marks a register with no stream behind it. The test that follows matches those in
    // program_streams and fetch_inputs; the three must agree, or a register could refer to a
    // stream whose range was not checked.
    in.stream = -1;
    if (!((program->inputs_read >> r) & 1) || !a.present || a.stream >= D3D_STREAMS) continue;
    in.stream = a.stream;
    in.stride = run.streams[a.stream].stride;
    in.offset = a.offset;
    in.type = a.type;
  }
  memcpy(out->vp_scale, run.scale, sizeof run.scale);
  memcpy(out->vp_offset, run.offset, sizeof run.offset);
  out->depth_scale = run.depth_scale;
  // Interprets just the first and last vertices so their output positions are known on the CPU
  // even when the GPU draws. A count of 1 runs the same vertex twice; a count of 0 leaves
  // positions_known at 0 and keeps count - 1 from wrapping.
  if (count) {
    float inputs[16][4], outputs[16][4];
    default_inputs(inputs);
    fetch_inputs(run, 0, inputs);
    vsh_run_vertex(program, inputs, layer<Program>.constants, outputs);
    memcpy(out->first_position, outputs[VSH_O_POS], 16);
    default_inputs(inputs);
    fetch_inputs(run, count - 1, inputs);
    vsh_run_vertex(program, inputs, layer<Program>.constants, outputs);
    memcpy(out->last_position, outputs[VSH_O_POS], 16);
    out->positions_known = 1;
  }
  return true;
}

// The template bodies exist only in this source file, so an entry point called from elsewhere has
// to be listed here or it will not link.
#define D3D_VSH_INSTANTIATE(P)                                                                               \
  template void d3d_vsh_reset_for_test<P>(void);                                                             \
  template VertexProgram *d3d_find_vertex_shader<P>(uint32_t);                                               \
  template void d3d_hook_CreateVertexShader<P>(void);                                                        \
  template void d3d_hook_SetVertexShaderConstant1<P>(void);                                                  \
  template void d3d_hook_SetVertexShaderConstant4<P>(void);                                                  \
  template void d3d_hook_SetVertexShaderConstantNotInline<P>(void);                                          \
  template void d3d_hook_SetShaderConstantMode<P>(void);                                                     \
  template void d3d_mirror_vs_constants<P>(uint32_t, uint32_t, uint32_t);                                    \
  template bool d3d_program_on_gpu<P>(VertexProgram *);                                                      \
  template const float (*d3d_program_constants<P>(void))[4];                                                 \
  template void d3d_program_viewport<P>(float *, float *, float *);                                          \
  template bool d3d_program_draw_setup<P>(VertexProgram *, uint32_t, uint32_t, uint32_t, uint32_t,           \
                                          ProgramDraw *);                                                    \
  template bool d3d_run_programs_cpu<P>(VertexProgram *, uint32_t, uint32_t, uint32_t, uint32_t, CpuVertex *);
D3D_VSH_INSTANTIATE(0)
D3D_VSH_INSTANTIATE(1)
