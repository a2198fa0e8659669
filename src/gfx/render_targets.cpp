// The game's own render targets, the render passes on the current target, snapshots and copies.
#include "gfx/render_targets.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>

#include "gfx/draw_records.h"
#include "gfx/frame_run.h"
#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "gfx/renderer.h"
#include "gfx/texture_formats.h"
#include "guest/report.h"

// Owns the textures behind the surfaces the game draws to, in a packed array searched by masked
// address and size. gfx_switch_target turns a surface pair into a target, and gfx_begin_pass opens
// a pass on gfx_current_target, where null means the main frame. With multisampling, drawing goes
// to a sample texture and is resolved into the colour texture; seed_needed says the samples no
// longer hold that picture and must be refilled from a snapshot. Creating or removing a target can
// move entries, so a RenderTarget pointer should not be kept across such a call.
RenderTarget *gfx_current_target;

static RenderTarget targets[GFX_MAX_RENDER_TARGETS];
static uint32_t target_count;
static bool main_seed_needed;  // the main frame target's own flag
static GpuTexture *snapshot;
static uint32_t snapshot_width, snapshot_height;
static ReportCounter too_many_report;

// With low_shadows on, depth-only targets keep the game's own size; other sides are scaled like
// the main frame.
static uint32_t drawn_side(uint32_t n, bool depth_only) {
  if (depth_only && gfx_r.low_shadows) return n;
  return (uint32_t)gfx_scaled((int32_t)n);
}

static void release_textures(RenderTarget &t) {
  if (gfx_r.device)
    for (GpuTexture *tex : {t.colour, t.depth, t.msaa}) gpu_release_texture(gfx_r.device, tex);
  t.colour = t.depth = t.msaa = nullptr;
}

// Removes entry i: the last target moves into its place. The current target follows its entry.
static void remove_target(uint32_t i) {
  release_textures(targets[i]);
  RenderTarget *last = &targets[target_count - 1];
  if (gfx_current_target == &targets[i]) gfx_current_target = nullptr;
  else if (gfx_current_target == last) gfx_current_target = &targets[i];
  // Entry i takes over the last entry's textures, so the old slot is cleared without releasing
  // them.
  targets[i] = *last;
  *last = RenderTarget{};
  target_count--;
}

static bool make_textures(RenderTarget &t) {
  return gfx_make_target_set((int32_t)t.drawn_width, (int32_t)t.drawn_height, &t.colour, &t.depth, &t.msaa,
                             t.depth_only != 0);
}

// Returns the existing target when address and size match, whatever its depth_only says. The
// result is null without a device, for a size outside 1 to 4096, when the array is full or when
// the textures cannot be made.
RenderTarget *gfx_create_render_target(const SurfaceRef &surface, bool depth_only) {
  int32_t width, height;
  gfx_surface_size(&surface, &width, &height);
  if (!gfx_r.device || !surface.address || width < 1 || height < 1 || width > 4096 || height > 4096) return nullptr;
  uint32_t key = surface.address & 0x7FFFFFFFu;
  for (uint32_t i = 0; i < target_count; i++) {
    if (targets[i].key != key) continue;
    if (targets[i].width == (uint32_t)width && targets[i].height == (uint32_t)height) return &targets[i];
    remove_target(i);  // the surface came back at another size
    break;
  }
  if (target_count == GFX_MAX_RENDER_TARGETS) {
    if (report_once(&too_many_report)) SDL_Log("gfx: more than %d render targets", (int)GFX_MAX_RENDER_TARGETS);
    return nullptr;
  }
  RenderTarget &t = targets[target_count];
  t = RenderTarget{};
  t.key = key;
  t.width = (uint32_t)width, t.height = (uint32_t)height;
  t.depth_only = depth_only;
  t.drawn_width = drawn_side(t.width, depth_only);
  t.drawn_height = drawn_side(t.height, depth_only);
  if (!make_textures(t)) {
    SDL_Log("gfx: cannot create a %ux%u render target (%s)", t.drawn_width, t.drawn_height, gpu_error());
    // target_count has not grown yet, so clearing the slot undoes the attempt.
    t = RenderTarget{};
    return nullptr;
  }
  target_count++;
  gfx_clear_new_target(t.colour, t.msaa);
  TextureDesc desc;
  texfmt_describe(surface.format, surface.size, &desc);
  SDL_Log("gfx: render target %ux%u at 0x%08x (%s)%s, drawn at %ux%u", t.width, t.height, key,
          texfmt_name(desc.format), depth_only ? ", depth only: a shadow map" : "", t.drawn_width, t.drawn_height);
  return &t;
}

