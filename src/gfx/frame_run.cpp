// Frame execution: the record's clears, target switches, copies and draws replayed into the main
// frame target and the game's own targets, each draw from CPU vertices, by the vertex-program
// interpreter or by the fixed-function vertex shader on the GPU, with the bound pipeline,
// viewport, vertex inputs, fragment block and constants filtered per render pass.
#include "gfx/frame_run.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <cstring>

#include "gfx/bloom.h"
#include "gfx/capture.h"
#include "gfx/frame_record.h"
#include "gfx/gfx_callbacks.h"
#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "gfx/gpuprof.h"
#include "gfx/interp.h"
#include "gfx/pipeline_queue.h"
#include "gfx/pipelines.h"
#include "gfx/render_targets.h"
#include "gfx/renderer.h"
#include "gfx/shader_tables.h"
#include "gfx/stand_ins.h"
#include "gfx/texture_cache.h"
#include "gfx/vout.h"
#include "gfx/vsh_ready.h"
#include "guest/report.h"
#include "host/clock.h"

static std::atomic<void (*)(GpuCommandBuffer *, FrameRecord *)> test_replay;
void gfx_set_replay_for_test(void (*replay)(GpuCommandBuffer *, FrameRecord *)) { test_replay.store(replay); }

GpuCommandBuffer *gfx_replay_frame(GpuCommandBuffer *cmd, FrameRecord *frame) {
  if (auto replay = test_replay.load()) {
    replay(cmd, frame);
    return cmd;
  }
  return gfx_run_frame(cmd, frame);
}

// ---- uploads ----
bool gfx_ensure_buffer(GpuBuffer **buf, uint32_t *capacity, uint32_t usage, uint64_t need) {
  if (need > UINT32_MAX) return false;
  if (*buf && *capacity >= need) return true;
  uint64_t size = *capacity ? *capacity : 65536;
  while (size < need) size *= 2;
  if (size > UINT32_MAX) size = need;
  gpu_release_buffer(gfx_r.device, *buf);
  *buf = gpu_create_buffer(gfx_r.device, usage, (uint32_t)size);
  *capacity = *buf ? (uint32_t)size : 0;
  return *buf != nullptr;
}

static ReportCounter upload_failed;

// One array of a record copied into a GPU buffer: `copy` bytes of `data`, zeros up to `bytes`.
struct UploadPart {
  const void *data;
  uint64_t copy, bytes;
  GpuBuffer **buffer;
  uint32_t *capacity;
  uint32_t usage;
};

// The program words of every record: one buffer, holding the newest record's copy of the store
// (the store only grows, so it serves the records before it too).
static GpuBuffer *program_buffer;
static uint32_t program_capacity;
static uint64_t program_bytes;  // the words the buffer holds

GpuBuffer *gfx_program_word_buffer(void) { return program_buffer; }

// The record's vertex-stream bytes with the 8 zero bytes after them, in whole words, so that a word
// read just past a stream's end stays inside the buffer; the GPU vertex paths read them as storage
// buffers.
static UploadPart upload_stream_data(FrameRecord *f) {
  uint64_t bytes = f->stream_bytes ? ((uint64_t)f->stream_bytes + GFX_STREAM_TAIL + 3) & ~3ull : 0;
  uint64_t copy = bytes < f->stream_capacity ? bytes : f->stream_capacity;
  return {f->stream_data, copy, bytes, &f->gpu_stream_data, &f->gpu_stream_data_capacity,
          GPU_BUFFER_GRAPHICS_STORAGE_READ | GPU_BUFFER_COMPUTE_STORAGE_READ};
}

