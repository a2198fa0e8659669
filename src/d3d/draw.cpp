// The draw path: every way the guest draws (the four draw hooks, immediate mode and the game's own
// inline-vertex routine) ends in d3d_draw, which makes the draw's vertices on the CPU or hands the
// guest vertices to the GPU fixed-function path, snapshots the state and records the draw.
#include <SDL2/SDL.h>

#include <cstdlib>
#include <cstring>

#include "d3d/d3d_callbacks.h"
#include "d3d/d3d_internal.h"
#include "d3d/diagnostics.h"
#include "gfx/gfx.h"
#include "guest/vsh/vsh.h"
#include "host/clock.h"

// ---- scratch arrays ----

// Grows *array to hold need elements (to twice need when it is too small); false when the memory
// cannot be had or the count does not fit, the array then kept as it was.
static bool grow(void **array, uint32_t *capacity, uint64_t need, size_t element) {
  // Existing capacity is kept, so an array never shrinks. A caller's earlier pointer into the
  // array may be dead after a growing call, because realloc can move the block.
  if (need <= *capacity) return true;
  // Doubling the need spares a realloc at each slightly larger draw: a need of 100 in a 64-element
  // array gives 200. A need of 2^31 or more fails, as its double no longer fits the 32-bit
  // capacity.
  uint64_t want = 2 * need;
  if (want > UINT32_MAX || want * element > (uint64_t)SIZE_MAX / 2) return false;
  void *p = realloc(*array, (size_t)(want * element));
  if (!p) return false;
  *array = p;
  *capacity = (uint32_t)want;
  return true;
}

// Takes the element size from the array's type. The elements are moved by realloc as raw bytes, so
// T must be a type that can be copied that way.
template <typename T>
static bool grow(T **array, uint32_t *capacity, uint64_t need) {
  return grow((void **)array, capacity, need, sizeof(T));
}

// Holds sequential[i] == i for the whole capacity and is shared by both programs, as its contents
// depend on neither.
static uint32_t *sequential;
static uint32_t sequential_capacity;

// Gives the index list 0, 1, 2... that lets unindexed draws use the indexed path. Only the newly
// grown part is filled. The array stays owned here, and a later call with a larger count may move
// it, so the pointer is for immediate use.
const uint32_t *d3d_sequential_indices(uint32_t count) {
  if (count > sequential_capacity) {
    uint32_t old = sequential_capacity;
    if (!grow(&sequential, &sequential_capacity, count)) return nullptr;
    for (uint32_t i = old; i < sequential_capacity; i++) sequential[i] = i;
  }
  return sequential;
}

// The packet mask leaves out bits 18 to 28, which hold the packet's word count; all other bits
// must equal INLINE_PACKET. REG_POSITION_ALT is a second register number that also completes a
// vertex.
enum : uint32_t {
  IMMEDIATE_FIRST = 64,
  INLINE_PACKET_MASK = 0xE003FFFF,
  INLINE_PACKET = 0x40001818,
  INLINE_WALK_LIMIT = 16u << 20,  // bytes of push buffer one inline block may span
  REG_POSITION = 0, REG_POSITION_ALT = 0xFFFFFFFF, REG_NORMAL = 2, REG_DIFFUSE = 3, REG_SPECULAR = 4,
  REG_TEXCOORD0 = 9, REG_TEXCOORD3 = 12,
};

// One program's drawing state. The arrays are scratch memory with a capacity beside each; they are
// reused from draw to draw, so their contents hold only until the next draw that fills them.
struct DrawPath {
  D3dDrawCounters counters;
  // The current draw's CPU-made vertices, numbered from the draw's base vertex, so the draw's
  // indices apply to them directly.
  CpuVertex *vertices;
  uint32_t vertex_capacity;
  // The index list after primitive expansion, sized at six entries per input index, which is more
  // than any case of d3d_expand_primitives writes.
  uint32_t *expanded;
  uint32_t expanded_capacity;
  // The guest's 16-bit indices as 32-bit ones. d3d_draw gets this array as its input, so nothing
  // in the draw may widen into it again before the latch has read the last index.
  uint32_t *widened;
  uint32_t widened_capacity;
  // Four corners per point, with six entries per point in quad_indices.
  CpuVertex *quads;
  uint32_t quad_capacity;
  uint32_t *quad_indices;
  uint32_t quad_index_capacity;
  FixedFunctionDraw ff;
  // immediate mode
  bool active;
  // Set by Begin and used by End, when the whole primitive is recorded at once.
  uint32_t primitive;
  CpuVertex *immediate;
  uint32_t immediate_count, immediate_capacity;
  // The current values, copied into each vertex when its position arrives. Begin resets them.
  float diffuse[4], specular[4], tc[4][4];
  // The normal of the last vertex drawn, or the last one set in immediate mode. It outlives the
  // draw and is read through d3d_latched_normal.
  float latched[3];
  // the game's inline-vertex routine
  uint32_t inline_start, inline_primitive, inline_vertex_size;
  // Limit the log lines: a game repeats the same draw frame after frame, and each occurrence would
  // otherwise be logged.
  ReportCounter unknown_shader, fvf_not_handled, outside_memory;
  // vertex-program draws
  ProgramDraw program_draw;
  uint64_t cpu_reason[5];  // vertices made on the CPU, by reason
  uint32_t program_draws, program_draws_ps;
  // The frame of the last summary, from which the next 300 are counted.
  uint64_t program_report_frame;
};

template <int Program>
static DrawPath path;

template <int Program>
D3dDrawCounters &d3d_draw_counters(void) {
  return path<Program>.counters;
}

template <int Program>
const float *d3d_latched_normal(void) {
  return path<Program>.latched;
}

