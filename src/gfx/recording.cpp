// Recording a game frame: every clear, target switch, copy and draw is appended by value to the
// current FrameRecord. Arrays only grow, so a frame like the last one allocates nothing.
#include <SDL2/SDL.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "gfx/texture_formats.h"
#include "guest/report.h"

// Turns the game's graphics calls into FrameCommands, with the vertices, indices, stream bytes and
// constants they refer to by position. Recording calls find their record through
// gfx_current_record. A draw first adds up what it needs, passes make_room, and only then appends,
// taking its start positions from the counts before they advance. The depth surface and the next
// draw's source are held between calls until a later call picks them up. Beside the record it
// keeps notes of surfaces used as render targets, the gamma table and the back buffer size.
static FrameRecord pool[GFX_FRAME_POOL];
thread_local uint8_t gfx_replaying;
FrameRecord *gfx_rec;
FrameRecord *gfx_rec_replay;

uint8_t gfx_gamma_table[256][4];
bool gfx_gamma_changed;
uint64_t gfx_pending_due_ns;

static SurfaceRef kept_depth;
static const void *next_source;
// Holds one entry per key at most, since gfx_note_render_target drops an entry of another size
// before adding. Only the first note_count entries count, and their order can change.
static RenderTargetNote notes[GFX_MAX_TARGET_NOTES];
static uint32_t note_count;
static int32_t back_buffer_width = 640, back_buffer_height = 480;
static bool depth_reversed;

FrameRecord *gfx_frame_pool(void) { return pool; }

FrameRecord *gfx_current_record(void) {
  FrameRecord **slot = gfx_replaying ? &gfx_rec_replay : &gfx_rec;
  if (!*slot) {
    *slot = &pool[0];
    gfx_frame_reset(*slot);
  }
  return *slot;
}

// Clears counts and flags but keeps the arrays and their capacities, which is what the next frame
// reuses.
void gfx_frame_reset(FrameRecord *r) {
  r->command_count = r->vertex_count = r->index_count = r->stream_bytes = 0;
  r->constant_units = r->ff_block_count = r->upload_bytes = 0;
  r->upload_count = 0;
  // -1 means no constant block yet. A leftover index would let the first program draw compare
  // itself with, and share, a block beyond the emptied constant_units.
  r->last_constants = -1;
  r->has_program_words = r->has_gamma = r->movie_rect_valid = r->prepass_done = r->gpu_filled = 0;
}

// ---- growth ----
static ReportCounter growth_failures;

static bool growth_refused(uint64_t need, const char *what) {
  uint64_t n;
  if (report_first_then_powers(&growth_failures, 1, &n))
    SDL_Log("gfx: a frame record cannot hold %" PRIu64 " %s (%" PRIu64 " times so far); the draw is left out",
            need, what, n);
  return false;
}

// Keeps the contents and doubles the capacity, starting at 1024 when it is zero: a need of 3000
// goes 1024, 2048, 4096. The array may move, so take pointers into it after the call.
bool gfx_grow_array(void **array, uint32_t *capacity, uint64_t need, size_t element, const char *what) {
  if (need <= *capacity) return true;
  if (need <= UINT32_MAX) {
    uint64_t cap = *capacity ? *capacity : 1024;
    while (cap < need) cap *= 2;
    // Doubling can step past 32 bits: a need just above 2^31 gives 2^32. The clamped value still
    // covers need, which was tested against UINT32_MAX.
    if (cap > UINT32_MAX) cap = UINT32_MAX;
    void *grown = realloc(*array, (size_t)(cap * element));
    if (grown) {
      *array = grown;
      *capacity = (uint32_t)cap;
      return true;
    }
  }
  return growth_refused(need, what);
}

template <typename T>
static bool room(T **array, uint32_t *capacity, uint32_t count, uint64_t more, const char *what) {
  return more == 0 || gfx_grow_array((void **)array, capacity, (uint64_t)count + more, sizeof(T), what);
}

// What one draw appends; all of it is made room for before anything is written, so a draw is
// recorded whole or not at all.
struct DrawNeeds {
  // stream_end is an absolute position in stream_data, tail included; the other four are amounts
  // added to the current counts.
  uint64_t vertices, indices, stream_end, ff_blocks, constant_units;
};