bool gfx_upload_record(GpuCommandBuffer *cmd, FrameRecord *f) {
  if (f->gpu_filled) return f->gpu_indices != nullptr;
  f->gpu_filled = 1;
  uint64_t vbytes = (uint64_t)f->vertex_count * sizeof(CpuVertex), ibytes = (uint64_t)f->index_count * 4;
  uint64_t cbytes = (uint64_t)f->constant_units * 16;
  uint64_t pbytes = f->has_program_words ? (uint64_t)f->program_word_count * 4 : 0;
  UploadPart parts[5] = {
      {f->vertices, vbytes, vbytes, &f->gpu_vertices, &f->gpu_vertices_capacity, GPU_BUFFER_VERTEX},
      {f->indices, ibytes, ibytes, &f->gpu_indices, &f->gpu_indices_capacity, GPU_BUFFER_INDEX},
      upload_stream_data(f),
      {f->constants, cbytes, cbytes, &f->gpu_constants, &f->gpu_constants_capacity, GPU_BUFFER_GRAPHICS_STORAGE_READ},
      {f->program_words, pbytes, pbytes, &program_buffer, &program_capacity, GPU_BUFFER_GRAPHICS_STORAGE_READ},
  };
  uint64_t at[5], parts_end = 0;
  for (int i = 0; i < 5; i++) {
    at[i] = parts_end;
    parts_end += parts[i].bytes;
  }
  uint64_t textures_at = (parts_end + 15) & ~15ull;
  uint64_t total = textures_at + (f->upload_count > 0 ? f->upload_bytes : 0);
  if (!ibytes && total == textures_at) total = 0;  // nothing to draw and no texture to fill
  if (!total) return false;
  bool ok = total <= UINT32_MAX;
  for (const UploadPart &part : parts)
    if (ok && part.bytes) ok = gfx_ensure_buffer(part.buffer, part.capacity, part.usage, part.bytes);
  GpuTransferBuffer *tb = nullptr;
  if (ok) {
    tb = gpu_create_transfer_buffer(gfx_r.device, GPU_TRANSFER_UPLOAD, (uint32_t)total);
    uint8_t *map = tb ? (uint8_t *)gpu_map_transfer_buffer(gfx_r.device, tb) : nullptr;
    ok = map != nullptr;
    if (ok) {
      for (int i = 0; i < 5; i++) {
        if (parts[i].copy) memcpy(map + at[i], parts[i].data, parts[i].copy);
        if (parts[i].bytes > parts[i].copy) memset(map + at[i] + parts[i].copy, 0, parts[i].bytes - parts[i].copy);
      }
      if (total > textures_at) memcpy(map + textures_at, f->upload_data, f->upload_bytes);
      gpu_unmap_transfer_buffer(gfx_r.device, tb);
      ok = gpu_begin_copy_pass(cmd);
    }
    if (ok) {
      for (int i = 0; i < 5; i++)
        if (parts[i].bytes)
          gpu_upload_to_buffer(cmd, tb, (uint32_t)at[i], *parts[i].buffer, 0, (uint32_t)parts[i].bytes);
      for (int32_t i = 0; i < f->upload_count; i++) {
        const TextureUpload &u = f->uploads[i];
        // The hand-off made the entry's texture with these levels and sizes.
        if (u.entry && u.entry->texture && (uint64_t)u.offset + u.bytes <= f->upload_bytes)
          gpu_upload_to_texture(cmd, tb, (uint32_t)textures_at + u.offset, u.entry->texture,
                                {u.level, 0, 0, u.width, u.height});
      }
      gpu_end_copy_pass(cmd);
    }
  }
  gpu_release_transfer_buffer(gfx_r.device, tb);
  if (!ok) {
    if (report_once(&upload_failed)) SDL_Log("gfx: a frame's data cannot be uploaded (%s)", gpu_error());
    gfx_release_record_buffers(f);
    if (pbytes) program_bytes = 0;  // the buffer may have been made anew, empty
    f->gpu_filled = 1;
    return false;
  }
  if (pbytes) program_bytes = pbytes;
  return f->gpu_indices != nullptr;
}

void gfx_release_record_buffers(FrameRecord *f) {
  for (GpuBuffer **b : {&f->gpu_vertices, &f->gpu_indices, &f->gpu_stream_data, &f->gpu_constants, &f->gpu_prepass}) {
    if (gfx_r.device) gpu_release_buffer(gfx_r.device, *b);
    *b = nullptr;
  }
  f->gpu_vertices_capacity = f->gpu_indices_capacity = f->gpu_stream_data_capacity = f->gpu_constants_capacity = 0;
  f->gpu_prepass_capacity = 0;
  f->gpu_filled = f->prepass_done = 0;
}

// ---- the run ----
static uint64_t run_count;
uint64_t gfx_run_count(void) { return run_count; }

// What the open render pass has bound.
struct PassState {
  bool open;
  GpuGraphicsPipeline *pipeline;
  GpuViewport viewport;
  bool viewport_valid;
  FfFragmentBlock ff;
  bool ff_valid;
  bool samplers_bound;
  GpuSamplerBinding samplers[4];
  float blend[4];
  bool blend_valid;  // vertex uniform block 0 holds `blend` (path 0's block)
  int bound_path = -1;  // the vertex path whose vertex inputs are bound
  // The constants pushed as vertex uniform blocks 1 and 2: this record's block, the partner's.
  bool constants_valid;
  int32_t constants_block, partner_block;
  const FrameRecord *constants_frame, *constants_partner;
};