// Back to the state of process start; the scratch arrays stay.
template <int Program>
void d3d_draw_reset_for_test(void) {
  // Each array's pointer and capacity are left alone together, since clearing one without the
  // other would break grow. The current colours and coordinates need no reset here because Begin
  // sets them.
  DrawPath &p = path<Program>;
  p.counters = {};
  p.active = false;
  p.primitive = p.immediate_count = 0;
  memset(p.latched, 0, sizeof p.latched);
  p.inline_start = p.inline_primitive = p.inline_vertex_size = 0;
  report_reset(&p.unknown_shader);
  report_reset(&p.fvf_not_handled);
  report_reset(&p.outside_memory);
  memset(p.cpu_reason, 0, sizeof p.cpu_reason);
  p.program_draws = p.program_draws_ps = 0;
  p.program_report_frame = 0;
}

// ---- primitive expansion ----

uint32_t d3d_expand_primitives(uint32_t primitive, const uint32_t *in, uint32_t n, uint32_t *out, uint8_t *topology) {
  // Writes the index list to out and returns its length, which is at most 3n. The topology codes
  // are 0 triangle list, 1 line list, 2 points and 3 triangle strip. Indices that don't complete a
  // primitive are left out.
  uint32_t k = 0;
  auto put = [&](uint32_t a) { out[k++] = a; };
  switch (primitive) {
    case D3D_PT_POINT_LIST:
      *topology = 2;
      memcpy(out, in, (size_t)n * 4);
      return n;
    case D3D_PT_LINE_LIST:
      *topology = 1;
      // An odd last index has no partner and is dropped: five indices give two lines.
      for (uint32_t i = 0; i + 1 < n; i += 2) put(in[i]), put(in[i + 1]);
      return k;
    case D3D_PT_LINE_LOOP:
    case D3D_PT_LINE_STRIP:
      *topology = 1;
      for (uint32_t i = 1; i < n; i++) put(in[i - 1]), put(in[i]);
      // The closing line needs three vertices; with two it would draw the same line again,
      // backwards.
      if (primitive == D3D_PT_LINE_LOOP && n >= 3) put(in[n - 1]), put(in[0]);
      return k;
    case D3D_PT_TRIANGLE_LIST:
      *topology = 0;
      for (uint32_t i = 0; i + 2 < n; i += 3) put(in[i]), put(in[i + 1]), put(in[i + 2]);
      return k;
    case D3D_PT_TRIANGLE_STRIP:
      *topology = 3;
      // Fewer than three indices make no triangle, so the strip is reported as empty rather than
      // copied.
      if (n < 3) return 0;
      memcpy(out, in, (size_t)n * 4);
      return n;
    case D3D_PT_TRIANGLE_FAN:
    case D3D_PT_POLYGON:
      *topology = 0;
      // All triangles share the first index: five indices give (0,1,2), (0,2,3), (0,3,4). The
      // order within each one keeps the fan's winding.
      for (uint32_t i = 2; i < n; i++) put(in[0]), put(in[i - 1]), put(in[i]);
      return k;
    case D3D_PT_QUAD_LIST:
      *topology = 0;
      // A quad 0 1 2 3 is split along its 0-2 diagonal into (0,1,2) and (0,2,3), which both keep
      // its winding.
      for (uint32_t i = 0; i + 3 < n; i += 4) {
        put(in[i]), put(in[i + 1]), put(in[i + 2]);
        put(in[i]), put(in[i + 2]), put(in[i + 3]);
      }
      return k;
    case D3D_PT_QUAD_STRIP:
      *topology = 0;
      // Each further pair of indices closes one quad with the pair before it. Indices 0 to 3 give
      // (0,1,2) and (1,3,2); the swapped order in the second triangle keeps both facing the same
      // way.
      for (uint32_t i = 3; i < n; i += 2) {
        put(in[i - 3]), put(in[i - 2]), put(in[i - 1]);
        put(in[i - 2]), put(in[i]), put(in[i - 1]);
      }
      return k;
    // An unknown primitive type gives no indices, so the draw goes on with an index count of 0.
    default:
      *topology = 0;
      return 0;
  }
}

// ---- one draw ----

// The guest range of count vertices from base: its start, or false when it is not guest memory
// (addresses are u32 in the guest, so a range that wraps is outside too).
static bool vertex_range(uint32_t address, uint32_t stride, uint32_t base, uint32_t count, uint64_t extra,
                         uint32_t *start) {
  // The sums are made in 64 bits, where the product of two u32 values can't wrap. A range may end
  // exactly at 2^32 but not beyond it.
  uint64_t first = (uint64_t)address + (uint64_t)base * stride;
  uint64_t bytes = (uint64_t)count * stride + extra;
  if (first > UINT32_MAX || first + bytes > (1ull << 32)) return false;
  if (!guest_range_ok((uint32_t)first, bytes)) return false;
  *start = (uint32_t)first;
  return true;
}

template <int Program>
static void count_dropped_outside(uint32_t address, uint32_t stride, uint32_t base, uint32_t count) {
  DrawPath &p = path<Program>;
  // Each drop is counted, while the log line is thinned out by the report counter. The indexed
  // hooks also come here for their index array, with a stride of 2.
  p.counters.dropped++;
  if (report_first_then_powers(&p.outside_memory, 1))
    SDL_Log("d3d: draw of %u vertices from 0x%08x (stride %u, base %u) leaves guest memory; dropped", count,
            address, stride, base);
}