// Grows one array after another and stops at the first refusal. Arrays already grown stay larger,
// but no count changes, so the recorded contents are as before.
static bool make_room(FrameRecord *r, const DrawNeeds &n) {
  // Constant blocks are named by a signed unit index.
  uint64_t units = (uint64_t)r->constant_units + n.constant_units;
  if (units > INT32_MAX) return growth_refused(units, "constant units");
  return room(&r->commands, &r->command_capacity, r->command_count, 1, "commands") &&
         room(&r->vertices, &r->vertex_capacity, r->vertex_count, n.vertices, "vertices") &&
         room(&r->indices, &r->index_capacity, r->index_count, n.indices, "indices") &&
         (n.stream_end <= r->stream_capacity ||
          gfx_grow_array((void **)&r->stream_data, &r->stream_capacity, n.stream_end, 1, "stream bytes")) &&
         room(&r->ff_blocks, &r->ff_block_capacity, r->ff_block_count, n.ff_blocks, "fixed-function blocks") &&
         room(&r->constants, &r->constant_capacity, r->constant_units, n.constant_units, "constant units");
}

// ---- stream data: 4-byte starts, 8 zero bytes after every copy ----
static uint64_t stream_end_after(uint64_t at, uint32_t bytes) { return ((at + 3) & ~3ull) + bytes; }

// The caller has made room for the bytes and the tail. With stream_bytes at 18 the copy starts at
// 20, the same rounding stream_end_after uses.
static uint32_t stream_append(FrameRecord *r, const void *data, uint32_t bytes) {
  uint32_t start = (r->stream_bytes + 3) & ~3u;
  memcpy(r->stream_data + start, data, bytes);
  // The tail is not counted in stream_bytes, so the next append starts inside it and overwrites
  // it. Space for one tail past the final end is therefore enough for a draw with several streams.
  memset(r->stream_data + start + bytes, 0, GFX_STREAM_TAIL);
  r->stream_bytes = start + bytes;
  return start;
}

// ---- commands ----
static FrameCommand *append_command(FrameRecord *r) {
  FrameCommand *c = &r->commands[r->command_count++];
  memset(c, 0, sizeof *c);
  // Zero is a valid index, so these two fields need -1 to mean none.
  c->ff_block = -1;
  c->partner_first_vertex = -1;
  return c;
}

FrameCommand *gfx_new_command(void) {
  FrameRecord *r = gfx_current_record();
  if (!room(&r->commands, &r->command_capacity, r->command_count, 1, "commands")) return nullptr;
  return append_command(r);
}

void gfx_record_clear(uint32_t flags, uint32_t colour, float z, uint32_t stencil) {
  FrameCommand *c = gfx_new_command();
  if (!c) return;
  c->kind = FRAME_CLEAR;
  c->clear_flags = flags;
  c->clear_colour = colour;
  c->clear_stencil = stencil;
  c->clear_z = z;
}

// Only remembers the surface. It enters the record with the next gfx_set_render_target, so depth
// has to be set before colour.
void gfx_set_depth_surface(const SurfaceRef *depth) { kept_depth = *depth; }

void gfx_set_render_target(const SurfaceRef *colour) {
  if (FrameCommand *c = gfx_new_command()) {
    c->kind = FRAME_TARGET;
    c->colour = *colour;
    c->depth = kept_depth;
  }
  gfx_note_target_pair(colour, &kept_depth);
}

void gfx_record_copy_rects(const SurfaceRef *src, const SurfaceRef *dst, int32_t src_x, int32_t src_y,
                           int32_t width, int32_t height, int32_t dst_x, int32_t dst_y) {
  if (FrameCommand *c = gfx_new_command()) {
    c->kind = FRAME_COPY;
    c->src = *src;
    c->dst = *dst;
    c->src_x = src_x;
    c->src_y = src_y;
    c->width = width;
    c->height = height;
    c->dst_x = dst_x;
    c->dst_y = dst_y;
  }
  if (dst->address) gfx_note_render_target(dst, 0);
}

