// Frame captures. Everything here runs on the main thread while it presents the capture frame.
#include "gfx/capture.h"

#include <SDL2/SDL.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gfx/bloom.h"
#include "gfx/frame_record.h"
#include "gfx/frame_run.h"
#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "gfx/render_targets.h"
#include "gfx/renderer.h"
#include "gfx/screenshot.h"
#include "gfx/stand_ins.h"
#include "gfx/texture_cache.h"
#include "gfx/texture_formats.h"
#include "guest/guest_access.h"
#include "guest/report.h"
#include "host/bmp.h"

int32_t gfx_capture_limit = -1;
bool gfx_capture_no_shadow;

enum : uint32_t { SAVED_TEXTURES_MAX = 512 };
static uint32_t saved_textures[SAVED_TEXTURES_MAX];
static uint32_t saved_count;
static ReportCounter outside_report;

static long env_integer(const char *name) {
  const char *text = SDL_getenv(name);
  return text ? atol(text) : 0;
}

// The guest data of a texture from its data address through the end of its last level, checked to
// lie in guest memory (the address is the guest's own, and so are the sizes); null, logged once,
// when it does not.
static const uint8_t *texture_data(uint32_t address, const TextureDesc &desc, uint32_t levels, uint32_t *total) {
  uint64_t end = gfx_texture_extent(desc, levels);
  *total = (uint32_t)end;
  uint32_t va = address | 0x80000000u;
  const uint8_t *data = end ? (const uint8_t *)guest_ptr(va, (uint32_t)end) : nullptr;
  if (!data && report_once(&outside_report))
    SDL_Log("capture: texture at 0x%08x (%llu bytes) lies outside guest memory: skipped", va,
            (unsigned long long)end);
  return data;
}

// ---- bitmap runs ----
// One run of the frame on a fresh command buffer, the current target saved to path. False when no
// command buffer was given.
static bool run_and_save(FrameRecord *frame, const char *path) {
  GpuCommandBuffer *cmd = gpu_acquire_command_buffer(gfx_r.device);
  if (!cmd) return false;
  cmd = gfx_replay_frame(cmd, frame);
  uint32_t w = 0, h = 0;
  gfx_current_drawn_size(&w, &h);
  gfx_save_texture_bmp(&cmd, gfx_current_colour(), w, h, path);
  if (cmd) gpu_submit(cmd);
  return true;
}

void gfx_capture_steps(FrameRecord *frame) {
  long n = env_integer("KVR_CAPTURE_STEP");
  if (n <= 0) return;
  char path[256];
  for (uint64_t c = (uint64_t)n; c < frame->command_count && c <= INT32_MAX; c += (uint64_t)n) {
    gfx_capture_limit = (int32_t)c;
    SDL_snprintf(path, sizeof path, "capture_%05llu_%04u.bmp", (unsigned long long)frame->number, (uint32_t)c);
    if (!run_and_save(frame, path)) break;
  }
  gfx_capture_limit = -1;
}

void gfx_capture_noshadow(FrameRecord *frame) {
  if (env_integer("KVR_CAPTURE_NOSHADOW") == 0) return;
  char path[256];
  for (bool off : {false, true}) {
    gfx_capture_no_shadow = off;
    SDL_snprintf(path, sizeof path, "capture_%05llu_%s.bmp", (unsigned long long)frame->number,
                 off ? "noshadow" : "shadow");
    if (!run_and_save(frame, path)) break;
  }
  gfx_capture_no_shadow = false;
}