// Each point becomes a quad of four copies of its vertex, spread by its point size.
template <int Program>
static void draw_point_sprites(DrawState *state, const CpuVertex *v, const uint32_t *indices, uint32_t count) {
  DrawPath &p = path<Program>;
  if (!grow(&p.quads, &p.quad_capacity, 4ull * count) || !grow(&p.quad_indices, &p.quad_index_capacity, 6ull * count))
    return;
  // A viewport without a positive size would make the divisions below meaningless, so it counts as
  // one pixel.
  float W = state->viewport[2] > 0 ? state->viewport[2] : 1.0f;
  float H = state->viewport[3] > 0 ? state->viewport[3] : 1.0f;
  bool sprites = d3d_rs<Program>(RS_POINTSPRITEENABLE) != 0;
  for (uint32_t i = 0; i < count; i++) {
    const CpuVertex &src = v[indices[i]];
    // Bit 0 of j picks right over left and bit 1 picks bottom over top: corner 0 is top left and
    // corner 3 bottom right.
    for (uint32_t j = 0; j < 4; j++) {
      CpuVertex &c = p.quads[4 * i + j];
      c = src;
      float fx = (float)(j & 1), fy = (float)((j >> 1) & 1);
      // Clip space is 2 wide for W pixels, so size / W to each side makes the point size pixels
      // wide: 8 on a 640 viewport gives 0.0125 each way, 0.025 in all. Multiplying by w cancels
      // the later perspective division, so distance doesn't shrink the point.
      c.x += (2 * fx - 1) * src.point_size / W * src.w;
      c.y -= (2 * fy - 1) * src.point_size / H * src.w;
      // With point sprites on, each stage's coordinates run from 0 to 1 across the quad. Otherwise
      // all four corners keep the vertex's own, and the quad samples a single spot.
      if (sprites)
        for (auto &t : c.tc) t[0] = fx, t[1] = fy, t[2] = 0, t[3] = 1;
    }
    static const uint32_t corner[6] = {0, 1, 2, 1, 3, 2};
    for (uint32_t j = 0; j < 6; j++) p.quad_indices[6 * i + j] = 4 * i + corner[j];
  }
  // The points are now plain triangles. Culling is turned off because the winding of these made-up
  // quads says nothing about the guest's geometry.
  state->topology = 0;
  state->cull = 0;
  gfx_record_draw(state, p.quads, 4 * count, p.quad_indices, 6 * count);
}

// Why a vertex-program draw's vertices were made on the CPU, in the order the first match is taken.
enum { CPU_POINTS, CPU_WRITES_CONSTANTS, CPU_GPU_OFF, CPU_CAPTURE, CPU_PENDING, CPU_REASONS };

template <int Program>
static void note_program_draw(int reason, uint32_t count, bool pixel_shader) {
  DrawPath &p = path<Program>;
  // CPU_REASONS itself means the GPU ran the program: the draw is counted, but no vertices are
  // added to a reason.
  if (reason < CPU_REASONS) p.cpu_reason[reason] += count;
  p.program_draws++;
  if (pixel_shader) p.program_draws_ps++;
  uint64_t frame = gfx_frame_number();
  // At most one summary per 300 frames, written by the first vertex-program draw after that time.
  // The counts then start again from zero.
  if (frame < p.program_report_frame + 300) return;
  p.program_report_frame = frame;
  uint64_t *r = p.cpu_reason;
  if (r[CPU_POINTS] | r[CPU_WRITES_CONSTANTS] | r[CPU_GPU_OFF] | r[CPU_CAPTURE] | r[CPU_PENDING])
    SDL_Log("d3d: vertex-program vertices made on the CPU in 300 frames: %llu point lists, %llu programs that "
            "write constants, %llu with the GPU's off or unable, %llu for a capture, %llu while their own "
            "pipeline is made (or one of them)",
            (unsigned long long)r[CPU_POINTS], (unsigned long long)r[CPU_WRITES_CONSTANTS],
            (unsigned long long)r[CPU_GPU_OFF], (unsigned long long)r[CPU_CAPTURE],
            (unsigned long long)r[CPU_PENDING]);
  SDL_Log("d3d: %u vertex-program draws, %u with a pixel shader", p.program_draws, p.program_draws_ps);
  memset(p.cpu_reason, 0, sizeof p.cpu_reason);
  p.program_draws = p.program_draws_ps = 0;
}

