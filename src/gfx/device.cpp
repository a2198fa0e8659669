// The GPU device the renderer makes for itself, the frame's main target at the render scale, the
// picture texture and the multisample seed pipeline, and the changes of render scale, samples,
// shadows and vsync that the settings make while the game runs.
#include <SDL2/SDL.h>

#include <cmath>

#include "framegen/lsfg_bridge.h"
#include "gfx/bloom.h"
#include "gfx/frame_record.h"
#include "gfx/frame_run.h"
#include "gfx/gfx.h"
#include "gfx/gfx_callbacks.h"
#include "gfx/gfx_internal.h"
#include "gfx/gpuprof.h"
#include "gfx/pipeline_queue.h"
#include "gfx/pipelines.h"
#include "gfx/render_targets.h"
#include "gfx/renderer.h"
#include "gfx/stand_ins.h"
#include "gfx/vsh_spec/vsh_spec.h"

// Holds the renderer's single state record and builds the device-side objects that depend on its
// scale, sample count and depth format. Settings are first turned into those fields, limited by
// what the device supports, and the target, picture and seed makers then read them instead of the
// settings. A later change of settings is found by comparing the wanted values with the fields,
// and leads to an ordered teardown and rebuild of pipelines and textures. Vsync follows the same
// pattern with its own remembered setting. The test release at the end takes everything down and
// restores the starting state.
static GfxRenderer initial_state(void) {
  GfxRenderer r{};
  r.depth_clamp = r.anisotropy = true;
  r.scale = 1.0f;
  r.samples = 1;
  r.depth_format = GPU_FORMAT_D24S8;
  // Differs from the settings 0 to 2, so the first gfx_apply_vsync call with one of them goes on
  // to set a mode.
  r.vsync_applied = -1;
  r.window_format = GPU_FORMAT_BGRA8;
  return r;
}
GfxRenderer gfx_r = initial_state();

static bool debug_devices;
static int32_t target_side_limit;  // test seam: 0 none

void gfx_set_debug_devices_for_test(bool debug) {
  debug_devices = debug;
  lsfg_set_debug_devices_for_test(debug);  // the device made for frame generation as well
}
void gfx_fail_targets_above_for_test(int32_t side) { target_side_limit = side; }

// ---- the device ----
GpuDevice *gfx_create_device(void) {
  const char *basic = SDL_getenv("KVR_GPU_BASIC");
  bool basic_only = basic && basic[0] == '1';
  // Attempt 0 asks for both optional features and attempt 1 for neither. A KVR_GPU_BASIC value
  // beginning with 1 goes straight to attempt 1.
  for (int attempt = basic_only ? 1 : 0; attempt < 2; attempt++) {
    GpuDeviceDesc desc;
    desc.debug = debug_devices;
    desc.want_depth_clamp = desc.want_anisotropy = attempt == 0;
    GpuDevice *device = gpu_create_device(desc);
    if (device) {
      if (attempt == 1) {
        // Both flags start out true and are lowered only here, once a device without the features
        // really exists.
        gfx_r.depth_clamp = gfx_r.anisotropy = false;
        SDL_Log("gfx: this GPU lacks depth clamping or anisotropic filtering: the device is made without both");
      }
      return device;
    }
    SDL_Log("gfx: no GPU device%s (%s)", attempt ? " without depth clamping and anisotropy either" : "", gpu_error());
  }
  return nullptr;
}

// ---- scale and samples ----
void gfx_samples_for(int32_t render_scale, int32_t msaa, const bool supported[4], float *scale, int32_t *samples) {
  // e is the power of two of the sample count. A setting of 6 gives e = 2; if 4 samples are
  // unsupported but 2 are, the loop stops at e = 1 and the result is 2 samples.
  int e = msaa >= 8 ? 3 : msaa >= 4 ? 2 : msaa >= 2 ? 1 : 0;
  while (e > 0 && !supported[e]) e--;
  *samples = 1 << e;
  // The setting counts half steps and is held to 2 through 16, so the scale runs from 1x to 8x: 3
  // gives 1.5x, and 0 gives 1x.
  int32_t steps = render_scale < 2 ? 2 : render_scale > 16 ? 16 : render_scale;
  *scale = steps * 0.5f;
}

