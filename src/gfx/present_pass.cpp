// The picture pass (the game's gamma table and the player's picture controls into the picture
// texture) and the window pass (the picture placed in the window by the fit and movie settings,
// the lines outside a movie, the overlay on top), with the resources both use.
#include <SDL2/SDL.h>

#include <cmath>
#include <cstring>

#include "gfx/gfx_callbacks.h"
#include "gfx/gfx_internal.h"
#include "gfx/renderer.h"
#include "guest/program_table.h"
#include "host/clock.h"
#include "picture_frag.h"
#include "present_vert.h"
#include "window_frag.h"

// Two passes take the game's image to the screen, each drawing three vertices without a vertex
// buffer. The picture pass reads the main colour target through the gamma table into the picture
// texture; the window pass then draws that texture into the window target, where a pure layout
// function has placed it, and adds movie lines and the overlay. Both share textures, samplers and
// pipelines kept in gfx_r, which must be made first. A gamma change only sets a dirty flag, and
// the next picture pass uploads the table. The window pass also publishes the picture's rectangle
// under a lock and notes whether it drew for frame generation.
enum : uint32_t { OVERLAY_WIDTH = 640, OVERLAY_HEIGHT = 480 };

GfxPresentTimes gfx_present_times;

GpuShader *gfx_make_shader(const void *spirv, size_t bytes, GpuShaderStage stage, uint32_t samplers,
                           uint32_t uniform_buffers, uint32_t storage_buffers) {
  GpuShaderDesc d;
  d.code = spirv;
  d.size = bytes;
  d.entry = "main";
  d.stage = stage;
  d.samplers = samplers;
  d.uniform_buffers = uniform_buffers;
  d.storage_buffers = storage_buffers;
  return gpu_create_shader(gfx_r.device, d);
}

GpuShader *gfx_make_shader_basic(const void *spirv, size_t bytes, GpuShaderStage stage, uint32_t samplers,
                                 uint32_t uniform_buffers) {
  return gfx_make_shader(spirv, bytes, stage, samplers, uniform_buffers, 0);
}

// Clamping keeps linear filtering at the picture's border from mixing in the opposite edge.
static GpuSampler *make_sampler(GpuFilter filter) {
  GpuSamplerDesc d;
  d.min_filter = d.mag_filter = filter;
  d.mip_filter = GPU_FILTER_NEAREST;
  d.address_u = d.address_v = d.address_w = GPU_ADDRESS_CLAMP_TO_EDGE;
  return gpu_create_sampler(gfx_r.device, d);
}

// blend is 0 to overwrite, 1 for alpha and 2 for the maximum of source and target. The pipeline
// fits only targets of the given format. A shader that failed to be made gives null here, so
// callers need to test just the pipeline.
static GpuGraphicsPipeline *make_pass_pipeline(GpuShader *fragment, GpuTextureFormat format, int blend) {
  GpuGraphicsPipelineDesc d;
  d.vertex = gfx_r.present_vs;
  d.fragment = fragment;
  d.color.format = format;
  if (blend == 1) {  // alpha blend
    d.color.blend = true;
    d.color.src_color = GPU_BLEND_SRC_ALPHA, d.color.dst_color = GPU_BLEND_ONE_MINUS_SRC_ALPHA;
    d.color.src_alpha = GPU_BLEND_ONE, d.color.dst_alpha = GPU_BLEND_ONE_MINUS_SRC_ALPHA;
  } else if (blend == 2) {  // maximum
    d.color.blend = true;
    d.color.src_color = d.color.dst_color = d.color.src_alpha = d.color.dst_alpha = GPU_BLEND_ONE;
    d.color.color_op = d.color.alpha_op = GPU_BLEND_MAX;
  }
  if (!d.vertex || !d.fragment) return nullptr;
  return gpu_create_graphics_pipeline(gfx_r.device, d);
}

// The identity table, where entry 128 is 128, 128, 128, 255. It reaches the GPU with the next
// picture pass.
void gfx_reset_gamma_table(void) {
  for (int i = 0; i < 256; i++) {
    gfx_r.gamma[i][0] = gfx_r.gamma[i][1] = gfx_r.gamma[i][2] = (uint8_t)i;
    gfx_r.gamma[i][3] = 255;
  }
  gfx_r.lut_dirty = true;
}

