// The renderer's own state on the main thread: the device and window, the frame targets, the
// presentation resources and the per-presentation values the passes share, with the operations
// of graphics start, the targets and the two full-screen passes.
#pragma once
#include <cstdint>

#include "gpu/gpu.h"

struct FrameCommand;
struct FrameRecord;
struct SDL_Window;

struct GfxRenderer {
  GpuDevice *device;
  bool own_device;  // destroyed with the renderer's state (false: a test's)
  SDL_Window *window;
  bool has_window;  // the window exists and is claimed by the device
  bool depth_clamp, anisotropy;  // device capabilities (both true until a device lacks them)
  // ---- the frame ----
  int32_t bb_width, bb_height;  // the back buffer as requested
  GpuTextureFormat depth_format;
  float scale;
  int32_t samples;
  bool low_shadows;
  GpuTexture *main_colour, *main_depth, *main_msaa;
  GpuTexture *picture;
  GpuGraphicsPipeline *msaa_seed;
  GpuTexture *white;
  // the built-in shaders of the game's draws (null: not available on this device)
  GpuShader *cpu_vertex_vs, *ff_fs, *ps_fs, *vp_vs, *prepass_vs, *ff_vs;
  int32_t vsync_applied;
  // the settings whose rebuild failed, kept so the rebuild is not tried again every frame
  bool scale_failed;
  int32_t failed_render_scale, failed_msaa;
  uint8_t failed_shadows;
  // ---- presentation resources ----
  GpuTexture *overlay;
  GpuTexture *lut;
  GpuSampler *nearest, *linear;
  GpuShader *present_vs, *window_fs;
  GpuGraphicsPipeline *picture_pipe;
  GpuGraphicsPipeline *window_opaque, *window_blend, *window_max;
  GpuTextureFormat window_format;  // of the window pipelines
  uint8_t gamma[256][4];           // the picture gamma table
  bool lut_dirty;
  // ---- the presentation under way ----
  bool movie_active;
  float movie_picture[4];  // x0, y0, x1, y1 in back-buffer pixels
  float extra_rect[4];
  bool extra_valid;
  GpuTexture *early_target;  // a swapchain texture acquired before the replay
  uint32_t early_width, early_height;
  bool lsfg_feed, lsfg_rendered;
  uint32_t generated_count;
  GpuTexture *window_texture;  // frame generation's window-size target
  int32_t window_texture_width, window_texture_height;
  float picture_rect[4];  // x, y, width, height in target pixels, of the last window pass
  float game_size[2];
  int picture_lock;       // an SDL spinlock over the two above
  float movie_logged[7];  // target width, height, movie rectangle of the last movie log line
  // ---- test seams ----
  GpuTexture *test_target;  // the window pass draws here instead of the swapchain
  uint32_t test_target_width, test_target_height;
};
extern GfxRenderer gfx_r;

// The switches graphics start reads from the environment, for the parts that use them.
struct GfxSwitches {
  bool bc_textures;           // BC1-BC3 stay compressed on the GPU
  bool msaa_resolve_only;     // KVR_MSAA_RESOLVE_ONLY
  bool background_pipelines;  // KVR_SYNC_PIPELINES begins with "0": background mode from the start
  bool sync_pipelines_set;    // KVR_SYNC_PIPELINES set at all: no switch to background mode
  bool fs_wait, fs_wait_set;  // KVR_FS_WAIT; set and not empty: no switch to wait mode
  bool tex_always, tex_level0;  // KVR_TEX_ALWAYS, KVR_TEX_LEVEL0
  bool interp_tint;  // KVR_INTERP_TINT: blended frames show unpaired 3D draws in magenta
};
extern GfxSwitches gfx_switches;

// ---- device, targets, scale and vsync ----
GpuDevice *gfx_create_device(void);  // null, with a log line per failed attempt
// The depth format and reversal from the depth_reversed setting and the formats the device has.
void gfx_choose_depth(void);
// Makes one render target's textures at the current sample count (one sample for depth-only);
// false, with all three null, when any cannot be made.
bool gfx_make_target_set(int32_t width, int32_t height, GpuTexture **colour, GpuTexture **depth,
                         GpuTexture **msaa, bool depth_only);
bool gfx_make_main_target(int32_t width, int32_t height, GpuTexture **colour, GpuTexture **depth,
                          GpuTexture **msaa);
GpuTexture *gfx_make_picture_texture(void);  // at the scaled back-buffer size; null on failure
void gfx_make_msaa_seed(void);
void gfx_apply_render_scale(void);  // before each presented frame
void gfx_apply_vsync(void);         // before each presented frame
void gfx_log_rendering_at(void);    // "gfx: rendering at ..." with the current scale and samples
bool gfx_benchmark_mode(void);      // KVR_BENCHMARK is set
// Render scale and sample count from the settings: scale = render_scale clamped to 2..16, halved;
// samples the largest of 1, 2, 4, 8 not above msaa whose entry of supported (1, 2, 4, 8) is true.
void gfx_samples_for(int32_t render_scale, int32_t msaa, const bool supported[4], float *scale, int32_t *samples);
// Sets scale, samples and the shadows flag from the live settings and the device's support of
// the sample counts for 8-bit RGBA and the depth format.
void gfx_choose_samples(void);
int32_t gfx_scaled(int32_t side);  // a back-buffer side times the scale, to the nearest integer
// Clears a new target to opaque black in a command buffer of its own (resolving a multisample one).
void gfx_clear_new_target(GpuTexture *colour, GpuTexture *msaa);