RenderTarget *gfx_target_for_surface(const SurfaceRef &surface) { return gfx_create_render_target(surface, false); }

// Null stands for the main frame, and it also comes back when a target cannot be made.
RenderTarget *gfx_switch_target(const SurfaceRef &colour, const SurfaceRef &depth) {
  if (colour.address) return gfx_target_for_surface(colour);
  if (!colour.format) return nullptr;  // the back buffer
  // A pass without a colour surface: a shadow map keyed by its depth surface.
  if (depth.address) return gfx_create_render_target({depth.address, colour.format, colour.size}, true);
  return gfx_target_for_surface({0x7FFFF000u, colour.format, colour.size});
}

RenderTarget *gfx_find_render_target(uint32_t address, uint32_t width, uint32_t height) {
  uint32_t key = address & 0x7FFFFFFFu;
  for (uint32_t i = 0; i < target_count; i++)
    if (targets[i].key == key && targets[i].width == width && targets[i].height == height) return &targets[i];
  return nullptr;
}

const RenderTarget *gfx_render_targets(uint32_t *count) {
  *count = target_count;
  return targets;
}

// Moves the stamps once per run: last used in run 10 and now in run 12 gives previous_use 10 and
// last_use 12. Without the early return, a second call in run 12 would overwrite the 10.
void gfx_stamp_target_use(RenderTarget *t) {
  if (!t || t->last_use == gfx_run_count()) return;
  t->previous_use = t->last_use;
  t->last_use = gfx_run_count();
}

// Judges by the use before the latest one: with previous_use 10, run 13 still counts as recent and
// run 14 does not. 0 means there was no earlier use. Null, the main frame, counts as recent.
bool gfx_target_recently_used(const RenderTarget *t) {
  return !t || (t->previous_use != 0 && gfx_run_count() - t->previous_use <= 3);
}

GpuTexture *gfx_current_colour(void) { return gfx_current_target ? gfx_current_target->colour : gfx_r.main_colour; }

GpuTexture *gfx_current_msaa(bool *holds_picture) {
  GpuTexture *msaa = gfx_current_target ? gfx_current_target->msaa : gfx_r.main_msaa;
  bool needed = gfx_current_target ? gfx_current_target->seed_needed != 0 : main_seed_needed;
  *holds_picture = msaa && !needed;
  return msaa;
}

void gfx_current_drawn_size(uint32_t *width, uint32_t *height) {
  if (gfx_current_target) {
    *width = gfx_current_target->drawn_width;
    *height = gfx_current_target->drawn_height;
    return;
  }
  *width = (uint32_t)gfx_scaled(gfx_r.bb_width);
  *height = (uint32_t)gfx_scaled(gfx_r.bb_height);
}

// The snapshot of the current colour, or null when its texture cannot be had.
static GpuTexture *take_snapshot(GpuCommandBuffer *cmd) {
  uint32_t w, h;
  gfx_current_drawn_size(&w, &h);
  GpuTexture *colour = gfx_current_colour();
  if (!colour || !w || !h) return nullptr;
  if (!snapshot || snapshot_width != w || snapshot_height != h) {
    gpu_release_texture(gfx_r.device, snapshot);
    GpuTextureDesc d;
    d.format = GPU_FORMAT_RGBA8;
    d.usage = GPU_TEXTURE_SAMPLER;
    d.width = w, d.height = h;
    snapshot = gpu_create_texture(gfx_r.device, d);
    // After a failure the stored size is 0 and the texture null, so the next call tries again.
    snapshot_width = snapshot ? w : 0;
    snapshot_height = snapshot ? h : 0;
    if (!snapshot) return nullptr;
  }
  if (!gpu_begin_copy_pass(cmd)) return nullptr;
  gpu_copy_texture(cmd, colour, {0, 0, 0, w, h}, snapshot, 0, 0, 0);
  gpu_end_copy_pass(cmd);
  gfx_stats.passes[2]++;
  return snapshot;
}

GpuTexture *gfx_snapshot_target(GpuCommandBuffer *cmd) {
  GpuTexture *s = take_snapshot(cmd);
  return s ? s : gfx_r.white;
}