// A draw with a vertex program current: the GPU's vertex-program shader runs it when it can, else
// the interpreter makes its vertices here.
template <int Program>
static void draw_program(VertexProgram *program, uint32_t primitive, uint32_t address, uint32_t stride,
                         uint32_t base, uint32_t count, const uint32_t *indices, uint32_t index_count) {
  // Relies on d3d_draw_dispatch having grown vertices to count and expanded to six entries per
  // index.
  DrawPath &p = path<Program>;
  bool points = primitive == D3D_PT_POINT_LIST;
  bool on_gpu = d3d_program_on_gpu<Program>(program);
  bool capture = gfx_is_capture_frame();
  // A point list isn't treated as pending, so it doesn't get CPU vertices for that reason.
  bool pending = on_gpu && !points && gfx_program_shader_pending(program->gpu_index);
  bool cpu_made = false;
  // CPU vertices are made in three cases: the GPU can't run the program, the frame is being
  // captured, or the program's shader is still pending. In the last two a draw other than a point
  // list still goes to the GPU recorder, with these vertices beside it.
  if (!on_gpu || capture || pending) {
    if (!d3d_run_programs_cpu<Program>(program, address, stride, base, count, p.vertices))
      return count_dropped_outside<Program>(address, stride, base, count);
    cpu_made = true;
    // The first match wins, so a point list on a capture frame counts as points and not as a
    // capture.
    int reason = points                     ? CPU_POINTS
                 : program->writes_constants ? CPU_WRITES_CONSTANTS
                 : on_gpu && capture         ? CPU_CAPTURE
                 : on_gpu && pending         ? CPU_PENDING
                                             : CPU_GPU_OFF;
    note_program_draw<Program>(reason, count, d3d_shadow<Program>().pixel_shader != 0);
  } else {
    note_program_draw<Program>(CPU_REASONS, 0, d3d_shadow<Program>().pixel_shader != 0);
  }

  DrawState state;
  d3d_build_draw_state<Program>(&state, false);
  d3d_draw_diagnostics<Program>(&state, cpu_made ? p.vertices : nullptr, count);

  if (points) {
    // Once CPU vertices exist, the points are spread into quads here, even where the GPU could
    // have run the program.
    if (!on_gpu || cpu_made) return draw_point_sprites<Program>(&state, p.vertices, indices, index_count);
    if (!grow(&p.quad_indices, &p.quad_index_capacity, 6ull * index_count)) {
      p.counters.dropped++;
      return;
    }
    static const uint32_t corner[6] = {0, 1, 2, 1, 3, 2};
    // The GPU path takes four corners per guest vertex, so vertex number / 4 is the guest vertex
    // and the remainder its corner. Index 5 becomes 20, 21, 22, 21, 23, 22.
    for (uint32_t i = 0; i < index_count; i++)
      for (uint32_t j = 0; j < 6; j++) p.quad_indices[6 * i + j] = 4 * indices[i] + corner[j];
    if (!d3d_program_draw_setup<Program>(program, address, stride, base, count, &p.program_draw))
      return count_dropped_outside<Program>(address, stride, base, count);
    ProgramDraw &d = p.program_draw;
    // Mode 2 is for points with sprite coordinates and mode 1 for points without. The size limits
    // are render states that hold the bits of a float.
    d.point_mode = d3d_rs<Program>(RS_POINTSPRITEENABLE) ? 2 : 1;
    d.point_min = d3d_bits_float(d3d_rs<Program>(RS_POINTSIZE_MIN));
    d.point_max = d3d_bits_float(d3d_rs<Program>(RS_POINTSIZE_MAX));
    d.point_viewport_width = state.viewport[2] > 0 ? state.viewport[2] : 1.0f;
    d.point_viewport_height = state.viewport[3] > 0 ? state.viewport[3] : 1.0f;
    state.topology = 0;
    state.cull = 0;
    // The vertex count is four times the guest's, to match the corner numbering of the indices.
    gfx_record_draw_program(&state, &d, 4 * count, p.quad_indices, 6 * index_count, nullptr);
    p.counters.drawn++;
    return;
  }

  uint32_t n = d3d_expand_primitives(primitive, indices, index_count, p.expanded, &state.topology);
  if (on_gpu) {
    if (!d3d_program_draw_setup<Program>(program, address, stride, base, count, &p.program_draw))
      return count_dropped_outside<Program>(address, stride, base, count);
    // The CPU vertices go along when they were made above; otherwise null tells the recorder there
    // are none.
    gfx_record_draw_program(&state, &p.program_draw, count, p.expanded, n, cpu_made ? p.vertices : nullptr);
    p.counters.drawn++;
    return;
  }
  uint64_t first = (uint64_t)address + (uint64_t)base * stride;
  // The source is set right before the record call because it applies to the next draw. An address
  // outside guest memory is skipped, as it has no host pointer.
  if (first <= UINT32_MAX && guest_range_ok((uint32_t)first, 1)) gfx_set_next_draw_source(guest_host_ptr((uint32_t)first));
  gfx_record_draw(&state, p.vertices, count, p.expanded, n);
  p.counters.drawn++;
}