// The scale and sample count the settings ask for, as far as the device has them.
static void wanted_samples(float *scale, int32_t *samples) {
  const GfxCallbacks *cb = gfx_callbacks();
  bool supported[4] = {true, false, false, false};
  // A count is usable only if both the colour and the depth format support it, since the two are
  // attached to the same pass. Without a device just the single sample remains.
  for (int e = 1; e < 4 && gfx_r.device; e++)
    supported[e] = gpu_supports_sample_count(gfx_r.device, GPU_FORMAT_RGBA8, 1u << e) &&
                   gpu_supports_sample_count(gfx_r.device, gfx_r.depth_format, 1u << e);
  gfx_samples_for(*cb->render_scale, *cb->msaa, supported, scale, samples);
}

// Only stores the values and builds nothing: textures and pipelines that exist already keep the
// scale and count they were made with.
void gfx_choose_samples(void) {
  wanted_samples(&gfx_r.scale, &gfx_r.samples);
  gfx_r.low_shadows = *gfx_callbacks()->shadows != 0;
}

// Rounds to the nearest pixel with halves away from zero: 333 at 1.5x is 499.5 and becomes 500.
int32_t gfx_scaled(int32_t side) { return (int32_t)lroundf((float)side * gfx_r.scale); }

// ---- targets ----
static GpuTexture *make_texture(GpuTextureFormat format, uint32_t usage, int32_t width, int32_t height,
                                int32_t samples) {
  // An empty side gives null without asking the device, which gfx_make_target_set then handles
  // like a failed creation.
  if (width < 1 || height < 1) return nullptr;
  if (target_side_limit && (width > target_side_limit || height > target_side_limit)) return nullptr;
  GpuTextureDesc d;
  d.format = format;
  d.usage = usage;
  d.width = (uint32_t)width;
  d.height = (uint32_t)height;
  d.samples = (uint32_t)samples;
  return gpu_create_texture(gfx_r.device, d);
}

// All or nothing: on false the three pointers are null and nothing is left allocated. On true a
// null *msaa means the target is single-sampled. The colour texture has one sample in either case,
// because it is the one that gets sampled and the multisampled texture resolves into it.
bool gfx_make_target_set(int32_t width, int32_t height, GpuTexture **colour, GpuTexture **depth, GpuTexture **msaa,
                         bool depth_only) {
  // A depth-only target stays at one sample because its depth texture is also created for
  // sampling.
  int32_t samples = depth_only ? 1 : gfx_r.samples;
  *colour = make_texture(GPU_FORMAT_RGBA8, GPU_TEXTURE_SAMPLER | GPU_TEXTURE_COLOR_TARGET, width, height, 1);
  *msaa = samples > 1 ? make_texture(GPU_FORMAT_RGBA8, GPU_TEXTURE_COLOR_TARGET, width, height, samples) : nullptr;
  uint32_t depth_usage = GPU_TEXTURE_DEPTH_STENCIL_TARGET | (depth_only ? (uint32_t)GPU_TEXTURE_SAMPLER : 0u);
  *depth = make_texture(gfx_r.depth_format, depth_usage, width, height, samples);
  if (*colour && *depth && (samples == 1 || *msaa)) return true;
  gpu_release_texture(gfx_r.device, *colour);
  gpu_release_texture(gfx_r.device, *depth);
  gpu_release_texture(gfx_r.device, *msaa);
  *colour = *depth = *msaa = nullptr;
  return false;
}

bool gfx_make_main_target(int32_t width, int32_t height, GpuTexture **colour, GpuTexture **depth, GpuTexture **msaa) {
  return gfx_make_target_set(width, height, colour, depth, msaa, false);
}

GpuTexture *gfx_make_picture_texture(void) {
  return make_texture(GPU_FORMAT_RGBA8, GPU_TEXTURE_SAMPLER | GPU_TEXTURE_COLOR_TARGET, gfx_scaled(gfx_r.bb_width),
                      gfx_scaled(gfx_r.bb_height), 1);
}