// ---- KVR_GFX_DEBUG: N logs frame N's draws, N/M also every M-th frame after it ----
struct DebugFrames {
  bool on;
  long long first;
  long long step;
};

// "10/5" logs frames 10, 15, 20 and so on; "10" leaves the step at 0 and logs frame 10 alone. "/5"
// has no leading number, which strtoll reads as 0, so it starts at frame 0.
static DebugFrames read_debug_frames(void) {
  DebugFrames d = {false, 0, 0};
  const char *text = SDL_getenv("KVR_GFX_DEBUG");
  if (!text || !*text) return d;
  char *end;
  d.on = true;
  d.first = strtoll(text, &end, 10);
  if (*end == '/') d.step = strtoll(end + 1, nullptr, 10);
  return d;
}

static bool debug_frame(uint64_t count) {
  static const DebugFrames d = read_debug_frames();
  if (!d.on) return false;
  long long n = (long long)count;
  if (n == d.first) return true;
  // The step is tested first, so a step of 0 never reaches the remainder.
  return d.step > 0 && d.first >= 0 && d.first < n && (n - d.first) % d.step == 0;
}

static void log_draw(const DrawState *s, const CpuVertex *v, uint32_t vertex_count, uint32_t index_count) {
  uint64_t frame = gfx_frame_number();
  if (!debug_frame(frame)) return;
  const DrawStageBinding &t = s->stages[0];
  TextureDesc desc;
  texfmt_describe(t.format, t.size, &desc);
  const int32_t *cop = s->ff.color_op[0], *aop = s->ff.alpha_op[0];
  SDL_Log("gfx draw @%llu: %u F->verts %u idx topo %u blend %u %x/%x z %u tex0 %08x %s %ux%u cop0 %d/%x/%x "
          "aop0 %d/%x/%x vp %.0f,%.0f %.0fx%.0f",
          (unsigned long long)frame, vertex_count, index_count, s->topology, s->blend_enable, s->src_blend,
          s->dst_blend, s->depth_test, t.address, texfmt_name((int32_t)((t.format >> 8) & 0xFF)), desc.width,
          desc.height, cop[0], cop[1], cop[2], aop[0], aop[1], aop[2], s->viewport[0], s->viewport[1],
          s->viewport[2], s->viewport[3]);
  for (uint32_t i = 0; i < vertex_count && i < 4; i++)
    SDL_Log("gfx   v%u pos %.3f %.3f %.3f %.3f diffuse %08x tc0 %.3f %.3f", i, v[i].x, v[i].y, v[i].z, v[i].w,
            v[i].diffuse, v[i].tc[0][0], v[i].tc[0][1]);
}

// ---- draws ----
// A draw of CPU vertices into a record with room for it; indices are rebased on the vertices.
static FrameCommand *append_cpu_draw(FrameRecord *r, const DrawState *state, const CpuVertex *vertices,
                                     uint32_t vertex_count, const uint32_t *indices, uint32_t index_count) {
  log_draw(state, vertices, vertex_count, index_count);
  uint32_t base = r->vertex_count;
  memcpy(r->vertices + base, vertices, (size_t)vertex_count * sizeof(CpuVertex));
  uint32_t *out = r->indices + r->index_count;
  // With 100 vertices already in the record, indices 0, 1, 2 become 100, 101, 102.
  for (uint32_t i = 0; i < index_count; i++) out[i] = indices[i] + base;
  FrameCommand *c = append_command(r);
  c->kind = FRAME_DRAW;
  c->state = *state;
  // Starts are read before the counts are advanced below; advancing first would point the command
  // past its own data.
  c->cpu_index_start = r->index_count;
  c->cpu_index_count = index_count;
  c->vertex_start = base;
  c->vertex_count = vertex_count;
  c->source = next_source;
  next_source = nullptr;
  r->vertex_count += vertex_count;
  r->index_count += index_count;
  return c;
}

// The draw command of a GPU draw: after its CPU vertices when it carries them.
static FrameCommand *append_gpu_draw(FrameRecord *r, const DrawState *state, const CpuVertex *vertices,
                                     uint32_t vertex_count, const uint32_t *indices, uint32_t index_count) {
  if (vertices) {
    FrameCommand *c = append_cpu_draw(r, state, vertices, vertex_count, indices, index_count);
    c->cpu_vertices = 1;
    return c;
  }
  FrameCommand *c = append_command(r);
  c->kind = FRAME_DRAW;
  c->state = *state;
  return c;
}