bool gfx_make_present_pass(void) {
  GfxRenderer &r = gfx_r;
  // An existing picture texture is kept, so its contents survive.
  if (!r.picture) {
    r.picture = gfx_make_picture_texture();
    gfx_clear_new_target(r.picture, nullptr);  // the menu may show it before any frame
  }
  GpuTextureDesc overlay;
  overlay.width = OVERLAY_WIDTH;
  overlay.height = OVERLAY_HEIGHT;
  r.overlay = gpu_create_texture(r.device, overlay);
  GpuTextureDesc lut;
  lut.width = 256;
  lut.height = 1;
  r.lut = gpu_create_texture(r.device, lut);
  r.nearest = make_sampler(GPU_FILTER_NEAREST);
  r.linear = make_sampler(GPU_FILTER_LINEAR);
  r.present_vs = gfx_make_shader_basic(spv_present_vert, sizeof spv_present_vert, GPU_STAGE_VERTEX, 0, 0);
  GpuShader *picture_fs = gfx_make_shader_basic(spv_picture_frag, sizeof spv_picture_frag, GPU_STAGE_FRAGMENT, 2, 1);
  r.window_fs = gfx_make_shader_basic(spv_window_frag, sizeof spv_window_frag, GPU_STAGE_FRAGMENT, 1, 1);
  r.picture_pipe = make_pass_pipeline(picture_fs, GPU_FORMAT_RGBA8, 0);
  // The pipeline no longer needs its shader object once made; window_fs stays in gfx_r instead.
  gpu_release_shader(r.device, picture_fs);
  // A test's format, set by gfx_set_window_target_for_test, must be in place by now because the
  // window pipelines are built for it.
  r.window_format = r.test_target ? r.window_format : gpu_swapchain_format(r.device);
  if (r.has_window || r.test_target) {
    r.window_opaque = make_pass_pipeline(r.window_fs, r.window_format, 0);
    r.window_blend = make_pass_pipeline(r.window_fs, r.window_format, 1);
    r.window_max = make_pass_pipeline(r.window_fs, r.window_format, 2);
    // Only logged: the function can still return true, and gfx_window_pass draws nothing without
    // window_opaque. A missing window_max merely leaves out the lines outside a movie.
    if (!r.window_opaque || !r.window_blend) SDL_Log("gfx: cannot create the window pass (%s)", gpu_error());
  }
  gfx_make_msaa_seed();
  gfx_reset_gamma_table();
  if (!r.picture || !r.lut || !r.nearest || !r.picture_pipe) {
    SDL_Log("gfx: cannot create the present pass (%s)", gpu_error());
    return false;
  }
  return true;
}

// Copies rows of row_bytes (at pitch in the source) into the texture's top-left region.
static void upload_rows(GpuCommandBuffer *cmd, GpuTexture *texture, const uint8_t *data, uint32_t width,
                        uint32_t height, uint32_t pitch) {
  // Four bytes a pixel, packed tightly: the overlay has rows of 2560 bytes and takes 1,228,800 in
  // all, whatever the source's pitch.
  uint32_t row = width * 4;
  GpuTransferBuffer *tb = gpu_create_transfer_buffer(gfx_r.device, GPU_TRANSFER_UPLOAD, row * height);
  if (!tb) return;  // the texture keeps its previous contents
  uint8_t *to = (uint8_t *)gpu_map_transfer_buffer(gfx_r.device, tb);
  for (uint32_t y = 0; y < height; y++) memcpy(to + (size_t)y * row, data + (size_t)y * pitch, row);
  gpu_unmap_transfer_buffer(gfx_r.device, tb);
  if (gpu_begin_copy_pass(cmd)) {
    gpu_upload_to_texture(cmd, tb, 0, texture, {0, 0, 0, width, height});
    gpu_end_copy_pass(cmd);
  }
  gpu_release_transfer_buffer(gfx_r.device, tb);
}