// Runs one draw: the widescreen callbacks may drop or adjust it, the scratch arrays are grown, and
// the vertex_shader value then picks the vertex-program path or the fixed-function one. The
// fixed-function path prefers the GPU and falls back to vertices made on the CPU.
template <int Program>
void d3d_draw_dispatch(uint32_t primitive, uint32_t address, uint32_t stride, uint32_t base, uint32_t count,
                       const uint32_t *indices, uint32_t index_count) {
  DrawPath &p = path<Program>;
  const D3dDeviceShadow &s = d3d_shadow<Program>();
  const D3dCallbacks *cb = d3d_callbacks();
  d3d_init_transforms<Program>();

  // A true result ends the draw on purpose, so it isn't added to the dropped counter.
  if (cb->drop_cutscene_bars[Program] && cb->drop_cutscene_bars[Program](address, stride, base, count)) return;
  if (cb->drop_tiny_sprite[Program] && cb->drop_tiny_sprite[Program](address, stride, base, count)) return;
  // A scale of 1 and a shift of 0 leave the draw as it is; they stand when no callback is
  // registered.
  float scale = 1.0f, shift = 0.0f;
  if (cb->adjust_sprite[Program]) cb->adjust_sprite[Program](address, stride, base, count, &scale, &shift);

  // Both paths below write to these arrays without further checks, so they must have their full
  // size first.
  if (!grow(&p.vertices, &p.vertex_capacity, count) || !grow(&p.expanded, &p.expanded_capacity, 6ull * index_count)) {
    p.counters.dropped++;
    return;
  }

  // Bit 0 tells the two uses of the value apart: set, it is the handle of a vertex program; clear,
  // it is an FVF code.
  if (s.vertex_shader & 1) {
    VertexProgram *program = d3d_find_vertex_shader<Program>(s.vertex_shader);
    if (!program) {
      if (report_once(&p.unknown_shader))
        SDL_Log("d3d: vertex shader 0x%08x was never created through CreateVertexShader", s.vertex_shader);
      p.counters.dropped++;
      return;
    }
    return draw_program<Program>(program, primitive, address, stride, base, count, indices, index_count);
  }

  uint32_t fvf = s.vertex_shader;
  FvfLayout layout;
  if (!d3d_fvf_layout(fvf, &layout)) {
    if (report_once(&p.fvf_not_handled)) SDL_Log("d3d: FVF 0x%x not handled", fvf);
    p.counters.dropped++;
    return;
  }
  // A stride of 0 means vertices packed at the format's own size.
  if (!stride) stride = layout.stride;
  // A stride below the format's size still reads a whole vertex at the last one.
  uint64_t tail = layout.stride > stride ? layout.stride - stride : 0;
  uint32_t first;
  // Ten vertices at stride 16 in a 24-byte format need 10 * 16 + 8 = 168 bytes, where 160 would
  // miss the end of the last vertex.
  if (!vertex_range(address, stride, base, count, tail, &first))
    return count_dropped_outside<Program>(address, stride, base, count);

  bool gpu = false, cpu_made = false, pretransformed = layout.pretransformed;
  uint32_t gpu_first;
  // A draw with a scale other than 1 stays on the CPU because the adjustment is applied to CPU
  // vertices. The GPU path also wants 64 mapped bytes past the last stride, and
  // d3d_prepare_ff_draw comes last so that it runs only after the cheaper tests and the range
  // check have passed.
  if (primitive != D3D_PT_POINT_LIST && scale == 1.0f && *cb->gpu_fixed && !gfx_gpu_path_failed(true) &&
      vertex_range(address, stride, base, count, 64, &gpu_first) &&
      d3d_prepare_ff_draw<Program>(address, stride, base, count, &p.ff)) {
    gpu = true;
    // The prepared draw decides whether the vertices count as pretransformed, and this replaces
    // the answer from the format.
    pretransformed = (p.ff.draw.layout0[2] & FF_FLAG_PRETRANSFORMED) != 0;
    // A capture frame gets CPU vertices as well, passed along with the GPU draw.
    if (gfx_is_capture_frame())
      cpu_made = d3d_ff_transform_timed<Program>(fvf, address, stride, base, count, p.vertices, &pretransformed);
  } else {
    if (!d3d_ff_transform_timed<Program>(fvf, address, stride, base, count, p.vertices, &pretransformed)) {
      if (report_once(&p.fvf_not_handled)) SDL_Log("d3d: FVF 0x%x not handled", fvf);
      p.counters.dropped++;
      return;
    }
    cpu_made = true;
    if (scale != 1.0f)
      for (uint32_t i = 0; i < count; i++) {
        CpuVertex &v = p.vertices[i];
        // Scales around shift in screen terms: x is still multiplied by w here, so shift is too.
        // With w 1, shift 0.5 and scale 0.75, an x of 0.9 becomes 0.4 * 0.75 + 0.5 = 0.8.
        v.x = (v.x - shift * v.w) * scale + shift * v.w;
      }
  }

  DrawState state;
  d3d_build_draw_state<Program>(&state, pretransformed);

  const D3dProgramLayout &l = d3d_layouts[Program];
  // A layout with a movie call site of 0 has this step switched off. Elsewhere it applies to
  // pretransformed draws from that one call site.
  if (l.movie_call_site && state.call_site == l.movie_call_site && pretransformed && count > 1 && stride > 7)
    d3d_movie_rect<Program>(fvf, address, stride, base, count);
  d3d_draw_diagnostics<Program>(&state, cpu_made ? p.vertices : nullptr, count);

  if (primitive == D3D_PT_POINT_LIST) {
    // Point lists never take the GPU path above, so their vertices were made here.
    draw_point_sprites<Program>(&state, p.vertices, indices, index_count);
    return;
  }

  uint32_t n = d3d_expand_primitives(primitive, indices, index_count, p.expanded, &state.topology);
  // A false result means the GPU path did not take the draw. It then falls through to the CPU path
  // with the same state and expanded indices.
  if (gpu && gfx_record_draw_ff(&state, &p.ff, count, p.expanded, n, cpu_made ? p.vertices : nullptr)) {
    p.counters.drawn++;
    return;
  }
  // Vertices made earlier for a capture frame are reused; otherwise they are made now, since the
  // GPU path had skipped that work.
  if (!cpu_made && !d3d_ff_transform_timed<Program>(fvf, address, stride, base, count, p.vertices, &pretransformed)) {
    p.counters.dropped++;
    return;
  }
  // first passed vertex_range above, so its host pointer can be taken without another check.
  gfx_set_next_draw_source(guest_host_ptr(first));
  gfx_record_draw(&state, p.vertices, count, p.expanded, n);
  p.counters.drawn++;
}

// Keeps the normal of the vertex named by the draw's last index. If the format has no normal, or
// its address isn't guest memory, the earlier normal stays.
template <int Program>
void d3d_latch_last_vertex(uint32_t address, uint32_t stride, uint32_t base, const uint32_t *indices,
                           uint32_t index_count) {
  const D3dDeviceShadow &s = d3d_shadow<Program>();
  if (!index_count) return;
  if (s.vertex_shader & 1) {
    // A vertex program's normal is its input register 2, where the declaration names one.
    const VertexProgram *program = d3d_find_vertex_shader<Program>(s.vertex_shader);
    if (!program || !program->attributes[2].present) return;
    const VshAttribute &a = program->attributes[2];
    uint32_t data = address, step = stride;
    // Stream 0 is the address the draw was given. Another stream has its own buffer and stride in
    // the shadow, and the buffer's data address is read from its resource in guest memory.
    if (a.stream != 0) {
      uint32_t buffer = a.stream < D3D_STREAMS ? s.stream_buffer[a.stream] : 0;
      if (!buffer || !guest_range_ok(buffer + D3D_RESOURCE_DATA, 4)) return;
      data = guest_read32(buffer + D3D_RESOURCE_DATA) | D3D_DATA_TO_GUEST;
      step = s.stream_stride[a.stream];
    }
    // Base 100, last index 5, step 24 and offset 12 give data + 12 + 105 * 24 = data + 2532. The
    // 64-bit sum lets an address past the guest's 32 bits be noticed.
    uint64_t at = (uint64_t)data + a.offset + ((uint64_t)base + indices[index_count - 1]) * step;
    const uint8_t *src = at <= UINT32_MAX ? (const uint8_t *)guest_ptr((uint32_t)at, vsh_type_size(a.type)) : nullptr;
    if (!src) return;
    // The fetch unpacks whatever type the declaration names into four floats, and the first three
    // are the normal.
    float v[4];
    kvr_vsh_fetch(a.type, src, v);
    memcpy(path<Program>.latched, v, 12);
    return;
  }
  FvfLayout layout;
  if (!d3d_fvf_layout(s.vertex_shader, &layout) || !layout.has_normal) return;
  // The same rule as in the dispatch: a stride of 0 means the format's own size.
  if (!stride) stride = layout.stride;
  uint64_t v = (uint64_t)base + indices[index_count - 1];
  uint64_t at = (uint64_t)address + layout.normal_offset + v * stride;
  if (at > UINT32_MAX) return;
  const uint8_t *src = (const uint8_t *)guest_ptr((uint32_t)at, 12);
  if (src) memcpy(path<Program>.latched, src, 12);
}

