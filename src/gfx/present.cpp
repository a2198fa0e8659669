// Presentation of one frame record: the movie placement, the gamma table, the replay, the picture
// and window passes, the hand-over to frame generation, the submission with its fence and the
// timing sums the main loop reports.
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <cmath>
#include <cstring>

#include "framegen/lsfg_bridge.h"
#include "gfx/capture.h"
#include "gfx/frame_record.h"
#include "gfx/gfx.h"
#include "gfx/gfx_callbacks.h"
#include "gfx/gfx_internal.h"
#include "gfx/gpuprof.h"
#include "gfx/renderer.h"
#include "gfx/screenshot.h"
#include "gfx/stand_ins.h"
#include "host/clock.h"

// Each presentation replays a recorded frame on a command buffer, adds the picture and window
// passes to it and submits it with a fence. The movie rectangles are worked out from the record's
// draws before the replay, because the window pass lays the picture out by them. Submitted fences
// wait in a small ring that is polled at later submissions, which turns completions into GPU time.
// When the window pass has drawn into frame generation's texture, a second step shows the result
// on swapchain textures with command buffers of its own. The blend phase, the partner and the
// replayed record are globals set at the start of each presentation.
float gfx_blend_t = 1;
FrameRecord *gfx_partner;
// About 16.68 ms; gfx_blend_factor falls back on it when the gap to the partner is unusable.
double gfx_frame_interval_ns = 1e9 / 59.94;

void gfx_add_window_wait(uint64_t ns) {
  gfx_present_times.window_wait_ns += ns;
  gfx_stats.gpu_wait_ns.fetch_add(ns, std::memory_order_relaxed);
}

// ---- the fence ring ----
enum : uint32_t { FENCE_RING = 8 };
// Fences not yet seen signalled, oldest first, in entries 0 to ring_count - 1.
static struct {
  GpuFence *fence;
  uint64_t submitted_ns;
} ring[FENCE_RING];
static uint32_t ring_count;
// When a completion was last noticed, not when the GPU finished, as fences are only polled in
// gfx_fence_ring_add.
static uint64_t last_completion_ns;

static bool real_fence_query(GpuFence *fence) { return gpu_fence_query(gfx_r.device, fence); }
static void real_fence_release(GpuFence *fence) { gpu_fence_release(gfx_r.device, fence); }
static bool (*fence_query)(GpuFence *) = real_fence_query;
static void (*fence_release)(GpuFence *) = real_fence_release;

// A null argument restores the real function. The ring is emptied without a release call, so
// entries added under one pair are not passed to the other.
void gfx_set_fence_ops_for_test(bool (*query)(GpuFence *), void (*release)(GpuFence *)) {
  fence_query = query ? query : real_fence_query;
  fence_release = release ? release : real_fence_release;
  ring_count = 0;
  last_completion_ns = 0;
}

// Counts the frames finished by time t, then adds the new fence. Each frame is charged from its
// submission or the last completion, whichever is later, so overlapping frames are not counted
// twice: submitted at 100 and 110 and both found done at 130, they add 30 and 0. A null fence only
// polls.
void gfx_fence_ring_add(GpuFence *fence, uint64_t t) {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < ring_count; i++) {
    if (!fence_query(ring[i].fence)) {
      // Compacts in place; kept never passes i, so no unread entry is overwritten and the order by
      // age holds.
      ring[kept++] = ring[i];
      continue;
    }
    gfx_present_times.gpu_frames++;
    uint64_t start = ring[i].submitted_ns > last_completion_ns ? ring[i].submitted_ns : last_completion_ns;
    if (t > start) gfx_present_times.gpu_time_ns += t - start;
    last_completion_ns = t;
    fence_release(ring[i].fence);
  }
  ring_count = kept;
  if (!fence) return;
  // A full ring gives up its oldest fence, which is then missing from gpu_frames and gpu_time_ns.
  if (ring_count == FENCE_RING) {
    fence_release(ring[0].fence);
    memmove(&ring[0], &ring[1], sizeof ring[0] * (FENCE_RING - 1));
    ring_count--;
  }
  ring[ring_count++] = {fence, t};
}

void gfx_fence_ring_release(void) {
  for (uint32_t i = 0; i < ring_count; i++) fence_release(ring[i].fence);
  ring_count = 0;
}

