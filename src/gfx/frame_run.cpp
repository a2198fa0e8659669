// Frame execution: the record's clears, target switches, copies and CPU-vertex draws replayed into
// the main frame target and the game's own targets, with the bound pipeline, viewport and fragment
// block filtered per render pass.
#include "gfx/frame_run.h"

#include <SDL2/SDL.h>

#include <cstring>

#include "gfx/bloom.h"
#include "gfx/frame_record.h"
#include "gfx/gfx_callbacks.h"
#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "gfx/pipeline_queue.h"
#include "gfx/pipelines.h"
#include "gfx/render_targets.h"
#include "gfx/renderer.h"
#include "gfx/stand_ins.h"
#include "gfx/texture_cache.h"
#include "guest/report.h"
#include "host/clock.h"

static std::atomic<void (*)(GpuCommandBuffer *, FrameRecord *)> test_replay;
void gfx_set_replay_for_test(void (*replay)(GpuCommandBuffer *, FrameRecord *)) { test_replay.store(replay); }

void gfx_replay_frame(GpuCommandBuffer *cmd, FrameRecord *frame) {
  if (auto replay = test_replay.load()) return replay(cmd, frame);
  gfx_run_frame(cmd, frame);
}

// ---- uploads ----
static bool ensure_buffer(GpuBuffer **buf, uint32_t *capacity, uint32_t usage, uint64_t need) {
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

bool gfx_upload_record(GpuCommandBuffer *cmd, FrameRecord *f) {
  if (f->gpu_filled) return f->gpu_vertices && f->gpu_indices;
  f->gpu_filled = 1;
  uint64_t vbytes = (uint64_t)f->vertex_count * sizeof(CpuVertex), ibytes = (uint64_t)f->index_count * 4;
  bool has_vertices = vbytes && ibytes;  // without both, nothing is drawn from CPU vertices
  if (!has_vertices) vbytes = ibytes = 0;
  uint64_t textures_at = (vbytes + ibytes + 15) & ~15ull;
  uint64_t total = textures_at + (f->upload_count > 0 ? f->upload_bytes : 0);
  if (!total) return false;
  bool ok = total <= UINT32_MAX;
  if (ok && has_vertices)
    ok = ensure_buffer(&f->gpu_vertices, &f->gpu_vertices_capacity, GPU_BUFFER_VERTEX, vbytes) &&
         ensure_buffer(&f->gpu_indices, &f->gpu_indices_capacity, GPU_BUFFER_INDEX, ibytes);
  GpuTransferBuffer *tb = nullptr;
  if (ok) {
    tb = gpu_create_transfer_buffer(gfx_r.device, GPU_TRANSFER_UPLOAD, (uint32_t)total);
    uint8_t *map = tb ? (uint8_t *)gpu_map_transfer_buffer(gfx_r.device, tb) : nullptr;
    ok = map != nullptr;
    if (ok) {
      memcpy(map, f->vertices, vbytes);
      memcpy(map + vbytes, f->indices, ibytes);
      if (total > textures_at) memcpy(map + textures_at, f->upload_data, f->upload_bytes);
      gpu_unmap_transfer_buffer(gfx_r.device, tb);
      ok = gpu_begin_copy_pass(cmd);
    }
    if (ok) {
      if (vbytes) gpu_upload_to_buffer(cmd, tb, 0, f->gpu_vertices, 0, (uint32_t)vbytes);
      if (ibytes) gpu_upload_to_buffer(cmd, tb, (uint32_t)vbytes, f->gpu_indices, 0, (uint32_t)ibytes);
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
    f->gpu_filled = 1;
    return false;
  }
  return has_vertices;
}

void gfx_release_record_buffers(FrameRecord *f) {
  for (GpuBuffer **b : {&f->gpu_vertices, &f->gpu_indices, &f->gpu_stream_data, &f->gpu_constants, &f->gpu_prepass}) {
    if (gfx_r.device) gpu_release_buffer(gfx_r.device, *b);
    *b = nullptr;
  }
  f->gpu_vertices_capacity = f->gpu_indices_capacity = f->gpu_stream_data_capacity = f->gpu_constants_capacity = 0;
  f->gpu_prepass_capacity = 0;
  f->gpu_filled = 0;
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
  bool blend_valid;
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
}

// A pass on the current target; a clear command's clears become its load operations.
static bool begin_pass(Run &run, const FrameCommand *clear) {
  end_pass(run);
  if (!gfx_begin_pass(run.cmd, clear)) return false;
  run.pass = PassState();
  run.pass.open = true;
  return true;
}

static void draw(Run &run, FrameCommand &c) {
  GfxRenderer &r = gfx_r;
  FrameRecord *f = run.frame;
  uint64_t t0 = host_clock_ns();
  // The GPU vertex paths need shaders not made here, so every draw takes its CPU vertices.
  bool gpu_draw = c.program_draw || c.ff_block >= 0;
  if (gpu_draw && !c.cpu_vertices) return;
  // Guest-derived counts and offsets address GPU buffers: the draw must stay inside the record.
  uint64_t index_end = (uint64_t)c.cpu_index_start + c.cpu_index_count;
  if (index_end > f->index_count || c.vertex_start > f->vertex_count || !c.cpu_index_count) {
    if (c.cpu_index_count && report_once(&bad_range_report))
      SDL_Log("gfx: a draw's indices leave its frame's arrays (%u + %u of %u, first vertex %u of %u): left out",
              c.cpu_index_start, c.cpu_index_count, f->index_count, c.vertex_start, f->vertex_count);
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
  PipelineKey key = gfx_pipeline_key(c.state, target && target->depth_only, 0, c.state.ff.ps_final[2] != 0);
  GpuGraphicsPipeline *p = gfx_get_pipeline(key);
  if (!p) {
    if (report_once(&no_pipeline_report)) SDL_Log("gfx: a draw has no pipeline: left out");
    return;
  }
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
  // Indices are absolute while the vertex buffer starts at the draw's first vertex.
  GpuBufferBinding vb = {f->gpu_vertices, c.vertex_start * (uint32_t)sizeof(CpuVertex)};
  // Slot 1 holds the partner's matching vertices when pairing found them, else slot 0's again.
  const FrameRecord *partner = run.partner;
  bool paired = partner && partner->gpu_vertices && c.partner_first_vertex >= 0 &&
                (uint32_t)c.partner_first_vertex < partner->vertex_count;
  GpuBufferBinding vbs[2] = {vb, vb};
  if (paired) vbs[1] = {partner->gpu_vertices, (uint32_t)c.partner_first_vertex * (uint32_t)sizeof(CpuVertex)};
  gpu_bind_vertex_buffers(run.cmd, 0, vbs, 2);
  gpu_bind_index_buffer(run.cmd, {f->gpu_indices, 0}, true);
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
  if (c.state.stencil_enable) gpu_set_stencil_ref(run.cmd, c.state.stencil_ref);
  float blend[4] = {run.t, paired ? 1.0f : 0.0f, 0, gfx_depth_reversed() ? 1.0f : 0.0f};
  if (!run.pass.blend_valid || memcmp(blend, run.pass.blend, sizeof blend)) {
    gpu_push_vertex_uniform(run.cmd, 0, blend, sizeof blend);
    memcpy(run.pass.blend, blend, sizeof blend);
    run.pass.blend_valid = true;
  }
  gpu_draw_indexed(run.cmd, c.cpu_index_count, 1, c.cpu_index_start, -(int32_t)c.vertex_start, 0);
  gfx_stats.drawing_ns += host_clock_ns() - t1;
  gfx_stats.recorded_draws++;
}

static GpuSampler *run_sampler;
static const TextureRef kNoTextures[4] = {};  // a record made without texture references

void gfx_run_frame(GpuCommandBuffer *cmd, FrameRecord *frame) {
  GfxRenderer &r = gfx_r;
  run_count++;
  gfx_collect_pipelines();
  gfx_vkcache_save_if_due();
  gfx_current_target = nullptr;
  if (!r.main_colour || !r.main_depth || !r.white) return;
  bool uploaded = gfx_upload_record(cmd, frame);
  if (!run_sampler) run_sampler = gpu_create_sampler(r.device, GpuSamplerDesc());
  Run run{};
  run.cmd = cmd;
  run.frame = frame;
  run.partner = gfx_partner != frame ? gfx_partner : nullptr;
  run.t = run.partner ? gfx_blend_t : 1.0f;
  run.sampler = run_sampler;
  // Bloom goes after the frame's last 3D draw, before the screen-space draws that follow it.
  int32_t bloom = *gfx_callbacks()->bloom;
  uint32_t bloom_at = gfx_bloom_index(frame, bloom);
  for (uint32_t i = 0; i < frame->command_count; i++) {
    FrameCommand &c = frame->commands[i];
    if (i == bloom_at) {
      end_pass(run);
      gfx_bloom(cmd, bloom);
    }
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
        gfx_copy_rect(cmd, c);
        break;
      case FRAME_DRAW:
        run.refs = frame->texture_refs ? &frame->texture_refs[4 * i] : kNoTextures;
        if (uploaded && run_sampler) draw(run, c);
        break;
    }
  }
  end_pass(run);
  if (bloom_at == frame->command_count) gfx_bloom(cmd, bloom);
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
}