// ---- the texture check ----
void gfx_capture_texcheck(FrameRecord *frame) {
  GpuDevice *dev = gfx_r.device;
  // The frame's own uploads go first, so the GPU holds what the frame draws with.
  if (GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev)) {
    gfx_upload_record(cmd, frame);
    gpu_submit(cmd);
  }
  gpu_wait_idle(dev);
  uint64_t now = frame->number, pass = gfx_texture_pass();
  uint32_t checked = 0, differing = 0;
  std::vector<uint8_t> guest, gpu;
  for (uint32_t i = 0; i < gfx_texture_slots(); i++) {
    const TextureEntry &e = *gfx_texture_entry_at(i);
    if (!e.texture || !e.uploaded || e.bc_kind || pass - e.frame_stamp > 2) continue;
    TextureDesc desc;
    texfmt_describe(e.format, e.size, &desc);
    if (!desc.known) continue;
    uint32_t levels = gfx_switches.tex_level0 ? 1 : texfmt_level_count(&desc), total = 0;
    const uint8_t *data = texture_data(e.address, desc, levels, &total);
    if (!data) continue;
    uint64_t last_used = now - (pass - e.frame_stamp);
    for (uint32_t j = 0; j < levels; j++) {
      TextureDesc level;
      uint32_t offset;
      if (!texfmt_level(&desc, j, &level, &offset)) break;
      uint32_t bytes = level.width * level.height * 4;
      guest.assign(bytes, 0);
      gpu.assign(bytes, 0);
      texfmt_decode_level(&level, data + offset, guest.data());
      GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
      if (!cmd) break;
      bool downloaded = gfx_download_rgba(&cmd, e.texture, j, level.width, level.height, gpu.data());
      if (cmd) gpu_cancel(cmd);
      if (!downloaded) continue;
      checked++;
      uint32_t diff = 0;
      for (uint32_t b = 0; b < bytes; b++) diff += guest[b] != gpu[b];
      if (!diff) continue;
      differing++;
      SDL_Log("capture: texture %08x fmt %08x level %u (%ux%u of %u levels): %u of %u bytes differ on the GPU (hash "
              "kept %016llx, now %016llx, last used %llu, staged in %llu, frame %llu)",
              e.address, e.format, j, level.width, level.height, levels, diff, bytes,
              (unsigned long long)e.content_hash, (unsigned long long)gfx_texture_content_hash(data, total),
              (unsigned long long)last_used, (unsigned long long)e.record_stamp, (unsigned long long)now);
    }
  }
  SDL_Log("capture: %u texture levels checked against guest memory, %u differ", checked, differing);
}

void gfx_capture_frame(FrameRecord *frame) {
  gfx_capture_steps(frame);
  gfx_capture_noshadow(frame);
  if (SDL_getenv("KVR_CAPTURE_TEXCHECK")) gfx_capture_texcheck(frame);
}

// ---- the command dump ----
bool gfx_capture_dumps(const FrameRecord *frame) {
  uint64_t capture = gfx_capture_frame_number();
  return capture != 0 && frame->number == capture && gfx_capture_limit < 0;
}

// Level 0 of a stage's guest texture as "capture_tex_%08x.bmp", once per address for the run (at
// most 512 addresses). A render target's address is listed but never decoded from guest memory.
static void save_texture_image(const DrawStageBinding &stage, bool render_target) {
  for (uint32_t i = 0; i < saved_count; i++)
    if (saved_textures[i] == stage.address) return;
  if (saved_count >= SAVED_TEXTURES_MAX) return;
  saved_textures[saved_count++] = stage.address;
  TextureDesc desc;
  texfmt_describe(stage.format, stage.size, &desc);
  if (render_target || !desc.known || !desc.width || !desc.height) return;
  uint32_t total = 0;
  const uint8_t *data = texture_data(stage.address, desc, 1, &total);
  TextureDesc level;
  uint32_t offset;
  if (!data || !texfmt_level(&desc, 0, &level, &offset)) return;
  std::vector<uint8_t> texels((size_t)level.width * level.height * 4);
  if (!texfmt_decode_level(&level, data + offset, texels.data())) return;
  char path[64];
  SDL_snprintf(path, sizeof path, "capture_tex_%08x.bmp", stage.address);
  HostBmpDesc bmp = {level.width, level.height, (size_t)level.width * 4, HOST_BMP_RGBA, 32, false};
  if (!host_bmp_write(path, &bmp, texels.data())) SDL_Log("capture: %s not written", path);
}

static void log_matrix(const char *name, const float m[4][4]) {
  SDL_Log("capture:     %s %.3f %.3f %.3f %.3f / %.3f %.3f %.3f %.3f / %.3f %.3f %.3f %.3f / %.3f %.3f %.3f %.3f", name,
          m[0][0], m[0][1], m[0][2], m[0][3], m[1][0], m[1][1], m[1][2], m[1][3], m[2][0], m[2][1], m[2][2], m[2][3],
          m[3][0], m[3][1], m[3][2], m[3][3]);
}

static void log_cpu_vertices(const FrameRecord *f, const FrameCommand &c) {
  for (uint32_t k = 0; k < 3 && k < c.cpu_index_count; k++) {
    uint64_t at = (uint64_t)c.cpu_index_start + k;
    if (at >= f->index_count || f->indices[at] >= f->vertex_count) break;
    const CpuVertex &v = f->vertices[f->indices[at]];
    SDL_Log("capture:     v pos %.3f %.3f %.3f %.3f d %08x s %08x t0 %.3f %.3f %.3f %.3f t1 %.3f %.3f %.3f %.3f fog %.2f",
            v.x, v.y, v.z, v.w, v.diffuse, v.specular, v.tc[0][0], v.tc[0][1], v.tc[0][2], v.tc[0][3], v.tc[1][0],
            v.tc[1][1], v.tc[1][2], v.tc[1][3], v.fog);
  }
}