void gfx_picture_pass(GpuCommandBuffer *cmd) {
  GfxRenderer &r = gfx_r;
  if (!r.picture_pipe || !r.picture || !r.main_colour || !r.lut) return;
  // The upload is a copy pass and has to come before the render pass begins, as the two cannot be
  // nested.
  if (r.lut_dirty) {
    upload_rows(cmd, r.lut, &r.gamma[0][0], 256, 1, 1024);
    r.lut_dirty = false;
  }
  GpuColorTargetInfo c;
  c.texture = r.picture;
  // The draw covers the whole texture, so the old contents need not be loaded.
  c.load = GPU_DONT_CARE;
  c.store = GPU_STORE;
  if (!gpu_begin_render_pass(cmd, &c, nullptr)) return;
  gpu_bind_graphics_pipeline(cmd, r.picture_pipe);
  // Nearest sampling keeps neighbouring pixels and neighbouring table entries from being mixed.
  const GpuSamplerBinding samplers[2] = {{r.main_colour, r.nearest}, {r.lut, r.nearest}};
  gpu_bind_fragment_samplers(cmd, 0, samplers, 2);
  const GfxCallbacks *cb = gfx_callbacks();
  // Keeps the divisor at 1 or more. The setting is in hundredths and becomes an exponent: 100
  // gives 1.0, 200 gives 0.5.
  int32_t gamma = *cb->picture_gamma < 2 ? 1 : *cb->picture_gamma;
  const float uniforms[8] = {*cb->picture_crt ? 1.0f : 0.0f, *cb->picture_brightness / 100.0f,
                             *cb->picture_contrast / 100.0f, 100.0f / (float)gamma, *cb->picture_saturation / 100.0f,
                             0, 0, 0};
  gpu_push_fragment_uniform(cmd, 0, uniforms, sizeof uniforms);
  gpu_draw(cmd, 3, 1, 0, 0);
  gpu_end_render_pass(cmd);
}

void gfx_window_layout(const GfxWindowLayoutIn &in, GfxWindowLayout *out) {
  float W = in.target_width, H = in.target_height, gw = in.game_width, gh = in.game_height;
  // For a 640x480 game in a 1920x1080 window sx is 3 and sy 2.25, so the fitted picture is
  // 1440x1080 at 240,0. Zoomed by fit 2 it is 1920x1440 at 0,-180, cut at the top and bottom.
  float sx = W / gw, sy = H / gh, fit = fminf(sx, sy);
  float s = in.fit == 2 && in.zoom_allowed ? fmaxf(sx, sy) : fit;
  // The overlay keeps the fitted rectangle whatever the picture does, so it is not cropped or
  // stretched.
  float ow = floorf(fit * gw), oh = floorf(fit * gh);
  out->overlay[0] = floorf((W - ow) * 0.5f), out->overlay[1] = floorf((H - oh) * 0.5f);
  out->overlay[2] = ow, out->overlay[3] = oh;
  out->has_extra = false;
  out->movie_scale[0] = out->movie_scale[1] = 1;
  if (in.movie && in.movie_fit != 0) {
    const float *m = in.movie_rect;
    float mw = m[2] - m[0], mh = m[3] - m[1], msx = W / mw, msy = H / mh;
    // movie_fit 2 stretches the movie to the window and 3 fills the window and crops; other
    // non-zero values show it whole.
    float hs = fminf(msx, msy), vs = hs;
    if (in.movie_fit == 2) hs = msx, vs = msy;
    if (in.movie_fit == 3) hs = vs = fmaxf(msx, msy);
    out->movie_scale[0] = hs, out->movie_scale[1] = vs;
    // Places the whole back buffer so that the movie's part of it is centred. A movie at 0,60 to
    // 640,420 in a 1920x1080 window has scale 3, so the picture is 1920x1440 at 0,-180 and the
    // bands above and below fall outside.
    out->picture[0] = floorf((W - hs * mw) * 0.5f - m[0] * hs);
    out->picture[1] = floorf((H - vs * mh) * 0.5f - m[1] * vs);
    out->picture[2] = floorf(in.bb_width * hs), out->picture[3] = floorf(in.bb_height * vs);
    if (in.extra) {
      const float *e = in.extra_rect;
      float ew = e[2] - e[0], eh = e[3] - e[1];
      // The lines are never scaled more than the movie, nor wider than the window.
      float es = fminf(fminf(hs, vs), W / ew);
      float x2 = floorf((W - es * ew) * 0.5f);
      // The lines end 3% of the window height above the movie's lower edge, or above the window's
      // when the movie is cropped. In the example above, lines at 100,430 to 540,470 have scale 3
      // and start at 300,927.
      float y2 = floorf(fminf(H, (vs * mh + H) * 0.5f) - H * 0.03f - es * eh);
      // Again the whole back buffer is placed, here at 0,-363 in the example, so that the lines
      // land on x2,y2; the scissor cuts away the rest.
      out->extra[0] = x2 - floorf(e[0] * es), out->extra[1] = y2 - floorf(e[1] * es);
      out->extra[2] = floorf(in.bb_width * es), out->extra[3] = floorf(in.bb_height * es);
      out->extra_scissor[0] = (int32_t)x2, out->extra_scissor[1] = (int32_t)fmaxf(y2, 0);
      out->extra_scissor[2] = (int32_t)ceilf(es * ew), out->extra_scissor[3] = (int32_t)ceilf(es * eh);
      out->has_extra = out->extra_scissor[2] > 0 && out->extra_scissor[3] > 0;
    }
    // With a movie placed, the fit setting has no effect on the picture.
    return;
  }
  if (in.fit == 1) {
    out->picture[0] = out->picture[1] = 0;
    out->picture[2] = W, out->picture[3] = H;
    return;
  }
  float pw = floorf(s * gw), ph = floorf(s * gh);
  out->picture[0] = floorf((W - pw) * 0.5f), out->picture[1] = floorf((H - ph) * 0.5f);
  out->picture[2] = pw, out->picture[3] = ph;
}