bool gfx_begin_pass(GpuCommandBuffer *cmd, const FrameCommand *clear) {
  GfxRenderer &r = gfx_r;
  RenderTarget *t = gfx_current_target;
  GpuTexture *colour_tex = t ? t->colour : r.main_colour;
  GpuTexture *msaa = t ? t->msaa : r.main_msaa;
  bool resolve_only = gfx_switches.msaa_resolve_only;
  bool needed = t ? t->seed_needed != 0 : main_seed_needed;
  // One colour flag is enough, and the clear then replaces all four channels; 0x10 alone already
  // makes the seed unnecessary.
  bool colour_clear = clear && (clear->clear_flags & 0xF0);
  // The samples are refilled from the resolved picture unless a colour clear replaces them anyway.
  GpuTexture *seed = msaa && needed && !colour_clear ? take_snapshot(cmd) : nullptr;
  // The flag was read above and is now set for the next pass. With resolve_only the samples are
  // not stored, so that pass has to refill them; otherwise they are kept and the flag drops.
  if (msaa) {
    if (t) t->seed_needed = resolve_only;
    else main_seed_needed = resolve_only;
  }
  GpuColorTargetInfo colour;
  if (msaa) {
    colour.texture = msaa;
    colour.resolve = colour_tex;
    colour.store = resolve_only ? GPU_RESOLVE : GPU_RESOLVE_AND_STORE;
    if (seed && resolve_only) colour.load = GPU_DONT_CARE;  // the seed draws every sample
  } else {
    colour.texture = colour_tex;
  }
  GpuDepthTargetInfo depth;
  depth.texture = t ? t->depth : r.main_depth;
  if (clear) {
    if (colour_clear) {
      // The colour is packed as alpha, red, green, blue from the top byte: 0xFF804000 gives red
      // 128/255, green 64/255, blue 0 and alpha 1.
      uint32_t c = clear->clear_colour;
      colour.load = GPU_CLEAR;
      colour.clear[0] = ((c >> 16) & 0xFF) / 255.0f;
      colour.clear[1] = ((c >> 8) & 0xFF) / 255.0f;
      colour.clear[2] = (c & 0xFF) / 255.0f;
      colour.clear[3] = (c >> 24) / 255.0f;
    }
    // The console's clear flags: 0x1 depth, 0x2 stencil, 0xF0 the colour channels.
    if (clear->clear_flags & 1) {
      depth.load = GPU_CLEAR;
      // With reversed depth, a clear to 1 becomes a clear to 0.
      depth.clear_depth = gfx_depth_reversed() ? 1 - clear->clear_z : clear->clear_z;
    }
    if (clear->clear_flags & 2) {
      depth.stencil_load = GPU_CLEAR;
      depth.clear_stencil = (uint8_t)clear->clear_stencil;
    }
  }
  if (!gpu_begin_render_pass(cmd, &colour, &depth)) return false;
  gfx_stats.passes[0]++;
  if (seed) {
    gfx_stats.passes[1]++;
    // Leaves the seed's pipeline and sampler bound, so the draws that follow must bind their own.
    if (r.msaa_seed && r.nearest) {
      gpu_bind_graphics_pipeline(cmd, r.msaa_seed);
      GpuSamplerBinding b = {seed, r.nearest};
      gpu_bind_fragment_samplers(cmd, 0, &b, 1);
      const float params[4] = {};
      gpu_push_fragment_uniform(cmd, 0, params, sizeof params);
      gpu_draw(cmd, 3, 1, 0, 0);
    }
  }
  return true;
}

// A copy's side: the target of its surface, or the main frame target for address 0.
struct CopySide {
  GpuTexture *colour;
  uint32_t drawn_width, drawn_height;
  float sx, sy;
};

// The scale is drawn size over game size: a target 256 wide drawn at 512 gives 2. A nonzero
// address without a target fails, which drops the copy.
static bool copy_side(const SurfaceRef &s, RenderTarget *t, CopySide *side) {
  if (!s.address) {
    *side = {gfx_r.main_colour, (uint32_t)gfx_scaled(gfx_r.bb_width), (uint32_t)gfx_scaled(gfx_r.bb_height),
             gfx_r.scale, gfx_r.scale};
    return side->colour != nullptr;
  }
  if (!t) return false;
  *side = {t->colour, t->drawn_width, t->drawn_height, (float)t->drawn_width / (float)t->width,
           (float)t->drawn_height / (float)t->height};
  return true;
}