// Gives a new texture defined contents before anything loads or samples it. The pass draws
// nothing; its load and store operations do the work. With multisampling the clear goes to the
// multisampled texture and the resolve fills the colour texture, so both start alike.
void gfx_clear_new_target(GpuTexture *colour, GpuTexture *msaa) {
  if (!colour) return;
  GpuCommandBuffer *cmd = gpu_acquire_command_buffer(gfx_r.device);
  if (!cmd) return;
  GpuColorTargetInfo c;
  c.texture = msaa ? msaa : colour;
  c.load = GPU_CLEAR;
  c.clear[3] = 1;
  c.store = msaa ? GPU_RESOLVE_AND_STORE : GPU_STORE;
  c.resolve = msaa ? colour : nullptr;
  if (gpu_begin_render_pass(cmd, &c, nullptr)) gpu_end_render_pass(cmd);
  gpu_submit(cmd);
}

// The pipeline is tied to the sample count and depth format, so it must be remade after either
// changes. It stays null at one sample or while its shaders are missing.
void gfx_make_msaa_seed(void) {
  gpu_release_graphics_pipeline(gfx_r.device, gfx_r.msaa_seed);
  gfx_r.msaa_seed = nullptr;
  if (gfx_r.samples == 1 || !gfx_r.present_vs || !gfx_r.window_fs) return;
  GpuGraphicsPipelineDesc d;
  d.vertex = gfx_r.present_vs;
  d.fragment = gfx_r.window_fs;
  d.color.format = GPU_FORMAT_RGBA8;
  d.has_depth_target = true;
  d.depth_format = gfx_r.depth_format;
  d.samples = (uint32_t)gfx_r.samples;
  gfx_r.msaa_seed = gpu_create_graphics_pipeline(gfx_r.device, d);
  if (!gfx_r.msaa_seed) SDL_Log("gfx: cannot create the multisample seed pass (%s)", gpu_error());
}

// The caller must have waited for the GPU to go idle. Clearing the pointers keeps a failed rebuild
// from leaving references to released textures.
static void release_frame_textures(void) {
  GpuDevice *d = gfx_r.device;
  gpu_release_texture(d, gfx_r.main_colour);
  gpu_release_texture(d, gfx_r.main_depth);
  gpu_release_texture(d, gfx_r.main_msaa);
  gpu_release_texture(d, gfx_r.picture);
  gfx_r.main_colour = gfx_r.main_depth = gfx_r.main_msaa = gfx_r.picture = nullptr;
}

void gfx_log_rendering_at(void) {
  SDL_Log("gfx: rendering at %gx (%dx%d), %d sample%s", gfx_r.scale, gfx_scaled(gfx_r.bb_width),
          gfx_scaled(gfx_r.bb_height), gfx_r.samples, gfx_r.samples == 1 ? "" : "s");
}

void gfx_apply_render_scale(void) {
  if (!gfx_r.device) return;
  const GfxCallbacks *cb = gfx_callbacks();
  // A rebuild that failed is not tried again until one of the settings behind it changes.
  if (gfx_r.scale_failed && *cb->render_scale == gfx_r.failed_render_scale && *cb->msaa == gfx_r.failed_msaa &&
      *cb->shadows == gfx_r.failed_shadows)
    return;
  gfx_r.scale_failed = false;
  float scale;
  int32_t samples;
  wanted_samples(&scale, &samples);
  bool shadows = *cb->shadows != 0;
  // Compares results, not raw settings: going from msaa 4 to 6 still means 4 samples and costs no
  // rebuild.
  if (scale == gfx_r.scale && samples == gfx_r.samples && shadows == gfx_r.low_shadows) return;

  // The background builders read the sample count: none may be making a pipeline while it changes.
  gfx_pipeline_queue_drain();
  // Stored before the rebuild, because gfx_scaled and the target and seed makers read these
  // fields.
  gfx_r.scale = scale, gfx_r.samples = samples, gfx_r.low_shadows = shadows;
  // Commands already submitted may still use the old pipelines and textures, so the GPU must
  // finish before they are released.
  gpu_wait_idle(gfx_r.device);
  gfx_pipelines_drop_all();
  release_frame_textures();
  if (!gfx_make_main_target(gfx_scaled(gfx_r.bb_width), gfx_scaled(gfx_r.bb_height), &gfx_r.main_colour,
                            &gfx_r.main_depth, &gfx_r.main_msaa)) {
    SDL_Log("gfx: cannot render at %gx with %d samples (%s); back to 1x, no anti-aliasing", gfx_r.scale,
            gfx_r.samples, gpu_error());
    // After the fallback the fields say 1x and one sample while the settings still ask for more,
    // so the comparison above would start a rebuild on every call. These copies of the settings
    // prevent that.
    gfx_r.scale_failed = true;
    gfx_r.failed_render_scale = *cb->render_scale;
    gfx_r.failed_msaa = *cb->msaa;
    gfx_r.failed_shadows = *cb->shadows;
    gfx_r.scale = 1;
    gfx_r.samples = 1;
    gfx_make_main_target(gfx_r.bb_width, gfx_r.bb_height, &gfx_r.main_colour, &gfx_r.main_depth, &gfx_r.main_msaa);
  }
  gfx_clear_new_target(gfx_r.main_colour, gfx_r.main_msaa);
  gfx_render_targets_remake();
  // Made only now that the scale is final, since its size comes from gfx_scaled and a fallback may
  // have lowered the scale to 1.
  gfx_r.picture = gfx_make_picture_texture();
  gfx_clear_new_target(gfx_r.picture, nullptr);
  gfx_make_msaa_seed();
  gfx_load_pipelines_bin();
  gfx_log_rendering_at();
}