// Times the dispatch alone. The latch follows it and runs even when the draw was dropped, and it
// needs the indices unchanged, which is why expansion writes to a separate array.
template <int Program>
void d3d_draw(uint32_t primitive, uint32_t address, uint32_t stride, uint32_t base, uint32_t count,
              const uint32_t *indices, uint32_t index_count) {
  uint64_t start = d3d_clock_ns();
  d3d_draw_dispatch<Program>(primitive, address, stride, base, count, indices, index_count);
  path<Program>.counters.draw_ns += d3d_clock_ns() - start;
  if (index_count) d3d_latch_last_vertex<Program>(address, stride, base, indices, index_count);
}

// ---- the draw hooks ----

static float stack_float(uint32_t n) { return d3d_bits_float(d3d_stack_arg(n)); }

// A replacing hook's return: EAX 0, the arguments popped.
static void hook_return(uint32_t arguments) {
  // Stands in for the guest function's own return, so it must come after the last d3d_stack_arg.
  // With four arguments ESP moves by 20: 4 for the return address and 16 for the arguments.
  GuestState &g = guest_state();
  g.eax = 0;
  g.esp += 4 + 4 * arguments;
}

// The vertices come straight from the caller's pointer, so the base is 0 and the indices are
// simply 0 to count - 1. An empty draw still counts as a call and still pops its arguments.
template <int Program>
void d3d_hook_draw_user_vertices(void) {
  uint32_t primitive = d3d_stack_arg(1), count = d3d_stack_arg(2), data = d3d_stack_arg(3), stride = d3d_stack_arg(4);
  path<Program>.counters.draws++;
  if (data && count)
    if (const uint32_t *seq = d3d_sequential_indices(count)) d3d_draw<Program>(primitive, data, stride, 0, count, seq, count);
  hook_return(4);
}

// Widens count u16 indices at a guest address into the program's widened array; their lowest and
// highest. False when the indices are not guest memory or the array cannot grow.
template <int Program>
static bool widen_indices(uint32_t data, uint32_t count, uint32_t *lowest, uint32_t *highest) {
  DrawPath &p = path<Program>;
  const uint8_t *src = (const uint8_t *)guest_ptr(data, 2 * count);
  if (!src || !grow(&p.widened, &p.widened_capacity, count)) return false;
  // The start values make the first index set both bounds. They would come out unchanged for a
  // count of 0, which the callers rule out.
  uint32_t lo = UINT32_MAX, hi = 0;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t v = guest_load16(src + 2 * i);
    p.widened[i] = v;
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  *lowest = lo, *highest = hi;
  return true;
}

// Indices count from the data pointer itself, so vertices 0 to hi are processed, including those
// below the lowest index. With 16-bit indices that is at most 65536 vertices.
template <int Program>
void d3d_hook_draw_indexed_user_vertices(void) {
  uint32_t primitive = d3d_stack_arg(1), count = d3d_stack_arg(2), index_data = d3d_stack_arg(3), data = d3d_stack_arg(4),
           stride = d3d_stack_arg(5);
  DrawPath &p = path<Program>;
  p.counters.draws++;
  uint32_t lo, hi;
  if (count && index_data && data) {
    if (widen_indices<Program>(index_data, count, &lo, &hi))
      d3d_draw<Program>(primitive, data, stride, 0, hi + 1, p.widened, count);
    else
      count_dropped_outside<Program>(index_data, 2, 0, count);
  }
  hook_return(5);
}

// The start vertex is passed as the base, so the indices still begin at 0 and the scratch arrays
// need room for count vertices only.
template <int Program>
void d3d_hook_draw_vertices(void) {
  uint32_t primitive = d3d_stack_arg(1), start = d3d_stack_arg(2), count = d3d_stack_arg(3);
  const D3dDeviceShadow &s = d3d_shadow<Program>();
  path<Program>.counters.draws++;
  uint32_t address = d3d_stream0_address<Program>();
  if (s.stream0_buffer && address && count)
    if (const uint32_t *seq = d3d_sequential_indices(count))
      d3d_draw<Program>(primitive, address, s.stream0_stride, start, count, seq, count);
  hook_return(3);
}

template <int Program>
void d3d_hook_draw_indexed_vertices(void) {
  uint32_t primitive = d3d_stack_arg(1), count = d3d_stack_arg(2), index_data = d3d_stack_arg(3);
  const D3dDeviceShadow &s = d3d_shadow<Program>();
  DrawPath &p = path<Program>;
  p.counters.draws++;
  uint32_t address = d3d_stream0_address<Program>();
  if (s.stream0_buffer && address && count && index_data) {
    uint32_t lo, hi;
    if (widen_indices<Program>(index_data, count, &lo, &hi)) {
      // Moves the range down to start at 0, so vertices below the lowest index aren't processed.
      // Indices 100, 101, 103 with a base vertex index of 10 become 0, 1, 3 from base 110, with
      // four vertices.
      for (uint32_t i = 0; i < count; i++) p.widened[i] -= lo;
      d3d_draw<Program>(primitive, address, s.stream0_stride, s.base_vertex_index + lo, hi - lo + 1, p.widened, count);
    } else {
      count_dropped_outside<Program>(index_data, 2, 0, count);
    }
  }
  hook_return(3);
}