void gfx_copy_rect(GpuCommandBuffer *cmd, const FrameCommand &c) {
  RenderTarget *dst_target = c.dst.address ? gfx_target_for_surface(c.dst) : nullptr;
  RenderTarget *src_target = nullptr;
  if (c.src.address) {
    src_target = gfx_target_for_surface(c.src);
    // Making the source may have moved the destination's entry.
    if (dst_target) {
      int32_t w, h;
      gfx_surface_size(&c.dst, &w, &h);
      // Null when the source has the same address at another size, since making it removed the
      // destination. copy_side then refuses and nothing is copied.
      dst_target = gfx_find_render_target(c.dst.address, (uint32_t)w, (uint32_t)h);
    }
  }
  CopySide src, dst;
  if (!copy_side(c.src, src_target, &src) || !copy_side(c.dst, dst_target, &dst) || src.colour == dst.colour) return;
  // Guest values are 32-bit; the scales are at most 8, so the products stay well inside 64 bits.
  int64_t x0 = lroundf((float)c.src_x * src.sx), y0 = lroundf((float)c.src_y * src.sy);
  // Both edges are rounded, not the width, so neighbouring rectangles meet: at scale 1.5, columns
  // 0 to 1 and 1 to 2 become 0 to 2 and 2 to 3. The 64-bit sum cannot overflow.
  int64_t x1 = lroundf((float)((int64_t)c.src_x + c.width) * src.sx);
  int64_t y1 = lroundf((float)((int64_t)c.src_y + c.height) * src.sy);
  int64_t dx = lroundf((float)c.dst_x * dst.sx), dy = lroundf((float)c.dst_y * dst.sy);
  // A source edge cut off on the left shifts the destination: x0 -10, x1 50, dx 20 become x0 0 and
  // dx 30. The width is taken afterwards, giving 50, so the cut is already in it.
  if (x0 < 0) dx -= x0, x0 = 0;
  if (y0 < 0) dy -= y0, y0 = 0;
  int64_t w = x1 - x0, h = y1 - y0;
  // Here the width exists and must shrink too: dx -5 with x0 0 and w 50 becomes x0 5, w 45. dx is
  // zeroed last because both steps use it.
  if (dx < 0) x0 -= dx, w += dx, dx = 0;
  if (dy < 0) y0 -= dy, h += dy, dy = 0;
  w = std::min({w, (int64_t)src.drawn_width - x0, (int64_t)dst.drawn_width - dx});
  h = std::min({h, (int64_t)src.drawn_height - y0, (int64_t)dst.drawn_height - dy});
  if (w < 1 || h < 1) return;
  if (!gpu_begin_copy_pass(cmd)) return;
  gpu_copy_texture(cmd, src.colour, {0, (uint32_t)x0, (uint32_t)y0, (uint32_t)w, (uint32_t)h}, dst.colour, 0,
                   (uint32_t)dx, (uint32_t)dy);
  gpu_end_copy_pass(cmd);
  gfx_stats.passes[3]++;
  // The copy wrote the resolved picture: the samples no longer show it.
  if (dst_target) dst_target->seed_needed = dst_target->msaa != nullptr;
  else main_seed_needed = gfx_r.main_msaa != nullptr;
}

// Works out drawn sizes again from the game's sizes and makes new, cleared textures, so old
// contents are lost. Entries stay in place unless one fails.
void gfx_render_targets_remake(void) {
  main_seed_needed = false;
  for (uint32_t i = 0; i < target_count;) {
    RenderTarget &t = targets[i];
    release_textures(t);
    t.drawn_width = drawn_side(t.width, t.depth_only);
    t.drawn_height = drawn_side(t.height, t.depth_only);
    t.seed_needed = 0;
    if (!make_textures(t)) {
      SDL_Log("gfx: cannot create a %ux%u render target (%s)", t.drawn_width, t.drawn_height, gpu_error());
      // The last target has moved into slot i, so i is not advanced and that entry gets its turn.
      remove_target(i);
      continue;
    }
    gfx_clear_new_target(t.colour, t.msaa);
    i++;
  }
}

// Removes from the end, so no entry has to move. Without a device the texture pointers are only
// dropped.
void gfx_render_targets_release(void) {
  while (target_count) remove_target(target_count - 1);
  gfx_current_target = nullptr;
  main_seed_needed = false;
  if (gfx_r.device) gpu_release_texture(gfx_r.device, snapshot);
  snapshot = nullptr;
  snapshot_width = snapshot_height = 0;
  report_reset(&too_many_report);
}