// ---- movies ----
bool gfx_draw_screen_rect(const FrameRecord *frame, const FrameCommand &c, float b[4]) {
  float bw = (float)gfx_r.bb_width, bh = (float)gfx_r.bb_height;
  // The box starts inside out so that the first vertex sets all four sides. A draw without
  // vertices would leave it so; gfx_movie_rects turns those away beforehand.
  b[0] = b[1] = INFINITY, b[2] = b[3] = -INFINITY;
  auto add = [b](float x, float y) {
    b[0] = fminf(b[0], x), b[1] = fminf(b[1], y), b[2] = fmaxf(b[2], x), b[3] = fmaxf(b[3], y);
  };
  // These positions are taken as pixels straight from the stream, which holds only for
  // pretransformed vertices; gfx_movie_rects checks that flag before it calls.
  if (c.ff_block >= 0) {
    if ((uint32_t)c.ff_block >= frame->ff_block_count) return false;
    const FfDrawBlock &block = frame->ff_blocks[c.ff_block];
    for (uint32_t v = 0; v < c.vertex_count; v++) {
      // layout0 gives the offset of the first position and the stride. The sum is made in 64 bits
      // so that it cannot wrap and pass the bounds check below.
      uint64_t at = (uint64_t)(uint32_t)block.layout0[0] + (uint64_t)v * (uint32_t)block.layout0[1];
      if (at + 8 > frame->stream_bytes) return false;
      float xy[2];
      memcpy(xy, frame->stream_data + at, sizeof xy);
      add(xy[0], xy[1]);
    }
    return true;
  }
  if ((uint64_t)c.vertex_start + c.vertex_count > frame->vertex_count) return false;
  for (uint32_t v = 0; v < c.vertex_count; v++) {
    const CpuVertex &p = frame->vertices[c.vertex_start + v];
    if (p.w == 0) return false;
    // From clip space to back buffer pixels with y turned over: at 640x480, x/w = 0 and y/w = 0.5
    // give 320, 120.
    add((p.x / p.w + 1) / 2 * bw, (1 - p.y / p.w) / 2 * bh);
  }
  return true;
}

bool gfx_movie_rects(const FrameRecord *frame, float movie[4], float extra[4], bool *extra_valid) {
  *extra_valid = false;
  // The result is true when the movie can be shown alone. A draw that cannot be placed on the
  // screen ends the search with false, and extra_valid is then still false.
  if (!frame->movie_rect_valid) return false;
  float bw = (float)gfx_r.bb_width, bh = (float)gfx_r.bb_height;
  movie[0] = fmaxf(frame->movie_rect[0], 0), movie[1] = fmaxf(frame->movie_rect[1], 0);
  movie[2] = fminf(frame->movie_rect[2], bw), movie[3] = fminf(frame->movie_rect[3], bh);
  float ex[4] = {INFINITY, INFINITY, -INFINITY, -INFINITY};
  bool any = false, first = true;
  for (uint32_t i = 0; i < frame->command_count; i++) {
    const FrameCommand &c = frame->commands[i];
    if (c.kind != FRAME_DRAW) continue;
    // The first draw is passed over unchecked: it neither rejects the frame nor counts as
    // something outside the movie.
    if (first) {
      first = false;
      continue;
    }
    if (c.program_draw || c.vertex_count == 0) return false;
    if (c.ff_block >= 0) {
      if ((uint32_t)c.ff_block >= frame->ff_block_count) return false;
      if (!(frame->ff_blocks[c.ff_block].layout0[2] & FF_FLAG_PRETRANSFORMED)) return false;  // a 3D draw
    }
    float b[4];
    if (!gfx_draw_screen_rect(frame, c, b)) return false;
    // An untextured draw over the whole screen, within half a pixel, is ignored; it would
    // otherwise stretch the extra rectangle to the full back buffer.
    bool untextured = c.state.stages[0].address == 0;
    if (untextured && b[0] <= 0.5f && b[1] <= 0.5f && b[2] >= bw - 0.5f && b[3] >= bh - 0.5f) continue;
    b[0] = fmaxf(b[0], 0), b[1] = fmaxf(b[1], 0), b[2] = fminf(b[2], bw), b[3] = fminf(b[3], bh);
    if (b[0] >= movie[0] && b[1] >= movie[1] && b[2] <= movie[2] && b[3] <= movie[3]) continue;
    ex[0] = fminf(ex[0], b[0]), ex[1] = fminf(ex[1], b[1]), ex[2] = fmaxf(ex[2], b[2]), ex[3] = fmaxf(ex[3], b[3]);
    any = true;
  }
  // At least one pixel each way, which also keeps gfx_window_layout from dividing by a zero width.
  if (any && ex[2] - ex[0] >= 1 && ex[3] - ex[1] >= 1) {
    memcpy(extra, ex, sizeof ex);
    *extra_valid = true;
  }
  return movie[2] - movie[0] >= 16 && movie[3] - movie[1] >= 16;
}