struct Run {
  GpuCommandBuffer *cmd;
  FrameRecord *frame;
  FrameRecord *partner;  // the frame this one is blended with, or null
  float t;               // the blend factor (1: the frame as recorded)
  GpuSampler *sampler;
  const TextureRef *refs;  // the draw's four stage textures
  PassState pass;
};

static ReportCounter bad_range_report, no_pipeline_report, feedback_report;

static void end_pass(Run &run) {
  if (!run.pass.open) return;
  gpu_end_render_pass(run.cmd);
  run.pass.open = false;
  gfx_gpuprof_mark(&run.cmd, GFX_PASS_RENDER);
}

// A pass on the current target; a clear command's clears become its load operations.
static bool begin_pass(Run &run, const FrameCommand *clear) {
  end_pass(run);
  if (!gfx_begin_pass(run.cmd, clear)) return false;
  run.pass = PassState();
  run.pass.open = true;
  return true;
}

// ---- vertex paths ----
static std::atomic<uint64_t> vertex_path_draws[5];  // the four paths, then pending programs on CPU vertices

void gfx_vertex_path_draws_for_test(uint64_t counts[5]) {
  for (int i = 0; i < 5; i++) counts[i] = vertex_path_draws[i].load(std::memory_order_relaxed);
}
void gfx_vertex_path_draws_reset_for_test(void) {
  for (auto &n : vertex_path_draws) n = 0;
}

// Path 1 when the vertex-program interpreter and the record's GPU data are there, unless the
// gpu_vertex setting is off and the draw also carries CPU vertices, and path 3 instead when the
// pre-pass ran the draw's program; path 2 likewise for a fixed-function draw with the
// fixed-function vertex shader, the record's stream data and the gpu_fixed setting; otherwise
// path 0.
static uint8_t choose_path(const Run &run, const FrameCommand &c) {
  const FrameRecord *f = run.frame;
  // A capture's CPU-vertex run draws every GPU draw that carries CPU vertices from them.
  bool cpu_run = c.cpu_vertices && gfx_capture_prefer_cpu;
  bool has_block = c.ff_block >= 0 && (uint32_t)c.ff_block < f->ff_block_count;
  if (!c.program_draw && has_block && !cpu_run && !(c.cpu_vertices && !*gfx_callbacks()->gpu_fixed) && gfx_r.ff_vs &&
      f->gpu_stream_data)
    return 2;
  bool prefer_cpu = cpu_run || (c.cpu_vertices && !*gfx_callbacks()->gpu_vertex);
  // The program's words must be among those uploaded (a record whose upload failed lost them).
  uint64_t words_end = ((uint64_t)(uint32_t)c.draw.info[0] + 2ull * (uint32_t)c.draw.info[1]) * 16;
  if (c.program_draw && !prefer_cpu && gfx_r.vp_vs && program_buffer && words_end <= program_bytes &&
      f->gpu_stream_data && f->gpu_constants)
    return c.prepass_slot >= 0 && f->gpu_prepass ? 3 : 1;
  return 0;
}

// The draw's 192 constants as vertex uniform block 1 and its partner's (or its own again) as block
// 2, unless the pass has them already.
static void push_consts(Run &run, const FrameCommand &c) {
  const FrameRecord *f = run.frame, *p = run.partner;
  int32_t a = c.draw.info[2], b = p && run.t < 1 ? c.draw.interp[0] : -1;
  if (a < 0 || (uint64_t)f->constant_units < (uint64_t)a + VSH_CONSTANT_UNITS) return;
  if (b >= 0 && (!p->constants || (uint64_t)p->constant_units < (uint64_t)b + VSH_CONSTANT_UNITS)) b = -1;
  const FrameRecord *partner = b >= 0 ? p : nullptr;
  PassState &ps = run.pass;
  if (ps.constants_valid && ps.constants_block == a && ps.partner_block == b && ps.constants_frame == f &&
      ps.constants_partner == partner)
    return;
  const uint32_t bytes = VSH_CONSTANT_UNITS * 16;
  gpu_push_vertex_uniform(run.cmd, 1, f->constants[a], bytes);
  gpu_push_vertex_uniform(run.cmd, 2, partner ? p->constants[b] : f->constants[a], bytes);
  ps.constants_valid = true;
  ps.constants_block = a, ps.partner_block = b;
  ps.constants_frame = f, ps.constants_partner = partner;
}