// ---- vsync ----
static const char *const present_mode_names[] = {"on", "fast (mailbox)", "off (immediate)"};

// Any non-empty value counts, even "0".
bool gfx_benchmark_mode(void) {
  const char *text = SDL_getenv("KVR_BENCHMARK");
  return text && *text;
}

void gfx_apply_vsync(void) {
  int32_t setting = *gfx_callbacks()->vsync;
  // Leaving here does not record the setting, so a change made during frame generation takes
  // effect on the first call after it ends.
  if (setting == gfx_r.vsync_applied || !gfx_r.has_window || gfx_lsfg_active() || gfx_benchmark_mode()) return;
  // Recorded before trying, so a mode that cannot be set is not tried again until the setting
  // changes.
  gfx_r.vsync_applied = setting;
  int mode = setting < 0 ? 0 : setting > 2 ? 2 : setting;
  // Steps down towards plain vsync: setting 2 without immediate support tries mailbox, then vsync,
  // which is tried without asking for support.
  for (; mode >= 0; mode--) {
    GpuPresentMode m = (GpuPresentMode)mode;
    if (m != GPU_PRESENT_VSYNC && !gpu_supports_present_mode(gfx_r.device, m)) continue;
    if (gpu_set_present_mode(gfx_r.device, m)) {
      SDL_Log("gfx: vsync %s", present_mode_names[mode]);
      return;
    }
  }
  SDL_Log("gfx: vsync stays as it was (%s)", gpu_error());
}

// ---- test seam ----
void gfx_renderer_release_for_test(void) {
  GfxRenderer &r = gfx_r;
  GpuDevice *d = r.device;
  // The specialiser reads the settings record and writes to the data folder, both the test's.
  if (!vsh_spec_wait_quiet_for_test(30000)) SDL_Log("gfx: the shader specialiser is still busy after 30 s");
  if (d) {
    gfx_gpuprof_wait_caught_up_for_test();  // the profiler's fences belong to this device
    gpu_wait_idle(d);
    lsfg_stop();  // frame generation's objects live on this device
    gfx_fence_ring_release();
    release_frame_textures();
    gfx_pipelines_reset_for_test();
    gfx_release_builtin_shaders();
    gfx_run_release();
    gfx_bloom_release();
    for (uint32_t i = 0; i < GFX_FRAME_POOL; i++) gfx_release_record_buffers(&gfx_frame_pool()[i]);
    for (GpuTexture *t : {r.white, r.overlay, r.lut, r.window_texture}) gpu_release_texture(d, t);
    gpu_release_sampler(d, r.nearest);
    gpu_release_sampler(d, r.linear);
    gpu_release_shader(d, r.present_vs);
    gpu_release_shader(d, r.window_fs);
    for (GpuGraphicsPipeline *p : {r.picture_pipe, r.window_opaque, r.window_blend, r.window_max, r.msaa_seed})
      gpu_release_graphics_pipeline(d, p);
    gpu_wait_idle(d);
    if (r.has_window) gpu_release_window(d);
    // A device that was handed in from outside is left alive for its owner; only its contents made
    // here are released.
    if (r.own_device) gpu_destroy_device(d);
  }
  // Comes after gpu_release_window, as the presentation surface must not outlive the window it was
  // made for.
  if (r.window) SDL_DestroyWindow(r.window);
  r = initial_state();
  gfx_set_device_present(false);
}