// These indices are not rebased. They count from the draw's own first vertex, unlike the CPU copy
// that may stand just before them in the array.
static void append_gpu_indices(FrameRecord *r, FrameCommand *c, const uint32_t *indices, uint32_t index_count) {
  c->gpu_index_start = r->index_count;
  c->gpu_index_count = index_count;
  memcpy(r->indices + r->index_count, indices, (size_t)index_count * 4);
  r->index_count += index_count;
}

void gfx_record_draw(const DrawState *state, const CpuVertex *vertices, uint32_t vertex_count,
                     const uint32_t *indices, uint32_t index_count) {
  FrameRecord *r = gfx_current_record();
  if (!vertex_count || !index_count) return;
  if (!make_room(r, {vertex_count, index_count, 0, 0, 0})) return;
  append_cpu_draw(r, state, vertices, vertex_count, indices, index_count);
}

// Returns true only when the draw was recorded; on false the recorded contents are unchanged.
// Given CPU vertices, the draw is stored both as those and as raw stream bytes.
bool gfx_record_draw_ff(const DrawState *state, const FixedFunctionDraw *draw, uint32_t vertex_count,
                        const uint32_t *indices, uint32_t index_count, const CpuVertex *vertices) {
  FrameRecord *r = gfx_current_record();
  if (!gfx_ff_shader_present() || !vertex_count || !index_count || !draw->vertices) return false;
  uint64_t cpu = vertices ? 1 : 0;
  // With CPU vertices, a draw of 4 vertices and 6 indices needs 4 vertices and 12 indices, 6
  // rebased and 6 as given. Without them it needs 0 and 6.
  DrawNeeds needs = {cpu * vertex_count, (cpu + 1) * index_count,
                     stream_end_after(r->stream_bytes, draw->vertex_bytes) + GFX_STREAM_TAIL, 1, 0};
  if (!make_room(r, needs)) return false;
  FrameCommand *c = append_gpu_draw(r, state, vertices, vertex_count, indices, index_count);
  FfDrawBlock *block = &r->ff_blocks[r->ff_block_count];
  bool lit = (draw->draw.layout0[2] & FF_FLAG_LIGHTING) != 0;
  // An unlit draw copies a shorter prefix; the bytes after it are not written and may hold an
  // earlier draw's data.
  memcpy(block, &draw->draw, lit ? FF_DRAW_BLOCK_BYTES : FF_DRAW_UNLIT_BYTES);
  // Replaces the copied value with the place of the vertex bytes in this record, so it must follow
  // the memcpy.
  block->layout0[0] = (int32_t)stream_append(r, draw->vertices, draw->vertex_bytes);
  // Unpaired until frame interpolation pairs the draw: no partner vertex, no blended matrices.
  memset(block->interp, 0, sizeof block->interp);
  block->interp[0] = -1;
  memset(block->interp2, 0, sizeof block->interp2);
  c->ff_block = (int32_t)r->ff_block_count++;
  c->source = draw->vertices;
  c->vertex_count = vertex_count;
  append_gpu_indices(r, c, indices, index_count);
  return true;
}

static const float no_constants[VSH_CONSTANT_UNITS][4] = {};