// The path's vertex inputs: the index buffer, and path 0's two vertex buffers (from the draw's
// first vertex), path 1's five storage buffers, path 2's two or path 3's two pre-pass buffers.
static void bind_vertex_inputs(Run &run, uint8_t path, const FrameCommand &c) {
  const FrameRecord *f = run.frame, *partner = run.partner;
  gpu_bind_index_buffer(run.cmd, {f->gpu_indices, 0}, true);
  if (path == 1) {
    GpuBuffer *partner_streams = partner && partner->gpu_stream_data ? partner->gpu_stream_data : f->gpu_stream_data;
    GpuBuffer *partner_constants = partner && partner->gpu_constants ? partner->gpu_constants : f->gpu_constants;
    GpuBuffer *buffers[5] = {f->gpu_stream_data, program_buffer, f->gpu_constants, partner_streams, partner_constants};
    gpu_bind_vertex_storage_buffers(run.cmd, 0, buffers, 5);
  } else if (path == 2) {
    GpuBuffer *partner_streams = partner && partner->gpu_stream_data ? partner->gpu_stream_data : f->gpu_stream_data;
    GpuBuffer *buffers[2] = {f->gpu_stream_data, partner_streams};
    gpu_bind_vertex_storage_buffers(run.cmd, 0, buffers, 2);
  } else if (path == 3) {
    GpuBuffer *buffers[2] = {f->gpu_prepass, partner && partner->gpu_prepass ? partner->gpu_prepass : f->gpu_prepass};
    gpu_bind_vertex_storage_buffers(run.cmd, 0, buffers, 2);
  } else {
    // Indices are absolute while the vertex buffer starts at the draw's first vertex; slot 1 holds
    // the partner's matching vertices when pairing found them, else slot 0's again.
    GpuBufferBinding vb = {f->gpu_vertices, c.vertex_start * (uint32_t)sizeof(CpuVertex)};
    bool paired = partner && partner->gpu_vertices && c.partner_first_vertex >= 0 &&
                  (uint32_t)c.partner_first_vertex < partner->vertex_count;
    GpuBufferBinding vbs[2] = {vb, vb};
    if (paired) vbs[1] = {partner->gpu_vertices, (uint32_t)c.partner_first_vertex * (uint32_t)sizeof(CpuVertex)};
    gpu_bind_vertex_buffers(run.cmd, 0, vbs, 2);
  }
  run.pass.bound_path = path;
}

// The partner frame's draw whose pre-pass outputs a path-3 draw blends with: only for an in-between
// frame, a draw pairing blended with a program draw of the partner that the pre-pass served.
static const FrameCommand *prepass_partner(const Run &run, const FrameCommand &c) {
  const FrameRecord *p = run.partner;
  if (!p || run.t >= 1 || c.unblended || c.draw.interp[0] < 0 || c.partner >= p->command_count || !p->gpu_prepass)
    return nullptr;
  const FrameCommand &pc = p->commands[c.partner];
  return pc.kind == FRAME_DRAW && pc.program_draw && pc.prepass_slot >= 0 ? &pc : nullptr;
}

// The fragment key of the draw's setup (0: the interpreter) and whether its own shader is still
// being made. The answer is kept in the command, so a record shown again asks once; a pending
// answer is asked again, so the draw gets the shader once it is made.
static uint64_t fragment_key_of(FrameCommand &c, bool ps_fragment, bool *pending) {
  if (!c.fragment_asked || c.fragment_pending) {
    GpuShader *shader;
    c.fragment_key = gfx_fragment_setup_key(c.state.ff, ps_fragment, &shader);
    c.fragment_pending = gfx_fragment_setup_pending();
    c.fragment_asked = 1;
  }
  *pending = c.fragment_pending != 0;
  return c.fragment_key;
}

// A key with an own shader for the background builders. In wait mode draws are left out until
// it is made, so a key without its own vertex shader goes first.
static void queue_own_pipeline(const PipelineKey &key, GpuShader *own_vertex, bool wait) {
  GpuShader *own_fragment = key.fragment_key ? gfx_fragment_setup_shader(key.fragment_key, nullptr) : nullptr;
  if (key.fragment_key && !own_fragment) return;
  if (wait && !own_vertex)
    gfx_queue_pipeline_urgent(key, nullptr, own_fragment);
  else
    gfx_queue_pipeline(key, own_vertex, own_fragment, true);
}

static void leave_out(void) {
  gfx_stats.left_out++;
  gfx_note_shader_build();
}