// The target of the window pass and its size: an early swapchain texture, the test's texture,
// frame generation's window-size texture or a swapchain texture acquired now; null for none.
static GpuTexture *window_target(GpuCommandBuffer *cmd, uint32_t *w, uint32_t *h) {
  GfxRenderer &r = gfx_r;
  // Comes first because this texture was acquired on cmd and has to be drawn and presented with
  // it.
  if (r.early_target) {
    *w = r.early_width, *h = r.early_height;
    return r.early_target;
  }
  if (r.test_target) {
    *w = r.test_target_width, *h = r.test_target_height;
    return r.test_target;
  }
  // gfx_window_texture may leave the sizes unset, so they start at 0 and the window pass stops on
  // them.
  if (r.lsfg_feed) {
    int32_t tw = 0, th = 0;
    GpuTexture *t = gfx_window_texture(&tw, &th);
    *w = (uint32_t)tw, *h = (uint32_t)th;
    return t;
  }
  GpuTexture *t = nullptr;
  uint64_t t0 = host_clock_ns();
  if (!gpu_acquire_swapchain_texture(cmd, &t, w, h)) t = nullptr;
  gfx_add_window_wait(host_clock_ns() - t0);
  return t;
}

static void log_movie(const GfxWindowLayout &layout, float W, float H) {
  GfxRenderer &r = gfx_r;
  const float *m = r.movie_picture;
  // Logged again only when the window or the movie's rectangle changes. The closing 1 makes the
  // state differ from an all-zero movie_logged.
  const float state[7] = {W, H, m[0], m[1], m[2], m[3], 1};
  if (memcmp(state, r.movie_logged, sizeof state) == 0) return;
  memcpy(r.movie_logged, state, sizeof state);
  float mw = m[2] - m[0], mh = m[3] - m[1];
  SDL_Log("gfx: a movie: its %gx%g picture at %g,%g alone, %gx%g in the %ux%u window", mw, mh, m[0], m[1],
          floorf(layout.movie_scale[0] * mw), floorf(layout.movie_scale[1] * mh), (unsigned)W, (unsigned)H);
}