void gfx_record_draw_program(const DrawState *state, const ProgramDraw *draw, uint32_t vertex_count,
                             const uint32_t *indices, uint32_t index_count, const CpuVertex *vertices) {
  FrameRecord *r = gfx_current_record();
  if (!vertex_count || !index_count || draw->program_index < 0) return;
  const float(*constants)[4] = draw->constants ? draw->constants : no_constants;
  const size_t block_bytes = VSH_CONSTANT_UNITS * 16;
  // Only the latest block is compared: a run of draws with equal constants stores them once, while
  // A, B, A stores three blocks. The compare is on bytes, so 0.0 and -0.0 differ.
  bool shared = r->last_constants >= 0 && memcmp(r->constants[r->last_constants], constants, block_bytes) == 0;
  // Must mirror the copy loop below, skip test and alignment included, or stream_append could
  // write past the reserved space. Streams of 5 and 8 bytes starting from 0 end at 5, then at 16.
  uint64_t stream_end = r->stream_bytes;
  for (int s = 0; s < 16; s++)
    if (draw->stream_bytes[s] && draw->streams[s]) stream_end = stream_end_after(stream_end, draw->stream_bytes[s]);
  uint64_t cpu = vertices ? 1 : 0;
  DrawNeeds needs = {cpu * vertex_count, (cpu + 1) * index_count, stream_end + GFX_STREAM_TAIL, 0,
                     shared ? 0u : VSH_CONSTANT_UNITS};
  if (!make_room(r, needs)) return;

  FrameCommand *c = append_gpu_draw(r, state, vertices, vertex_count, indices, index_count);
  c->program_draw = 1;
  c->vertex_count = vertex_count;
  c->positions_known = draw->positions_known;
  memcpy(c->first_position, draw->first_position, 16);
  memcpy(c->last_position, draw->last_position, 16);
  if (draw->constants_read)
    memcpy(c->program_desc, draw->constants_read, sizeof c->program_desc);
  else
    memset(c->program_desc, 0xFF, sizeof c->program_desc);

  uint32_t offsets[16];
  // offsets has no initial values; copied tells which of its entries may be read below.
  bool copied[16] = {};
  for (int s = 0; s < 16; s++) {
    if (!draw->stream_bytes[s] || !draw->streams[s]) continue;
    offsets[s] = stream_append(r, draw->streams[s], draw->stream_bytes[s]);
    copied[s] = true;
    if (!c->source) c->source = draw->streams[s];
  }

  if (!shared) {
    memcpy(r->constants + r->constant_units, constants, block_bytes);
    r->last_constants = (int32_t)r->constant_units;
    r->constant_units += VSH_CONSTANT_UNITS;
  }
  VshDrawBlock &d = c->draw;
  d.info[0] = draw->program_index;
  d.info[1] = (int32_t)draw->program_length;
  // Read after the block above, so it names either the new constants or the shared ones, as a unit
  // index.
  d.info[2] = r->last_constants;
  d.interp[0] = -1;  // no partner draw until pairing finds one

  for (int reg = 0; reg < 16; reg++) {
    const ProgramInput &in = draw->inputs[reg];
    // A skipped register keeps the zeros from append_command, type included. The stream range is
    // tested before it indexes copied.
    if (in.stream < 0 || in.stream > 15 || in.type == 0 || !copied[in.stream]) continue;
    d.inputs[reg][0] = offsets[in.stream];
    d.inputs[reg][1] = in.stride;
    d.inputs[reg][2] = in.offset;
    d.inputs[reg][3] = in.type;
    c->attribute_stream_bytes[reg] = draw->stream_bytes[in.stream];
  }

  // Twelve bytes are three floats. The fourth lane of each vector carries something else:
  // depth_scale here, point_min in point mode.
  memcpy(d.vp_scale, draw->vp_scale, 12);
  memcpy(d.vp_offset, draw->vp_offset, 12);
  d.vp_offset[3] = draw->depth_scale;
  d.blend_t[1] = (float)draw->point_mode;
  c->prepass_slot = -1;
  // In point mode four vertices count as one, so 40 vertices give 10.
  c->program_vertex_count = draw->point_mode ? vertex_count / 4 : vertex_count;
  if (draw->point_mode) {
    d.vp_scale[3] = draw->point_min;
    // Copies the float's bits unchanged, where an assignment to an integer lane would convert the
    // value.
    memcpy(&d.interp[3], &draw->point_max, 4);
    d.blend_t[2] = draw->point_viewport_width;
    d.blend_t[3] = draw->point_viewport_height;
    c->state.cull = 0;
  }
  append_gpu_indices(r, c, indices, index_count);
}

void gfx_set_next_draw_source(const void *source) { next_source = source; }

void gfx_set_movie_rect(float x0, float y0, float x1, float y1) {
  FrameRecord *r = gfx_current_record();
  r->movie_rect_valid = x0 < x1 && y0 < y1;
  r->movie_rect[0] = x0;
  r->movie_rect[1] = y0;
  r->movie_rect[2] = x1;
  r->movie_rect[3] = y1;
}