// The pipeline that draws the command on its path: the one of its own shaders when made, else the
// interpreter's while the own one is made in the background. Null leaves the draw out this time.
static GpuGraphicsPipeline *choose_pipeline(FrameCommand &c, uint8_t path, bool key_wanted,
                                            uint64_t program_key, GpuShader *own_vertex, bool pending_program) {
  RenderTarget *target = gfx_current_target;
  PipelineKey key = gfx_pipeline_key(c.state, target && target->depth_only, path, c.state.ff.ps_final[2] != 0);
  bool fragment_pending;
  uint64_t fragment_key = fragment_key_of(c, key.ps_fragment, &fragment_pending);
  bool wants_own_fragment = fragment_key || fragment_pending;
  bool wait = gfx_pipeline_wait_mode();
  key.program_key = program_key;
  key.fragment_key = fragment_key;
  GpuGraphicsPipeline *found = nullptr;  // the key's pipeline, when looked up and made already
  if (pending_program) {
    // Drawn from its CPU vertices while its own vertex shader is made: with its own fragment
    // shader only when that pipeline exists, else it is queued.
    if (key.fragment_key && !gfx_find_pipeline(key)) {
      if (!gfx_pipeline_is_failed(key))
        queue_own_pipeline(key, nullptr, wait);
      else
        wants_own_fragment = false;
      key.fragment_key = 0;
    }
    gfx_stats.cpu_while_made++;
    gfx_note_shader_build();
  } else if ((key.program_key || key.fragment_key) && !(found = gfx_find_pipeline(key)) &&
             !(wait && path == 1 && !key.program_key)) {
    // The own pipeline is made in the background; meanwhile the draw takes the pipeline of its
    // own vertex shader alone when that exists, else the interpreter's. A failed own pipeline
    // sends the setup to the interpreter for good, so that wait mode does not wait for it.
    bool failed = gfx_pipeline_is_failed(key);
    if (!failed) queue_own_pipeline(key, own_vertex, wait);
    if (key.fragment_key) {
      key.fragment_key = 0;
      if (failed) wants_own_fragment = false;
      if (key.program_key && !gfx_find_pipeline(key)) key.program_key = 0;
    } else {
      key.program_key = 0;
    }
  }
  // The Direct3D layer stops making CPU vertices for a program its own pipeline or the pre-pass serves.
  if (key_wanted) gfx_mark_program_served(c.draw.info[0], key.program_key != 0);
  if (path == 3) {
    gfx_mark_program_served(c.draw.info[0], true);
    gfx_stats.prepass_draws++;
  }
  if (path == 1) (key.program_key ? gfx_stats.program_own_draws : gfx_stats.program_interpreted_draws)++;
  (key.fragment_key ? gfx_stats.fragment_own_draws : gfx_stats.fragment_interpreted_draws)++;
  if (!found) found = gfx_find_pipeline(key);
  if (found) return found;

  // The key's pipeline is not made yet. Wait mode draws nothing with an interpreter in place of
  // an own shader still to come.
  bool make_now = false;
  if (wait) {
    // Only a program that will have its own shader is waited for: one whose shader failed, or
    // that is drawn paired with another program, keeps the interpreter.
    bool program_to_come = key_wanted && path == 1 && !key.program_key && vsh_spec_enabled() &&
                           gfx_program_state(c.draw.info[0], (uint32_t)c.draw.info[1]) > 0;
    if (program_to_come) {
      leave_out();
      return nullptr;
    }
    if (wants_own_fragment && !key.fragment_key) {
      if (gfx_target_recently_used(target)) {
        leave_out();
        return nullptr;
      }
      // A target not drawn every frame would lose its picture: its pipeline is made here.
      GpuShader *shader;
      key.fragment_key = c.fragment_key = gfx_fragment_setup_key(c.state.ff, key.ps_fragment, &shader);
      gfx_stats.made_in_place++;
      make_now = true;
    }
  }
  // Background mode makes no pipeline here: a missing one is queued and the draw left out this time.
  if (gfx_pipeline_background_mode() && !make_now) {
    key.program_key = key.fragment_key = 0;
    if (!gfx_find_pipeline(key)) {
      if (!gfx_pipeline_is_failed(key)) {
        gfx_queue_pipeline_urgent(key, nullptr, nullptr);
        leave_out();
      }
      return nullptr;
    }
  }
  GpuGraphicsPipeline *p = gfx_get_pipeline(key);
  if (!p && (key.program_key || key.fragment_key)) {  // its own shaders' cannot be had: the interpreter's
    key.program_key = key.fragment_key = 0;
    p = gfx_get_pipeline(key);
  }
  if (!p && report_once(&no_pipeline_report)) SDL_Log("gfx: a draw has no pipeline: left out");
  return p;
}