// ---- in-between frames ----
float gfx_blend_factor(uint64_t now, uint64_t frame_due, const FrameRecord *partner, double average_ns) {
  double d = average_ns;
  if (partner) {
    // The gap is signed, so a partner due later fails the range test. Only gaps between 8 and 70
    // ms, both exclusive, replace the average.
    int64_t gap = (int64_t)(frame_due - partner->due_ns);
    if (gap > 8000000 && gap < 70000000) d = (double)gap;
  }
  // The signed difference lets a time before frame_due clamp to 0. With a gap of 20 ms, 5 ms after
  // the due time gives 0.25.
  double t = ((double)(int64_t)(now - frame_due)) / d;
  return (float)(t < 0 ? 0 : t > 1 ? 1 : t);
}

// ---- frame generation's window-size texture and its presentations ----
GpuTexture *gfx_window_texture(int32_t *width, int32_t *height) {
  GfxRenderer &r = gfx_r;
  int w = 0, h = 0;
  if (r.window) SDL_Vulkan_GetDrawableSize(r.window, &w, &h);
  // width and height are left untouched here, so the caller must have set them.
  if (w < 1 || h < 1 || !r.window || (SDL_GetWindowFlags(r.window) & SDL_WINDOW_MINIMIZED)) return nullptr;
  if (r.window_texture && r.window_texture_width == w && r.window_texture_height == h) {
    *width = w, *height = h;
    return r.window_texture;
  }
  // Work already submitted may still use the old texture, so the GPU is drained before the
  // release.
  gpu_wait_idle(r.device);
  gpu_release_texture(r.device, r.window_texture);
  GpuTextureDesc d;
  d.format = r.window_format;
  d.usage = GPU_TEXTURE_COLOR_TARGET;
  d.width = (uint32_t)w, d.height = (uint32_t)h;
  r.window_texture = gpu_create_texture(r.device, d);
  // A failed creation records size 0, which no window matches, so the next call tries again.
  r.window_texture_width = r.window_texture ? w : 0;
  r.window_texture_height = r.window_texture ? h : 0;
  *width = r.window_texture_width, *height = r.window_texture_height;
  return r.window_texture;
}

void gfx_pump_mouse_motion(void) {
  SDL_PumpEvents();
  const GfxCallbacks *cb = gfx_callbacks();
  SDL_Event events[16];
  int n;
  // Takes only motion events from the queue and leaves the others for the main loop. Motion that
  // arrives outside relative mouse mode is dropped.
  while ((n = SDL_PeepEvents(events, 16, SDL_GETEVENT, SDL_MOUSEMOTION, SDL_MOUSEMOTION)) > 0)
    for (int i = 0; i < n; i++)
      if (gfx_r.has_window && SDL_GetRelativeMouseMode() && cb->mouse_add_motion)
        cb->mouse_add_motion((float)events[i].motion.xrel, (float)events[i].motion.yrel);
}

uint32_t gfx_present_generated(uint32_t count) {
  GfxRenderer &r = gfx_r;
  // After a scene cut only the real frame is shown. Otherwise count generated frames come first
  // and the real one, index -1, last; the result is the number submitted.
  if (lsfg_scene_cut()) count = 0;
  uint64_t slot = lsfg_frame_slot_ns(count + 1), first = 0;
  uint32_t i = 0;
  for (; i <= count; i++) {
    if (i > 0 && slot) {
      gfx_pump_mouse_motion();
      // Due times count from the first presentation, not the previous one, so delays do not add
      // up: with a slot of 8 ms the third is due at first + 16 ms. A slot of 0 presents without
      // waiting.
      uint64_t due = first + slot * i, now = host_clock_ns();
      if (due > now) host_delay_ns(due - now);
    }
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(r.device);
    if (!cmd) break;
    GpuTexture *target = nullptr;
    uint32_t tw = 0, th = 0;
    uint64_t t0 = host_clock_ns();
    if (!gpu_acquire_swapchain_texture(cmd, &target, &tw, &th)) target = nullptr;
    gfx_add_window_wait(host_clock_ns() - t0);
    if (!target) {
      gpu_cancel(cmd);  // a command buffer without a swapchain texture is given back, not left open
      break;
    }
    lsfg_present_frame(cmd, i == count ? -1 : (int32_t)i, r.window_texture, (uint32_t)r.window_texture_width,
                       (uint32_t)r.window_texture_height, target, tw, th);
    gpu_submit(cmd);
    if (i == 0) first = host_clock_ns();
  }
  return i;
}

static void (*present_observer)(uint64_t, uint32_t, void *);
static void *present_observer_user;

void gfx_set_present_observer(void (*observer)(uint64_t, uint32_t, void *), void *user) {
  present_observer = observer;
  present_observer_user = user;
}

// Gets the command buffer by pointer and may replace or clear it; gfx_present_frame tests it again
// before submitting.
static void (*blend_observer)(GpuCommandBuffer **, const FrameRecord *, const FrameRecord *, float, void *);
static void *blend_observer_user;