void gfx_set_gamma_ramp(const uint8_t ramp[768]) {
  if (SDL_getenv("KVR_GAMMA_TRACE"))
    SDL_Log("gfx: frame %llu gamma r[64]=%u r[128]=%u r[255]=%u g[128]=%u b[128]=%u",
            (unsigned long long)gfx_frame_number(), ramp[64], ramp[128], ramp[255], ramp[256 + 128],
            ramp[512 + 128]);
  // The ramp is three planes of 256 bytes, red, green and blue, and the table holds four bytes per
  // level. Level 128 takes ramp[128], ramp[384] and ramp[640].
  for (int i = 0; i < 256; i++) {
    gfx_gamma_table[i][0] = ramp[i];
    gfx_gamma_table[i][1] = ramp[256 + i];
    gfx_gamma_table[i][2] = ramp[512 + i];
    gfx_gamma_table[i][3] = 255;
  }
  gfx_gamma_changed = true;
}

void gfx_set_frame_due_time(uint64_t ns) { gfx_pending_due_ns = ns; }

// ---- surfaces and render-target notes ----
void gfx_set_back_buffer_size(int32_t width, int32_t height) {
  back_buffer_width = width;
  back_buffer_height = height;
}

void gfx_surface_size(const SurfaceRef *surface, int32_t *width, int32_t *height) {
  if (!surface->address) {
    *width = back_buffer_width;
    *height = back_buffer_height;
    return;
  }
  TextureDesc desc;
  texfmt_describe(surface->format, surface->size, &desc);
  *width = (int32_t)desc.width;
  *height = (int32_t)desc.height;
}

void gfx_set_depth_reversed(bool reversed) { depth_reversed = reversed; }
bool gfx_depth_reversed(void) { return depth_reversed; }

void gfx_note_render_target(const SurfaceRef *surface, uint32_t depth_only) {
  int32_t width, height;
  gfx_surface_size(surface, &width, &height);
  if (!surface->address || width < 1 || height < 1 || width > 4096 || height > 4096) return;
  // Dropping the top bit makes 0x80001000 and 0x00001000 one key; the render targets mask
  // addresses the same way.
  uint32_t key = surface->address & 0x7FFFFFFFu, w = (uint32_t)width, h = (uint32_t)height;
  for (uint32_t i = 0; i < note_count; i++)
    if (notes[i].key == key && notes[i].width == w && notes[i].height == h) {
      notes[i].depth_only = depth_only;
      return;
    }
  for (uint32_t i = 0; i < note_count; i++)
    if (notes[i].key == key) {
      // The last note fills the gap. Keys are unique, so one removal is enough.
      notes[i] = notes[--note_count];
      break;
    }
  // When the array is full a new surface goes unnoted. A resized one still fits, because its old
  // note has just been removed.
  if (note_count == GFX_MAX_TARGET_NOTES) return;
  notes[note_count++] = {key, w, h, depth_only};
}

// A format without a colour address is noted as depth only, under the depth surface's address but
// with the colour's format and size. With no depth address either, the fixed key 0x7FFFF000 is
// used, as in gfx_switch_target.
void gfx_note_target_pair(const SurfaceRef *colour, const SurfaceRef *depth) {
  if (colour->address) {
    gfx_note_render_target(colour, 0);
  } else if (colour->format) {
    uint32_t address = depth && depth->address ? depth->address : 0x7FFFF000u;
    SurfaceRef shadow = {address, colour->format, colour->size};
    gfx_note_render_target(&shadow, 1);
  }
}

const RenderTargetNote *gfx_target_notes(uint32_t *count) {
  *count = note_count;
  return notes;
}

// With both record pointers null, the next gfx_current_record call starts again on the first pool
// entry and empties it.
void gfx_recording_reset_for_test(void) {
  gfx_rec = gfx_rec_replay = nullptr;
  kept_depth = {};
  next_source = nullptr;
  note_count = 0;
  gfx_gamma_changed = false;
  gfx_pending_due_ns = 0;
}