static void draw(Run &run, FrameCommand &c) {
  GfxRenderer &r = gfx_r;
  FrameRecord *f = run.frame;
  uint64_t t0 = host_clock_ns();
  uint8_t path = choose_path(run, c);
  bool key_wanted = path == 1 && c.draw.prev_prog[1] == 0;  // not paired with another program
  uint64_t program_key =
      key_wanted ? gfx_program_key(f->program_words, f->program_word_count, c.draw.info[0], (uint32_t)c.draw.info[1])
                 : 0;
  // A program the pre-pass is to serve keeps the interpreter until then: its own graphics pipeline
  // is never made. One whose compute pipeline failed keeps its own shader.
  if (program_key && gfx_vout_enabled()) {
    int32_t state;
    gfx_vertex_compute_pipeline(program_key, nullptr, 0, &state);
    if (state >= 0) program_key = 0;
  }
  GpuShader *own_vertex = program_key ? gfx_program_shader(program_key) : nullptr;
  if (!own_vertex) program_key = 0;
  // A program whose own shader is still being made is drawn from its CPU vertices meanwhile.
  bool pending_program = key_wanted && !program_key && c.cpu_vertices && vsh_spec_enabled();
  if (pending_program) path = 0;
  // A GPU draw that ends on CPU vertices without having them is not drawn.
  if (path == 0 && (c.program_draw || c.ff_block >= 0) && !c.cpu_vertices) return;
  if (!gfx_gpuprof_draw(f, c)) return;  // left out by the profile mode
  // Guest-derived counts and offsets address GPU buffers: the draw must stay inside the record.
  uint32_t first = path ? c.gpu_index_start : c.cpu_index_start, count = path ? c.gpu_index_count : c.cpu_index_count;
  uint64_t index_end = (uint64_t)first + count;
  bool bad_vertices = path == 0 && (!f->gpu_vertices || c.vertex_start > f->vertex_count);
  if (index_end > f->index_count || bad_vertices || !count) {
    if (count && report_once(&bad_range_report))
      SDL_Log("gfx: a draw's indices leave its frame's arrays (%u + %u of %u, first vertex %u of %u): left out",
              first, count, f->index_count, c.vertex_start, f->vertex_count);
    return;
  }
  RenderTarget *target = gfx_current_target;
  GpuSamplerBinding b[4];
  for (int s = 0; s < 4; s++) {
    GpuSampler *sampler = gfx_get_sampler(c.state.stages[s]);
    b[s] = {gfx_stage_texture(run.refs[s]), sampler ? sampler : run.sampler};
  }
  // A draw that reads the target it draws into samples a copy of it taken before the draw. A
  // shadow map read while it is drawn has no such copy: the draw is left out.
  bool reads_own_colour = false;
  for (int s = 0; s < 4; s++) {
    if (target && target->depth_only && b[s].texture == target->depth) {
      if (report_once(&feedback_report))
        SDL_Log("gfx: a draw samples the shadow map it draws into at 0x%08x: left out", target->key);
      return;
    }
    reads_own_colour |= b[s].texture == gfx_current_colour();
  }
  if (reads_own_colour) {
    end_pass(run);
    GpuTexture *copy = gfx_snapshot_target(run.cmd);
    GpuTexture *own = gfx_current_colour();
    for (GpuSamplerBinding &binding : b)
      if (binding.texture == own) binding.texture = copy;
  }
  if (!run.pass.open && !begin_pass(run, nullptr)) return;
  GpuGraphicsPipeline *p = choose_pipeline(c, path, key_wanted, program_key, own_vertex, pending_program);
  if (!p) return;
  uint64_t t1 = host_clock_ns();
  gfx_stats.deciding_ns += t1 - t0;
  if (p != run.pass.pipeline) {
    gpu_bind_graphics_pipeline(run.cmd, p);
    run.pass.pipeline = p;
  }
  const float *v = c.state.viewport;
  float sx = r.scale, sy = r.scale;
  if (target) {
    sx = (float)target->drawn_width / (float)target->width;
    sy = (float)target->drawn_height / (float)target->height;
  }
  GpuViewport vp = {v[0] * sx, v[1] * sy, v[2] * sx, v[3] * sy, c.state.viewport_min_z, c.state.viewport_max_z};
  if (gfx_depth_reversed()) vp.min_depth = 1 - c.state.viewport_max_z, vp.max_depth = 1 - c.state.viewport_min_z;
  if (!run.pass.viewport_valid || memcmp(&vp, &run.pass.viewport, sizeof vp)) {
    gpu_set_viewport(run.cmd, vp);
    run.pass.viewport = vp;
    run.pass.viewport_valid = true;
  }
  // Path 0's buffer offsets depend on the draw; the other paths bind theirs once per pass.
  if (path == 0 || run.pass.bound_path != path) bind_vertex_inputs(run, path, c);
  if (!run.pass.samplers_bound || memcmp(b, run.pass.samplers, sizeof b)) {
    gpu_bind_fragment_samplers(run.cmd, 0, b, 4);
    memcpy(run.pass.samplers, b, sizeof b);
    run.pass.samplers_bound = true;
  }
  if (!run.pass.ff_valid || memcmp(&c.state.ff, &run.pass.ff, sizeof c.state.ff)) {
    gpu_push_fragment_uniform(run.cmd, 0, &c.state.ff, sizeof c.state.ff);
    run.pass.ff = c.state.ff;
    run.pass.ff_valid = true;
  }
  if (gfx_gpuprof_one_pixel()) gpu_set_scissor(run.cmd, {0, 0, 1, 1});
  if (c.state.stencil_enable) gpu_set_stencil_ref(run.cmd, c.state.stencil_ref);
  if (path == 1) {
    // The members frame execution owns, written in the command itself before the push.
    VshDrawBlock &d = c.draw;
    d.info[3] = gfx_depth_reversed() ? 1 : 0;
    // The tint shows, in in-between frames, the 3D draws pairing left unblended.
    d.interp[2] = run.partner && gfx_switches.interp_tint && c.unblended ? 1 : 0;
    d.blend_t[0] = run.t;  // prev_prog's z (run once) was written with the command
    gpu_push_vertex_uniform(run.cmd, 0, &d, sizeof d);
    run.pass.blend_valid = false;
    push_consts(run, c);
    gpu_draw_indexed(run.cmd, c.gpu_index_count, 1, c.gpu_index_start, 0, 0);
  } else if (path == 2) {
    // The members frame execution owns, written in the record's block itself before the push.
    FfDrawBlock &block = f->ff_blocks[c.ff_block];
    block.blend_t[0] = run.t;
    block.blend_t[1] = gfx_depth_reversed() ? 1.0f : 0.0f;
    bool scene = !(block.layout0[2] & FF_FLAG_PRETRANSFORMED);
    block.interp[2] = run.partner && gfx_switches.interp_tint && c.unblended && scene ? 1 : 0;
    gpu_push_vertex_uniform(run.cmd, 0, &block, sizeof block);
    run.pass.blend_valid = false;
    gpu_draw_indexed(run.cmd, c.gpu_index_count, 1, c.gpu_index_start, 0, 0);
  } else if (path == 3) {
    const VshDrawBlock &d = c.draw;
    VoutDrawBlock block = {{c.prepass_slot, -1, 0, 0},
                           {run.t, d.blend_t[1], d.blend_t[2], d.blend_t[3]},
                           {d.vp_scale[3], 0, 0, 0}};
    if (const FrameCommand *pc = prepass_partner(run, c)) {
      block.base[1] = pc->prepass_slot;
      block.base[2] = (int32_t)pc->program_vertex_count;
    }
    block.base[3] = run.partner && gfx_switches.interp_tint && c.unblended ? 1 : 0;
    memcpy(&block.pt[1], &d.interp[3], 4);
    gpu_push_vertex_uniform(run.cmd, 0, &block, sizeof block);
    run.pass.blend_valid = false;
    gpu_draw_indexed(run.cmd, c.gpu_index_count, 1, c.gpu_index_start, 0, 0);
  } else {
    bool paired = run.partner && run.partner->gpu_vertices && c.partner_first_vertex >= 0 &&
                  (uint32_t)c.partner_first_vertex < run.partner->vertex_count;
    float blend[4] = {run.t, paired ? 1.0f : 0.0f, 0, gfx_depth_reversed() ? 1.0f : 0.0f};
    if (!run.pass.blend_valid || memcmp(blend, run.pass.blend, sizeof blend)) {
      gpu_push_vertex_uniform(run.cmd, 0, blend, sizeof blend);
      memcpy(run.pass.blend, blend, sizeof blend);
      run.pass.blend_valid = true;
    }
    gpu_draw_indexed(run.cmd, c.cpu_index_count, 1, c.cpu_index_start, -(int32_t)c.vertex_start, 0);
  }
  vertex_path_draws[path].fetch_add(1, std::memory_order_relaxed);
  if (pending_program) vertex_path_draws[4].fetch_add(1, std::memory_order_relaxed);
  gfx_stats.drawing_ns += host_clock_ns() - t1;
  gfx_stats.recorded_draws++;
}