void gfx_set_blend_observer(void (*observer)(GpuCommandBuffer **, const FrameRecord *, const FrameRecord *, float,
                                             void *),
                            void *user) {
  blend_observer = observer;
  blend_observer_user = user;
}

// ---- one presentation ----
void gfx_present_frame(FrameRecord *frame, FrameRecord *partner, float phase) {
  GfxRenderer &r = gfx_r;
  const GfxCallbacks *cb = gfx_callbacks();
  bool screenshot = !partner && gfx_is_screenshot_frame(frame->number);
  bool capture = !partner && frame->number == gfx_capture_frame_number();
  gfx_blend_t = phase;
  gfx_partner = partner;
  gfx_rec_replay = frame;
  r.movie_active = gfx_movie_rects(frame, r.movie_picture, r.extra_rect, &r.extra_valid);
  if (frame->has_gamma) {
    memcpy(r.gamma, frame->gamma, sizeof r.gamma);
    r.lut_dirty = true;
  }
  if (capture) gfx_capture_frame(frame);
  gfx_apply_render_scale();
  gfx_apply_vsync();
  GpuCommandBuffer *cmd = gpu_acquire_command_buffer(r.device);
  if (!cmd) return;
  // Every pass below, the window pass included, records on cmd: an early swapchain texture is
  // acquired on the command buffer that draws into it and presents it.
  r.early_target = nullptr;
  // A profiled frame submits its passes one by one, and a submission presents an acquired
  // swapchain texture: the window pass acquires its own then.
  bool profiled = gfx_gpuprof_on();
  // A negative phase asks for one computed here. Acquiring the swapchain texture can block, so it
  // is done first and the phase is taken from the clock after the wait.
  if (phase < 0) {
    if (r.has_window && r.window_opaque && !profiled) {
      uint64_t t0 = host_clock_ns();
      GpuTexture *t = nullptr;
      if (gpu_acquire_swapchain_texture(cmd, &t, &r.early_width, &r.early_height)) r.early_target = t;
      gfx_add_window_wait(host_clock_ns() - t0);
    }
    gfx_blend_t = gfx_blend_factor(host_clock_ns(), frame->due_ns, partner, gfx_frame_interval_ns);
  }
  uint64_t t9 = host_clock_ns();
  gfx_gpuprof_begin_frame();
  cmd = gfx_replay_frame(cmd, frame);
  gfx_picture_pass(cmd);
  gfx_gpuprof_mark(&cmd, GFX_PASS_PICTURE);
  gfx_present_times.recording_ns += host_clock_ns() - t9;

  // Set only around the window pass, where it makes window_target choose frame generation's
  // texture.
  r.lsfg_feed = gfx_lsfg_active();
  gfx_window_pass(cmd);
  r.lsfg_feed = false;
  r.early_target = nullptr;
  if (r.lsfg_rendered) {
    lsfg_set_settings(*cb->lsfg_multiplier, *cb->lsfg_performance != 0);
    r.generated_count = lsfg_feed_frame(cmd, r.window_texture, (uint32_t)r.window_texture_width,
                                        (uint32_t)r.window_texture_height);
  }
  if (screenshot) {
    gfx_save_picture(&cmd, gfx_screenshot_folder(), "frame");
  } else if (capture) {
    gfx_save_picture(&cmd, ".", "capture");
    SDL_Log("capture: saved capture_%05llu.bmp", (unsigned long long)frame->number);
  } else if (blend_observer && partner && cmd) {
    blend_observer(&cmd, frame, partner, gfx_blend_t, blend_observer_user);
  }
  if (cmd) {
    uint64_t ts = host_clock_ns();
    GpuFence *fence = gpu_submit_fence(cmd);
    uint64_t after = host_clock_ns();
    gfx_present_times.submit_ns += after - ts;
    // The frame must be complete on the GPU before gfx_present_generated starts presenting from
    // it.
    if (r.lsfg_rendered && fence) gpu_fence_wait(r.device, true, &fence, 1);
    if (profiled)
      gfx_gpuprof_queue_fence(fence, after);
    else
      gfx_fence_ring_add(fence, after);
  }
  gfx_gpuprof_end_frame();

  if (r.lsfg_rendered) {
    uint32_t n = gfx_present_generated(r.generated_count);
    // Starts at 1 because the tick after this block stands for one presentation: n = 2 gives two
    // ticks in all.
    for (uint32_t i = 1; i < n; i++)
      if (cb->overlay_tick) cb->overlay_tick();
    if (n > 1) gfx_present_times.lsfg_added += n - 1;
    if (present_observer) present_observer(frame->number, n, present_observer_user);
  }
  r.lsfg_rendered = false;
  if (cb->overlay_tick) cb->overlay_tick();
  gfx_gpuprof_report();
}