void gfx_window_pass(GpuCommandBuffer *cmd) {
  GfxRenderer &r = gfx_r;
  if ((!r.has_window && !r.test_target) || !r.window_opaque || !r.picture) return;
  const GfxCallbacks *cb = gfx_callbacks();
  bool redrawn = false;
  int32_t pitch = 0;
  const uint8_t *surface = cb->overlay_draw ? (const uint8_t *)cb->overlay_draw(&redrawn, &pitch) : nullptr;
  // Uploaded before the render pass begins. When the overlay was not redrawn, the texture still
  // holds the last upload and is drawn from that.
  if (surface && redrawn && r.overlay) upload_rows(cmd, r.overlay, surface, OVERLAY_WIDTH, OVERLAY_HEIGHT, (uint32_t)pitch);

  uint32_t tw = 0, th = 0;
  GpuTexture *target = window_target(cmd, &tw, &th);
  r.early_target = nullptr;
  if (!target || tw == 0 || th == 0) return;

  float aspect = cb->view_aspect ? cb->view_aspect() : 0.0f;
  GfxWindowLayoutIn in;
  in.target_width = (float)tw, in.target_height = (float)th;
  // The view's aspect changes only the shape on screen, not the texture: with 480 lines, 16:9
  // gives a game width of about 853.
  in.game_width = aspect > 0 ? (float)r.bb_height * aspect : (float)r.bb_width;
  in.game_height = (float)r.bb_height;
  in.bb_width = (float)r.bb_width, in.bb_height = (float)r.bb_height;
  in.fit = *cb->fit, in.movie_fit = *cb->movie_fit;
  in.zoom_allowed = program_current() == 0;
  in.movie = r.movie_active;
  in.movie_rect = r.movie_picture;
  // Without the maximum pipeline the layout is told there are no extra lines.
  in.extra = r.extra_valid && r.window_max;
  in.extra_rect = r.extra_rect;
  GfxWindowLayout layout;
  gfx_window_layout(in, &layout);
  if (cb->overlay_set_picture_rect)
    cb->overlay_set_picture_rect((int32_t)layout.overlay[0], (int32_t)layout.overlay[1], (int32_t)layout.overlay[2],
                                 (int32_t)layout.overlay[3]);
  if (r.movie_active && *cb->movie_fit != 0) log_movie(layout, in.target_width, in.target_height);
  SDL_AtomicLock(&r.picture_lock);  // read by gfx_window_to_game on other threads
  memcpy(r.picture_rect, layout.picture, sizeof r.picture_rect);
  r.game_size[0] = (float)r.bb_width, r.game_size[1] = (float)r.bb_height;
  SDL_AtomicUnlock(&r.picture_lock);

  GpuColorTargetInfo c;
  c.texture = target;
  // The picture may leave bars uncovered, so the target is cleared rather than loaded.
  c.load = GPU_CLEAR;
  c.clear[3] = 1;
  c.store = GPU_STORE;
  if (!gpu_begin_render_pass(cmd, &c, nullptr)) return;
  const float params[4] = {*cb->soft_filter ? 1.0f : 0.0f, 1.0f / (float)r.bb_height,
                           *cb->fxaa && *cb->msaa == 1 ? 1.0f : 0.0f, 0};
  gpu_set_viewport(cmd, {layout.picture[0], layout.picture[1], layout.picture[2], layout.picture[3], 0, 1});
  gpu_bind_graphics_pipeline(cmd, r.window_opaque);
  const GpuSamplerBinding picture = {r.picture, r.linear};
  gpu_bind_fragment_samplers(cmd, 0, &picture, 1);
  gpu_push_fragment_uniform(cmd, 0, params, sizeof params);
  gpu_draw(cmd, 3, 1, 0, 0);
  // Draws the same picture again with the sampler and parameters still bound. The maximum blend
  // lets bright lines show while their dark surroundings leave the movie visible.
  if (layout.has_extra) {
    gpu_set_viewport(cmd, {layout.extra[0], layout.extra[1], layout.extra[2], layout.extra[3], 0, 1});
    const int32_t *s = layout.extra_scissor;
    gpu_set_scissor(cmd, {s[0], s[1], s[2], s[3]});
    gpu_bind_graphics_pipeline(cmd, r.window_max);
    gpu_draw(cmd, 3, 1, 0, 0);
    // Back to the full target, or the overlay would be cut to the lines' rectangle.
    gpu_set_scissor(cmd, {0, 0, (int32_t)tw, (int32_t)th});
  }
  if (surface && r.overlay && r.window_blend) {
    const float *o = layout.overlay;
    gpu_set_viewport(cmd, {o[0], o[1], o[2], o[3], 0, 1});
    gpu_bind_graphics_pipeline(cmd, r.window_blend);
    const GpuSamplerBinding overlay = {r.overlay, r.linear};
    gpu_bind_fragment_samplers(cmd, 0, &overlay, 1);
    // Zero parameters switch off the soft filter and the fxaa of the picture draw for the overlay.
    const float none[4] = {0, 0, 0, 0};
    gpu_push_fragment_uniform(cmd, 0, none, sizeof none);
    gpu_draw(cmd, 3, 1, 0, 0);
  }
  gpu_end_render_pass(cmd);
  // Tells gfx_present_frame to feed this texture to frame generation and present it from there; a
  // swapchain target is presented by the submission of cmd itself.
  r.lsfg_rendered = target == r.window_texture && r.window_texture;
}

// ---- test seams ----
void gfx_renderer_use_device_for_test(GpuDevice *device) {
  gfx_r.device = device;
  gfx_r.own_device = false;
  // A test draws each frame whole: one slow pipeline on a loaded machine must not turn on
  // background or wait mode, which leave draws out. A test of those modes sets them itself.
  gfx_switches.sync_pipelines_set = gfx_switches.fs_wait_set = true;
}

// Call it before gfx_make_present_pass, which builds the window pipelines for this format. A null
// texture removes the target but leaves window_format as it was.
void gfx_set_window_target_for_test(GpuTexture *texture, GpuTextureFormat format) {
  gfx_r.test_target = texture;
  gfx_r.test_target_width = texture ? gpu_texture_width(texture) : 0;
  gfx_r.test_target_height = texture ? gpu_texture_height(texture) : 0;
  if (texture) gfx_r.window_format = format;
}