static GpuSampler *run_sampler;
static const TextureRef kNoTextures[4] = {};  // a record made without texture references

GpuCommandBuffer *gfx_run_frame(GpuCommandBuffer *cmd, FrameRecord *frame) {
  GfxRenderer &r = gfx_r;
  run_count++;
  gfx_collect_pipelines();
  gfx_vkcache_save_if_due();
  gfx_current_target = nullptr;
  if (!r.main_colour || !r.main_depth || !r.white) return cmd;
  // The partner of an in-between frame may have been paired and taken without ever being shown, so
  // its data and pre-pass outputs may not be on the GPU yet (its buffers may even hold an older
  // frame's): it goes first, its texture uploads before this record's newer ones.
  FrameRecord *partner = gfx_partner != frame ? gfx_partner : nullptr;
  if (partner) gfx_upload_record(cmd, partner);
  bool uploaded = gfx_upload_record(cmd, frame);
  gfx_gpuprof_mark(&cmd, GFX_PASS_UPLOADS);
  for (FrameRecord *f : {partner, frame}) {
    if (!f || f->prepass_done) continue;
    f->prepass_done = 1;
    if (vout_prepass(cmd, f)) gfx_gpuprof_mark(&cmd, GFX_PASS_PREPASS);
  }
  if (!run_sampler) run_sampler = gpu_create_sampler(r.device, GpuSamplerDesc());
  Run run{};
  run.cmd = cmd;
  run.frame = frame;
  run.partner = partner;
  run.t = run.partner ? gfx_blend_t : 1.0f;
  run.sampler = run_sampler;
  bool dump = gfx_capture_dumps(frame);
  // Bloom goes after the frame's last 3D draw, before the screen-space draws that follow it.
  int32_t bloom = *gfx_callbacks()->bloom;
  uint32_t bloom_at = gfx_bloom_index(frame, bloom);
  // Blended program draws run their program once on mixed inputs, or once per frame.
  const int32_t once = interp_once_enabled() ? 1 : 0;
  // A capture's command limit (-1: none) ends the run before that command.
  uint64_t limit = gfx_capture_limit >= 0 ? (uint64_t)gfx_capture_limit : UINT64_MAX;
  for (uint32_t i = 0; i < frame->command_count; i++) {
    if (i == bloom_at && i < limit) {
      end_pass(run);
      gfx_bloom(run.cmd, bloom);
    }
    if (i >= limit) break;
    FrameCommand &c = frame->commands[i];
    if (dump) gfx_capture_dump_command(frame, i, c);
    switch (c.kind) {
      case FRAME_CLEAR:
        begin_pass(run, &c);
        break;
      case FRAME_TARGET:
        end_pass(run);
        // A surface that cannot be made a target leaves the draws on the main frame target.
        gfx_current_target = gfx_switch_target(c.colour, c.depth);
        gfx_stamp_target_use(gfx_current_target);
        break;
      case FRAME_COPY:
        end_pass(run);
        gfx_copy_rect(run.cmd, c);
        gfx_gpuprof_mark(&run.cmd, GFX_PASS_COPY);
        break;
      case FRAME_DRAW:
        // Pairing may be reading this record's other members meanwhile: one member is written.
        if (c.program_draw) c.draw.prev_prog[2] = once;
        run.refs = frame->texture_refs ? &frame->texture_refs[4 * i] : kNoTextures;
        if (uploaded && run_sampler) draw(run, c);
        break;
    }
  }
  end_pass(run);
  if (bloom_at == frame->command_count && limit >= frame->command_count) gfx_bloom(run.cmd, bloom);
  return run.cmd;
}

void gfx_run_release(void) {
  gfx_texture_cache_reset();
  gfx_samplers_reset();
  if (gfx_r.device) gpu_release_sampler(gfx_r.device, run_sampler);
  run_sampler = nullptr;
  gfx_render_targets_release();
  report_reset(&feedback_report);
  report_reset(&bad_range_report);
  report_reset(&no_pipeline_report);
  report_reset(&upload_failed);
  if (gfx_r.device) gpu_release_buffer(gfx_r.device, program_buffer);
  program_buffer = nullptr;
  program_capacity = 0;
  program_bytes = 0;
  gfx_vout_release();
}