// ---- immediate mode ----

template <int Program>
void d3d_hook_begin(void) {
  DrawPath &p = path<Program>;
  d3d_init_transforms<Program>();
  // Begin discards the vertices of an earlier primitive but keeps their array. Colours start as
  // opaque white with no specular, and coordinates as zero; the latched normal is left as it was.
  p.active = true;
  p.primitive = d3d_stack_arg(1);
  p.immediate_count = 0;
  for (float &c : p.diffuse) c = 1.0f;
  memset(p.specular, 0, sizeof p.specular);
  memset(p.tc, 0, sizeof p.tc);
  hook_return(1);
}

// One immediate-mode vertex at (x, y, z, w) with the current colours and coordinates.
template <int Program>
static void emit_vertex(const float pos[4]) {
  DrawPath &p = path<Program>;
  const D3dDeviceShadow &s = d3d_shadow<Program>();
  // The array starts at 64 vertices and doubles. If realloc fails, the old block and its vertices
  // stay valid and this vertex is left out.
  if (p.immediate_count == p.immediate_capacity) {
    uint32_t want = p.immediate_capacity ? 2 * p.immediate_capacity : IMMEDIATE_FIRST;
    void *grown = realloc(p.immediate, (size_t)want * sizeof(CpuVertex));
    if (!grown) return;
    p.immediate = (CpuVertex *)grown;
    p.immediate_capacity = want;
  }
  CpuVertex &v = p.immediate[p.immediate_count++];
  memset(&v, 0, sizeof v);
  FvfLayout layout;
  // Pretransformed positions are in pixels and are turned back into clip space; others go through
  // the matrices below.
  if (!(s.vertex_shader & 1) && d3d_fvf_layout(s.vertex_shader, &layout) && layout.pretransformed) {
    int32_t wt, ht;
    d3d_render_target_size<Program>(&wt, &ht);
    // The fourth component is 1/w, so its reciprocal is w; zero is taken as w = 1.
    float rhw = pos[3] != 0.0f ? 1.0f / pos[3] : 1.0f;
    // On a 640-wide target x 480 gives 480 / 640 * 2 - 1 = 0.5. y is turned over because pixels
    // count downwards. Multiplying by w prepares for the division by w that follows in drawing.
    v.x = (pos[0] / (float)wt * 2 - 1) * rhw;
    v.y = (1 - pos[1] / (float)ht * 2) * rhw;
    v.z = pos[2] * rhw;
    v.w = rhw;
  } else {
    float wv[16], wvp[16];
    // The position is a row vector, so the order is world, view, projection. The product is made
    // anew for each vertex, and a vertex thus uses the transforms current when its position is
    // set.
    d3d_matrix_multiply(s.transform[D3D_TS_WORLD], s.transform[D3D_TS_VIEW], wv);
    d3d_matrix_multiply(wv, s.transform[D3D_TS_PROJECTION], wvp);
    float out[4];
    for (int c = 0; c < 4; c++)
      out[c] = pos[0] * wvp[c] + pos[1] * wvp[4 + c] + pos[2] * wvp[8 + c] + pos[3] * wvp[12 + c];
    v.x = out[0], v.y = out[1], v.z = out[2], v.w = out[3];
  }
  v.diffuse = d3d_rgba_to_argb(p.diffuse);
  v.specular = d3d_rgba_to_argb(p.specular);
  v.fog = 1.0f;
  v.point_size = d3d_point_size<Program>(d3d_bits_float(d3d_rs<Program>(RS_POINTSIZE)), 0.0f, false);
  for (uint32_t stage = 0; stage < 4; stage++) {
    // The low 16 bits name the coordinate set a stage uses, so two stages can share one: a stage
    // with index 0 gets set 0 whatever its own number.
    uint32_t set = d3d_tss<Program>(stage, D3D_TSS_TEXCOORD_INDEX) & 0xFFFF;
    if (set < 4) memcpy(v.tc[stage], p.tc[set], 16);  // a set beyond the four stays zero
  }
}

template <int Program>
static void vertex_data(uint32_t reg, const float value[4]) {
  DrawPath &p = path<Program>;
  // A position completes the vertex with the values set so far, so colours and coordinates must be
  // set before the position they belong to.
  if (reg == REG_POSITION || reg == REG_POSITION_ALT) return emit_vertex<Program>(value);
  // The normal goes to the latch and not into the vertex. Registers not named in this function are
  // ignored.
  if (reg == REG_NORMAL) return (void)memcpy(p.latched, value, 12);
  if (reg == REG_DIFFUSE) return (void)memcpy(p.diffuse, value, 16);
  if (reg == REG_SPECULAR) return (void)memcpy(p.specular, value, 16);
  if (reg >= REG_TEXCOORD0 && reg <= REG_TEXCOORD3) memcpy(p.tc[reg - REG_TEXCOORD0], value, 16);
}

template <int Program>
void d3d_hook_set_vertex_data2f(void) {
  // The two missing components become z 0 and w 1.
  float v[4] = {stack_float(2), stack_float(3), 0.0f, 1.0f};
  vertex_data<Program>(d3d_stack_arg(1), v);
  hook_return(3);
}

template <int Program>
void d3d_hook_set_vertex_data4f(void) {
  float v[4] = {stack_float(2), stack_float(3), stack_float(4), stack_float(5)};
  vertex_data<Program>(d3d_stack_arg(1), v);
  hook_return(5);
}