static void dump_draw(const FrameRecord *f, uint32_t i, const FrameCommand &c) {
  const DrawState &s = c.state;
  const FfFragmentBlock &ff = s.ff;
  const FfDrawBlock *block = c.ff_block >= 0 && (uint32_t)c.ff_block < f->ff_block_count ? &f->ff_blocks[c.ff_block] : nullptr;
  static const TextureRef kNone = {};
  const TextureRef *refs = f->texture_refs ? &f->texture_refs[4 * i] : nullptr;
  int32_t combiners = ff.ps_final[2] & 0xFF;
  SDL_Log("capture: %u draw %u idx topo %u blend %u %x/%x op %x z %u/%u/%x cull %u bias %g vp %.0f,%.0f %.0fx%.0f ps %d "
          "final %08x %08x atest %d/%x/%d spec %d fog %d/%d %g-%g/%g %.2f,%.2f,%.2f",
          i, c.cpu_index_count, s.topology, s.blend_enable, s.src_blend, s.dst_blend, s.blend_op, s.depth_test,
          s.depth_write, s.depth_func, s.cull, s.depth_bias, s.viewport[0], s.viewport[1], s.viewport[2], s.viewport[3],
          combiners, (uint32_t)ff.ps_final[0], (uint32_t)ff.ps_final[1], ff.alpha_test[0], (uint32_t)ff.alpha_test[1],
          ff.alpha_test[2], ff.alpha_test[3], ff.fog_mode[0], ff.fog_mode[1], ff.fog_params[0], ff.fog_params[1],
          ff.fog_params[2], ff.fog_color[0], ff.fog_color[1], ff.fog_color[2]);
  SDL_Log("capture:     drawn from 0x%08x, 0x%08x, 0x%08x; color write %08x", s.call_site, s.call_parents[0],
          s.call_parents[1], s.colour_write_mask);
  if (block) {
    log_matrix("world", block->world);
    log_matrix("wvp", block->wvp);
  }
  bool is_3d = gfx_draw_is_3d(f, c);
  char program[32] = "";
  if (c.program_draw) SDL_snprintf(program, sizeof program, " program %x", (uint32_t)c.draw.info[0]);
  const TextureRef &ref0 = refs ? refs[0] : kNone;
  const float *a = c.first_position, *b = c.last_position;
  const float zero[4] = {0, 0, 0, 0};
  if (!c.positions_known) a = b = zero;
  bool paired = c.partner_first_vertex >= 0;
  SDL_Log("capture:     interp %s%s nv %u %s %s %u, tex0 %08x%s, corners %.1f,%.1f,%.1f,%.1f - %.1f,%.1f,%.1f,%.1f",
          c.program_draw ? "vsh" : block ? "fvf" : "cpu", program, c.vertex_count, is_3d ? "3d" : "2d",
          paired ? "paired with" : "unpaired", paired ? (uint32_t)c.partner_first_vertex : 0u, s.stages[0].address,
          !ref0.texture && ref0.width ? " (a render target)" : "", a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]);
  SDL_Log("capture:     vs %08x lighting %u colorvertex %u sources %04x ambient %08x material %08x/%08x/%08x lights %u",
          s.vertex_shader, s.lighting, s.colour_vertex_lights & 0xFF, s.material_sources, s.ambient, s.material_diffuse,
          s.material_ambient, s.material_emissive, (uint32_t)__builtin_popcount(s.colour_vertex_lights >> 8));
  if (combiners) {
    SDL_Log("capture:     ps modes %08x flags %08x fc0 %.2f,%.2f,%.2f,%.2f fc1 %.2f,%.2f,%.2f,%.2f", (uint32_t)ff.ps_final[3],
            (uint32_t)ff.ps_final[2], ff.ps_fc0[0], ff.ps_fc0[1], ff.ps_fc0[2], ff.ps_fc0[3], ff.ps_fc1[0], ff.ps_fc1[1],
            ff.ps_fc1[2], ff.ps_fc1[3]);
    for (int st = 0; st < combiners && st < 8; st++)
      SDL_Log("capture:     ps %d rgb %08x>%08x a %08x>%08x c0 %.2f,%.2f,%.2f,%.2f c1 %.2f,%.2f,%.2f,%.2f", st,
              ff.ps_rgb_in[st / 4][st % 4], ff.ps_rgb_out[st / 4][st % 4], ff.ps_a_in[st / 4][st % 4],
              ff.ps_a_out[st / 4][st % 4], ff.ps_c0[st][0], ff.ps_c0[st][1], ff.ps_c0[st][2], ff.ps_c0[st][3],
              ff.ps_c1[st][0], ff.ps_c1[st][1], ff.ps_c1[st][2], ff.ps_c1[st][3]);
  }
  if (s.stencil_enable)
    SDL_Log("capture:     stencil func %x ref %u mask %x/%x ops %x %x %x", s.stencil_func, s.stencil_ref,
            s.stencil_read_mask, s.stencil_write_mask, s.stencil_fail, s.stencil_depth_fail, s.stencil_pass);
  GpuTexture *bound[4];
  for (int st = 0; st < 4; st++) bound[st] = gfx_stage_texture(refs ? refs[st] : kNone);
  for (int st = 0; st < 4; st++) {
    const DrawStageBinding &b = s.stages[st];
    if (!b.address && ff.color_op[st][0] <= 1) continue;
    TextureDesc desc;
    texfmt_describe(b.format, b.size, &desc);
    const TextureRef &ref = refs ? refs[st] : kNone;
    const char *note = !b.address                  ? " (none)"
                       : !ref.texture && ref.width ? " (render target)"
                       : bound[st] == gfx_r.white  ? " (WHITE: no usable texture)"
                                                   : "";
    SDL_Log("capture:     stage %d cop %d %x %x %x aop %d %x %x %x tex %08x fmt %08x size %08x %s %ux%u%s", st,
            ff.color_op[st][0], ff.color_op[st][1], ff.color_op[st][2], ff.color_op[st][3], ff.alpha_op[st][0],
            ff.alpha_op[st][1], ff.alpha_op[st][2], ff.alpha_op[st][3], b.address, b.format, b.size,
            texfmt_name(desc.format), desc.width, desc.height, note);
  }
  const char *cpu_suffix = c.cpu_vertices ? "; the CPU's vertices:" : "";
  if (c.program_draw) {
    SDL_Log("capture:     vertex program on the GPU: %d instructions at %d, constants at %d%s", (int32_t)c.draw.info[1],
            c.draw.info[0], c.draw.info[2], cpu_suffix);
  } else if (block) {
    SDL_Log("capture:     fixed-function vertices on the GPU: flags %x, %d lights%s", (uint32_t)block->layout0[2],
            block->light_info[0], cpu_suffix);
    uint32_t at = (uint32_t)block->layout0[0], stride = (uint32_t)block->layout0[1];
    if (stride >= 16 && (uint64_t)at + stride <= f->stream_bytes) {
      const uint8_t *v = f->stream_data + at;
      float p[4];
      memcpy(p, v, sizeof p);
      uint32_t diffuse = 0, specular = 0, flags = (uint32_t)block->layout0[2];
      // The diffuse (flag 0x2) and specular (0x4) words where the vertex layout has them.
      if ((flags & 2) && block->offs[1] >= 0 && (uint32_t)block->offs[1] + 4 <= stride)
        memcpy(&diffuse, v + block->offs[1], 4);
      if ((flags & 4) && block->offs[2] >= 0 && (uint32_t)block->offs[2] + 4 <= stride)
        memcpy(&specular, v + block->offs[2], 4);
      SDL_Log("capture:     v0 raw %.3f %.3f %.3f %.3f diffuse %08x specular %08x, %u vertices", p[0], p[1], p[2],
              p[3], diffuse, specular, c.vertex_count);
    }
  }
  if (!c.program_draw && !block) log_cpu_vertices(f, c);
  else if (c.cpu_vertices) log_cpu_vertices(f, c);
  for (int st = 0; st < 4; st++) {
    const TextureRef &ref = refs ? refs[st] : kNone;
    if (s.stages[st].address && bound[st] != gfx_r.white) save_texture_image(s.stages[st], !ref.texture && ref.width);
  }
}

void gfx_capture_dump_command(const FrameRecord *f, uint32_t i, const FrameCommand &c) {
  switch (c.kind) {
    case FRAME_CLEAR:
      SDL_Log("capture: %u clear flags %x color %08x", i, c.clear_flags, c.clear_colour);
      break;
    case FRAME_TARGET:
      SDL_Log("capture: %u target data %08x format %08x size %08x", i, c.colour.address, c.colour.format, c.colour.size);
      break;
    case FRAME_COPY:
      SDL_Log("capture: %u copy %08x -> %08x (%d,%d %dx%d) at %d,%d", i, c.src.address, c.dst.address, c.src_x, c.src_y,
              c.width, c.height, c.dst_x, c.dst_y);
      break;
    case FRAME_DRAW:
      dump_draw(f, i, c);
      break;
  }
}

void gfx_capture_reset_for_test(void) {
  saved_count = 0;
  gfx_capture_limit = -1;
  gfx_capture_no_shadow = false;
  report_reset(&outside_report);
}