// ---- presentation resources and the two passes ----
GpuShader *gfx_make_shader(const void *spirv, size_t bytes, GpuShaderStage stage, uint32_t samplers,
                           uint32_t uniform_buffers, uint32_t storage_buffers);
GpuShader *gfx_make_shader_basic(const void *spirv, size_t bytes, GpuShaderStage stage, uint32_t samplers,
                                 uint32_t uniform_buffers);
bool gfx_make_present_pass(void);  // false without the picture or LUT texture, nearest sampler or picture pipeline
void gfx_picture_pass(GpuCommandBuffer *cmd);
void gfx_window_pass(GpuCommandBuffer *cmd);

// Where the window pass puts the picture, the lines outside a movie and the overlay.
struct GfxWindowLayout {
  float picture[4];   // viewport x, y, width, height
  float overlay[4];   // the bars rectangle
  bool has_extra;     // a second viewport and scissor for the lines outside a movie
  float extra[4];
  int32_t extra_scissor[4];
  float movie_scale[2];  // hs, vs (1, 1 without a movie placement)
};
struct GfxWindowLayoutIn {
  float target_width, target_height;
  float game_width, game_height;  // gw (the view aspect applied) and gh
  float bb_width, bb_height;
  int32_t fit, movie_fit;  // settings
  bool zoom_allowed;       // guest program 0
  bool movie;
  const float *movie_rect;  // x0, y0, x1, y1
  bool extra;
  const float *extra_rect;
};
void gfx_window_layout(const GfxWindowLayoutIn &in, GfxWindowLayout *out);

// ---- presentation ----
struct GfxPresentTimes {  // sums in ns since the main loop's last report
  uint64_t recording_ns, window_wait_ns, submit_ns;
  uint64_t gpu_time_ns;
  uint32_t gpu_frames;
  uint32_t lsfg_added;  // frames added by frame generation
};
extern GfxPresentTimes gfx_present_times;
extern float gfx_blend_t;           // of the frame being presented (1: the frame as recorded)
extern FrameRecord *gfx_partner;    // the frame before it for an in-between frame, or null
extern double gfx_frame_interval_ns;  // the main loop's running average between due times
// With a negative phase an in-between frame between partner and frame at the time's blend factor.
void gfx_present_frame(FrameRecord *frame, FrameRecord *partner, float phase);
// True when the frame shows a movie picture of at least 16 x 16: its rectangle clamped to the
// back buffer, and the union of the other 2D draws outside it in extra (extra_valid).
bool gfx_movie_rects(const FrameRecord *frame, float movie[4], float extra[4], bool *extra_valid);
// A draw's bounding rectangle x0, y0, x1, y1 in back-buffer pixels: CPU vertices through x / w and
// y / w, a fixed-function draw from the first two floats of each vertex in the stream data. False,
// without a rectangle, for a vertex with w = 0 or past the end of the data.
bool gfx_draw_screen_rect(const FrameRecord *frame, const FrameCommand &draw, float rect[4]);
// (now - frame_due) / d clamped to 0..1; d the gap to the partner when 8..70 ms, else the average.
float gfx_blend_factor(uint64_t now, uint64_t frame_due, const FrameRecord *partner, double average_ns);
void gfx_fence_ring_add(GpuFence *fence, uint64_t t);  // finished fences into the GPU time; keeps fence
void gfx_fence_ring_release(void);                     // releases the fences kept
uint32_t gfx_present_generated(uint32_t count);  // the presentations that got a swapchain texture
void gfx_pump_mouse_motion(void);                // only mouse motion off the queue, to the input layer
GpuTexture *gfx_window_texture(int32_t *width, int32_t *height);  // remade at a new window size; null
void gfx_add_window_wait(uint64_t ns);  // into the window-wait and GPU-wait sums
void gfx_reset_gamma_table(void);       // the identity, to be uploaded

// ---- the main loop ----
// This pass's 30 fps mode and blending: off in guest program 1, with frame generation running or
// with KVR_BENCHMARK, whatever the settings say; no blending at 30 fps.
void gfx_loop_modes(bool *half_rate, bool *blend_enabled);
void gfx_note_window_owner(void);  // the calling thread handles the window's events
void gfx_check_window_open(void);  // pumps the events; a closed window ends the process
// Runs the loop's once-a-second report for a window of these counts; whether blending is allowed after.
bool gfx_loop_report_for_test(uint64_t window_start, uint64_t now, uint32_t taken, uint32_t presentations,
                              bool blend_enabled);
// Forget the start request, the loop's frames and statistics, the event pump's and the pause's state.
void gfx_main_loop_reset_for_test(void);
void gfx_events_reset_for_test(void);

// ---- test seams ----
// Fence queries and releases of the fence ring (null: the GPU layer's); empties the ring.
void gfx_set_fence_ops_for_test(bool (*query)(GpuFence *fence), void (*release)(GpuFence *fence));
// The renderer works on this device (made by the test) until gfx_renderer_release_for_test.
void gfx_renderer_use_device_for_test(GpuDevice *device);
// Releases everything the renderer made on its device; its own device too. Leaves the state as
// before graphics start.
void gfx_renderer_release_for_test(void);
// The window pass draws into this texture of this format instead of a swapchain texture (set
// before the present pass is made); null: the swapchain again.
void gfx_set_window_target_for_test(GpuTexture *texture, GpuTextureFormat format);
// Frame targets with a side above this many pixels cannot be made (0: no limit).
void gfx_fail_targets_above_for_test(int32_t side);
// Devices the renderer makes get the validation layer (messages counted by the GPU layer).
void gfx_set_debug_devices_for_test(bool debug);