template <int Program>
void d3d_hook_end(void) {
  DrawPath &p = path<Program>;
  const D3dDeviceShadow &s = d3d_shadow<Program>();
  p.counters.draws++;
  uint32_t n = p.immediate_count;
  const uint32_t *seq = n ? d3d_sequential_indices(n) : nullptr;
  // Nothing is drawn for an End without a Begin or for a primitive without vertices.
  if (p.active && n && seq && grow(&p.expanded, &p.expanded_capacity, 6ull * n)) {
    FvfLayout layout;
    bool pretransformed = !(s.vertex_shader & 1) && d3d_fvf_layout(s.vertex_shader, &layout) && layout.pretransformed;
    DrawState state;
    // The state is taken at End, so render states changed since Begin count for the whole
    // primitive.
    d3d_build_draw_state<Program>(&state, pretransformed);
    if (p.primitive == D3D_PT_POINT_LIST) {
      draw_point_sprites<Program>(&state, p.immediate, seq, n);
    } else {
      uint32_t k = d3d_expand_primitives(p.primitive, seq, n, p.expanded, &state.topology);
      // These vertices were already transformed as they were set, so they are recorded directly
      // instead of going through d3d_draw.
      gfx_record_draw(&state, p.immediate, n, p.expanded, k);
    }
  }
  p.active = false;
  hook_return(0);
}

// ---- the game's inline-vertex routine ----

template <int Program>
void d3d_hook_game_inline_begin(void) {
  DrawPath &p = path<Program>;
  // Both arguments are read before the translation runs, because it pops them.
  uint32_t object = d3d_stack_arg(1), primitive = d3d_stack_arg(2);
  d3d_call_translation<Program>(D3D_HOOK_game_inline_begin);
  // A nonzero EAX leaves the start at 0, which makes the matching end skip its draw. Otherwise the
  // current put address marks where the block begins.
  p.inline_start = guest_state().eax ? 0 : d3d_read32(d3d_layouts[Program].inline_put);
  p.inline_primitive = primitive;
  p.inline_vertex_size = d3d_read32(object + 108);
}

// Moves the data words of the inline-array packets between start and put down to start; the
// bytes collected, or -1 when the block holds anything else (logged).
static int64_t compact_inline_packets(uint32_t start, uint32_t put) {
  // Checked before the walk: the block must not run backwards, must stay within 16 MiB, must be
  // whole words and must lie in guest memory.
  if (put < start || put - start > INLINE_WALK_LIMIT || ((put - start) & 3) || !guest_range_ok(start, put - start)) {
    SDL_Log("d3d: inline vertices: block 0x%08x to 0x%08x is not guest push-buffer memory", start, put);
    return -1;
  }
  uint32_t at = start, to = start;
  while (at < put) {
    uint32_t w = guest_read32(at);
    // The header 0x400C1818 holds a count of 3: three data words follow it, and the next header
    // comes 16 bytes after this one.
    uint32_t n = (w >> 18) & 0x7FF;
    if ((w & INLINE_PACKET_MASK) != INLINE_PACKET || (uint64_t)at + 4 + 4ull * n > put) {
      SDL_Log("d3d: inline vertices: unexpected word 0x%08X", w);
      return -1;
    }
    // Each header removed widens the gap by 4 bytes, so data always moves down. Source and target
    // can overlap, which memmove allows and memcpy does not.
    memmove(guest_host_ptr(to), guest_host_ptr(at + 4), 4ull * n);
    to += 4 * n;
    // The header alone moves at forward by 4, so an empty packet can't stall the loop.
    at += 4 + 4 * n;
  }
  return to - start;
}

template <int Program>
void d3d_hook_game_inline_end(void) {
  DrawPath &p = path<Program>;
  p.counters.draws++;
  // The draw comes before the translation of the guest's own end routine, while the block from
  // start to the current put address is still there to read.
  uint32_t start = p.inline_start;
  if (start) {
    int64_t bytes = compact_inline_packets(start, d3d_read32(d3d_layouts[Program].inline_put));
    if (bytes > 0 && p.inline_vertex_size) {
      // Bytes that don't fill a whole vertex at the end are ignored: 100 bytes at size 24 give 4
      // vertices.
      uint32_t count = (uint32_t)bytes / p.inline_vertex_size;
      if (const uint32_t *seq = count ? d3d_sequential_indices(count) : nullptr)
        d3d_draw<Program>(p.inline_primitive, start, p.inline_vertex_size, 0, count, seq, count);
    }
  }
  // Clearing the start keeps a second end without a new begin from drawing the block again. The
  // translation runs whether or not anything was drawn.
  p.inline_start = 0;
  d3d_call_translation<Program>(D3D_HOOK_game_inline_end);
}

// One list of the templates other files use, expanded below for programs 0 and 1. A new hook
// defined in this file needs its line here to be linkable from elsewhere.
#define D3D_DRAW_INSTANTIATE(P)                                                                               \
  template D3dDrawCounters &d3d_draw_counters<P>(void);                                                      \
  template const float *d3d_latched_normal<P>(void);                                                         \
  template void d3d_draw_reset_for_test<P>(void);                                                            \
  template void d3d_draw<P>(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const uint32_t *, uint32_t);   \
  template void d3d_draw_dispatch<P>(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const uint32_t *,     \
                                     uint32_t);                                                              \
  template void d3d_latch_last_vertex<P>(uint32_t, uint32_t, uint32_t, const uint32_t *, uint32_t);          \
  template void d3d_hook_draw_user_vertices<P>(void);                                                        \
  template void d3d_hook_draw_indexed_user_vertices<P>(void);                                                \
  template void d3d_hook_draw_vertices<P>(void);                                                             \
  template void d3d_hook_draw_indexed_vertices<P>(void);                                                     \
  template void d3d_hook_begin<P>(void);                                                                     \
  template void d3d_hook_set_vertex_data2f<P>(void);                                                         \
  template void d3d_hook_set_vertex_data4f<P>(void);                                                         \
  template void d3d_hook_end<P>(void);                                                                       \
  template void d3d_hook_game_inline_begin<P>(void);                                                         \
  template void d3d_hook_game_inline_end<P>(void);
D3D_DRAW_INSTANTIATE(0)
D3D_DRAW_INSTANTIATE(1)
