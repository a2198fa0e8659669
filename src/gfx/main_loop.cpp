// Graphics start, the main thread's loop while a title runs, and the stop. The main thread owns
// the GPU device and the window: the game thread asks for the start and waits, hands frames over
// and finally asks the loop to stop.
#include "gfx/main_loop.h"

#include <SDL2/SDL.h>

#include <cstdlib>

#include "framegen/lsfg_bridge.h"
#include "framegen/lsfg_status.h"
#include "gfx/capture.h"
#include "gfx/frame_record.h"
#include "gfx/gfx.h"
#include "gfx/gfx_callbacks.h"
#include "gfx/gfx_internal.h"
#include "gfx/gpuprof.h"
#include "gfx/interp.h"
#include "gfx/pipeline_queue.h"
#include "gfx/pipelines.h"
#include "gfx/renderer.h"
#include "gfx/screenshot.h"
#include "gfx/watchdog.h"
#include "gfx/stand_ins.h"
#include "guest/program_table.h"
#include "host/clock.h"
#include "host/process.h"
#include "host/thread.h"

// ---- the start request, under the hand-off lock ----
enum : uint32_t { START_NONE, START_REQUESTED, START_DONE, START_FAILED };
// Moves from requested to done or failed. The asking thread waits on the first, and the main loop
// writes the other two after trying the start.
static uint32_t start_state;
static uint32_t start_width, start_height;

bool gfx_on_main_thread(void) {
  uint32_t main = gfx_main_thread_id();
  // An id of 0 means no main thread has been noted, and then any thread counts as the main one.
  return main == 0 || main == host_current_thread_id();
}

bool gfx_request_start(uint32_t width, uint32_t height) {
  // On the main thread the start must run directly: waiting would never end, as the loop that
  // answers requests runs on this same thread.
  if (gfx_on_main_thread()) return gfx_start(width, height);
  if (gfx_device_present()) return true;
  HostMutex *lock = gfx_handoff_lock();
  HostCondition *wake = gfx_handoff_wake();
  host_mutex_lock(lock);
  start_width = width, start_height = height;
  start_state = START_REQUESTED;
  host_condition_broadcast(wake);
  while (start_state == START_REQUESTED) host_condition_wait(wake, lock);
  bool ok = start_state == START_DONE;
  host_mutex_unlock(lock);
  return ok;
}

void gfx_request_stop(void) {
  HostMutex *lock = gfx_handoff_lock();
  host_mutex_lock(lock);
  // Set under the lock, so the loop cannot test the flag, miss the broadcast and then go to sleep
  // on old news.
  gfx_stop_requested = true;
  host_condition_broadcast(gfx_handoff_wake());
  host_mutex_unlock(lock);
}

// ---- graphics start ----
static bool env_starts_with(const char *name, char c) {
  const char *text = SDL_getenv(name);
  return text && text[0] == c;
}
static bool env_nonempty(const char *name) {
  const char *text = SDL_getenv(name);
  return text && *text;
}
static bool env_nonzero(const char *name) {
  const char *text = SDL_getenv(name);
  return text && atoi(text) != 0;
}

GfxSwitches gfx_switches = {false, false, false, false, false, false, false, false, false};

// A multiplier below 2 would add no frames, and a benchmark must count only frames that were
// really drawn.
static bool lsfg_wanted(void) { return *gfx_callbacks()->lsfg_multiplier >= 2 && !gfx_benchmark_mode(); }

static void probe_compressed_textures(void) {
  static const GpuTextureFormat formats[3] = {GPU_FORMAT_BC1, GPU_FORMAT_BC2, GPU_FORMAT_BC3};
  bool have[3] = {false, false, false};
  bool all = !env_starts_with("KVR_BC_TEXTURES", '0');
  // All three formats are needed together. One missing, or KVR_BC_TEXTURES starting with 0, sends
  // all DXT textures to the CPU decoder.
  for (int i = 0; i < 3 && all; i++) all = have[i] = gpu_supports_format(gfx_r.device, formats[i], GPU_TEXTURE_SAMPLER);
  gfx_switches.bc_textures = all;
  SDL_Log("gfx: DXT textures %s", all ? "kept compressed on the GPU (BC1-BC3)" : "decoded on the CPU");
  SDL_Log("gfx: compressed textures on this GPU: BC1 %s, BC2 %s, BC3 %s", have[0] ? "yes" : "no",
          have[1] ? "yes" : "no", have[2] ? "yes" : "no");
}

static void read_switches(void) {
  GfxSwitches &w = gfx_switches;
  // An unset or empty variable leaves the switch as it was; only a non-empty text overrides it.
  if (env_nonempty("KVR_MSAA_RESOLVE_ONLY")) w.msaa_resolve_only = env_starts_with("KVR_MSAA_RESOLVE_ONLY", '1');
  if (w.msaa_resolve_only) SDL_Log("gfx: multisampling resolves each pass and keeps no samples (tiled GPU)");
  // The sense is reversed: the variable asks for synchronous pipelines, so 0 turns the background
  // ones on and other text turns them off.
  if (env_nonempty("KVR_SYNC_PIPELINES")) w.background_pipelines = env_starts_with("KVR_SYNC_PIPELINES", '0');
  // Records that the variable exists at all, so unlike the line above it is also true for an empty
  // text.
  w.sync_pipelines_set = SDL_getenv("KVR_SYNC_PIPELINES") != nullptr;
  if (env_nonempty("KVR_FS_WAIT")) {
    w.fs_wait_set = true;
    w.fs_wait = env_starts_with("KVR_FS_WAIT", '1');
    if (w.fs_wait) SDL_Log("gfx: draws wait for their fragment setup's own pipeline (no interpreter's in between)");
  }
}

// The window's size and place: the stored geometry when it is usable, else twice the back buffer,
// centred.
static void window_geometry(uint32_t width, uint32_t height, int *x, int *y, int *w, int *h) {
  // Order is x, y, width, height. Width and height are judged separately, but a width under 320
  // also discards the stored place.
  const int32_t *stored = gfx_callbacks()->window;
  *w = stored[2] >= 320 ? stored[2] : (int)(2 * width);
  *h = stored[3] >= 240 ? stored[3] : (int)(2 * height);
  *x = *y = SDL_WINDOWPOS_CENTERED;
  if (stored[2] < 320) return;
  // The place is kept only if the window's centre lies on a connected display. Stored 1600,100 at
  // 1280x720 has its centre at 2240,460, so on a single 1920x1080 display the window is centred
  // instead.
  SDL_Point centre = {stored[0] + *w / 2, stored[1] + *h / 2};
  for (int i = 0; i < SDL_GetNumVideoDisplays(); i++) {
    SDL_Rect usable;
    if (SDL_GetDisplayUsableBounds(i, &usable) == 0 && SDL_PointInRect(&centre, &usable)) {
      *x = stored[0], *y = stored[1];
      return;
    }
  }
}

// Failure here does not stop the start: has_window stays false and rendering goes on without a
// window.
static void make_window(uint32_t width, uint32_t height) {
  const GfxCallbacks *cb = gfx_callbacks();
  int x, y, w, h;
  window_geometry(width, height, &x, &y, &w, &h);
  uint32_t flags = SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE;
  if (*cb->window_maximized) flags |= SDL_WINDOW_MAXIMIZED;
  if (*cb->fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  SDL_Window *window = SDL_CreateWindow("Kavo Recomp", x, y, w, h, flags);
  if (window) {
    SDL_RaiseWindow(window);
    SDL_PumpEvents();
    if (gpu_claim_window(gfx_r.device, window)) {
      gfx_r.window = window;
      gfx_r.has_window = true;
      return;
    }
    // Copies the GPU layer's message into SDL's error, so the shared log line below fits both
    // kinds of failure.
    SDL_SetError("%s", gpu_error());
    SDL_DestroyWindow(window);
  }
  SDL_Log("gfx: rendering without a window (%s)", SDL_GetError());
}

static void start_frame_generation(void) {
  const GfxCallbacks *cb = gfx_callbacks();
  char dll[1024] = "";
  // A configured library path wins; otherwise one is searched for. If neither gives a path,
  // lsfg_start receives an empty name and its result decides.
  if (cb->lsfg_dll[0]) {
    SDL_strlcpy(dll, cb->lsfg_dll, sizeof dll);
  } else if (!lsfg_find_dll(cb->data_folder(), dll, sizeof dll)) {
    dll[0] = 0;
  }
  char cache[1200];
  // The path is joined without a separator, so data_folder() has to end in one.
  SDL_snprintf(cache, sizeof cache, "%slossless_scaling/shaders.bin", cb->data_folder());
  lsfg_set_settings(*cb->lsfg_multiplier, *cb->lsfg_performance != 0);
  bool active = lsfg_start(gfx_r.device, dll, cache);
  gfx_set_lsfg_active(active);
  SDL_Log("gfx: Lossless Scaling frame generation %s", active ? "on" : "off, it cannot run here");
  // Frames in flight are reduced to 1 only while frame generation is active.
  if (active && !gpu_set_frames_in_flight(gfx_r.device, 1))
    SDL_Log("gfx: frames in flight stay at SDL's default (%s)", gpu_error());
}

static void benchmark_present_mode(void) {
  if (!env_nonzero("KVR_BENCHMARK")) return;
  GpuDevice *d = gfx_r.device;
  // Immediate is tried before mailbox, and each must be both supported and accepted. If neither
  // works, the mode is left alone.
  if (gpu_supports_present_mode(d, GPU_PRESENT_IMMEDIATE) && gpu_set_present_mode(d, GPU_PRESENT_IMMEDIATE))
    SDL_Log("gfx: benchmark: presenting immediately");
  else if (gpu_supports_present_mode(d, GPU_PRESENT_MAILBOX) && gpu_set_present_mode(d, GPU_PRESENT_MAILBOX))
    SDL_Log("gfx: benchmark: presenting by mailbox");
  else
    SDL_Log("gfx: benchmark: presentation stays synchronised to the display");
}

void gfx_choose_depth(void) {
  bool reversed = *gfx_callbacks()->depth_reversed != 0;
  bool float_ok = gpu_supports_format(gfx_r.device, GPU_FORMAT_D32S8, GPU_TEXTURE_DEPTH_STENCIL_TARGET);
  bool fixed_ok = gpu_supports_format(gfx_r.device, GPU_FORMAT_D24S8, GPU_TEXTURE_DEPTH_STENCIL_TARGET);
  // Float depth is used for reversed depth, or when the 24-bit format is not available. If
  // reversed is wanted but float is not supported, the 24-bit format is taken and reversing is
  // switched off below.
  bool use_float = (reversed && float_ok) || !fixed_ok;
  gfx_r.depth_format = use_float ? GPU_FORMAT_D32S8 : GPU_FORMAT_D24S8;
  if (!float_ok) reversed = false;
  gfx_set_depth_reversed(reversed);
  SDL_Log("gfx: depth %s, %s", use_float ? "32-bit float" : "24-bit", reversed ? "reversed" : "as the game writes it");
}

static void upload_white(void) {
  GpuTransferBuffer *tb = gpu_create_transfer_buffer(gfx_r.device, GPU_TRANSFER_UPLOAD, 4);
  GpuCommandBuffer *cmd = tb ? gpu_acquire_command_buffer(gfx_r.device) : nullptr;
  if (cmd) {
    // With every bit set, the pixel is opaque white whatever the order of the channels.
    const uint32_t white = 0xFFFFFFFF;
    SDL_memcpy(gpu_map_transfer_buffer(gfx_r.device, tb), &white, 4);
    gpu_unmap_transfer_buffer(gfx_r.device, tb);
    gpu_begin_copy_pass(cmd);
    gpu_upload_to_texture(cmd, tb, 0, gfx_r.white, {0, 0, 0, 1, 1});
    gpu_end_copy_pass(cmd);
    gpu_submit(cmd);
  }
  gpu_release_transfer_buffer(gfx_r.device, tb);
}

static void read_capture_switches(void) {
  const char *seq = SDL_getenv("KVR_CAPTURE_SEQ");
  const char *frame = SDL_getenv("KVR_CAPTURE");
  long length = seq ? atol(seq) : 0;
  uint64_t number = frame ? strtoull(frame, nullptr, 10) : 0;
  // KVR_CAPTURE=120 with KVR_CAPTURE_SEQ=5 asks for 5 frames from 120. A missing, zero or negative
  // length becomes 1, and a frame number of 0 or text without a number means no capture.
  if (number) gfx_set_capture(number, length > 0 ? (uint32_t)length : 1);
}

bool gfx_start(uint32_t width, uint32_t height) {
  GfxRenderer &r = gfx_r;
  if (r.device) return true;
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    SDL_Log("gfx: no video (%s)", SDL_GetError());
    return false;
  }
  bool lsfg = lsfg_wanted();
  r.device = lsfg ? lsfg_create_gpu_device() : nullptr;
  // If no frame generation device was wanted or it could not be made, the ordinary device takes
  // its place.
  if (!r.device) r.device = gfx_create_device();
  if (!r.device) {
    SDL_Log("gfx: no GPU device (%s)", gpu_error());
    return false;
  }
  r.own_device = true;
  const GpuDeviceInfo &info = gpu_device_info(r.device);
  // A feature stays on only if it was wanted beforehand and the device has it.
  r.depth_clamp = r.depth_clamp && info.depth_clamp;
  r.anisotropy = r.anisotropy && info.anisotropy;
  SDL_Log("gfx: GPU driver %s: %s (%s %s)", info.driver, info.name[0] ? info.name : "unknown GPU",
          info.driver_name[0] ? info.driver_name : "driver", info.driver_info[0] ? info.driver_info : "?");
  probe_compressed_textures();
  read_switches();
  gfx_gpuprof_init();
  gfx_note_window_owner();
  make_window(width, height);
  if (r.has_window) {
    // Frame generation and the present mode concern what reaches the display, so both are skipped
    // without a window.
    if (lsfg) start_frame_generation();
    benchmark_present_mode();
  }
  if (!gfx_make_builtin_shaders()) return false;
  // Set before the main targets are made, because their size is scaled from these values.
  r.bb_width = (int32_t)width, r.bb_height = (int32_t)height;
  gfx_set_back_buffer_size(r.bb_width, r.bb_height);
  gfx_choose_depth();
  gfx_choose_samples();
  gfx_make_main_target(gfx_scaled(r.bb_width), gfx_scaled(r.bb_height), &r.main_colour, &r.main_depth, &r.main_msaa);
  GpuTextureDesc white;
  r.white = gpu_create_texture(r.device, white);
  gfx_switches.tex_always = env_nonzero("KVR_TEX_ALWAYS");
  gfx_switches.tex_level0 = env_nonzero("KVR_TEX_LEVEL0");
  if (gfx_switches.tex_always || gfx_switches.tex_level0)
    SDL_Log("gfx: texture test:%s%s", gfx_switches.tex_always ? " every texture uploaded every frame" : "",
            gfx_switches.tex_level0 ? " first mip level only" : "");
  if (!r.main_colour || !r.main_depth || !r.white) {
    SDL_Log("gfx: cannot create the frame targets (%s)", gpu_error());
    return false;
  }
  upload_white();
  gfx_clear_new_target(r.main_colour, r.main_msaa);
  gfx_vkcache_load();
  if (!gfx_make_present_pass()) return false;
  gfx_log_rendering_at();
  gfx_load_pipelines_bin();
  read_capture_switches();
  gfx_watchdog_start();
  gfx_set_screenshot_rules(SDL_getenv("KVR_SCREENSHOT"), SDL_getenv("KVR_SCREENSHOT_EVERY"));
  // Last on purpose: gfx_request_start on another thread trusts this flag, so it must not be
  // raised before everything above has succeeded.
  gfx_set_device_present(true);
  return true;
}

// ---- the 30 fps rule ----
bool gfx_frame_drop_30(const FrameRecord *frame, bool half_rate) {
  // Only odd frames can be left out, and frames wanted for a screenshot or capture are kept. A
  // refused frame stays in the queue and is tested again on the next turn.
  if (!half_rate || !(frame->number & 1) || gfx_is_screenshot_frame(frame->number) ||
      gfx_frame_in_capture_range(frame->number))
    return false;
  // A due time still ahead counts as no time passed.
  return (int64_t)(host_clock_ns() - frame->due_ns) < 40000000;
}

void gfx_loop_modes(bool *half_rate, bool *blend_enabled) {
  const GfxCallbacks *cb = gfx_callbacks();
  // Both modes need the plain case. Half rate also excludes blending, so at most one of the two
  // results is true.
  bool plain = !gfx_lsfg_active() && !gfx_benchmark_mode() && program_current() == 0;
  *half_rate = *cb->frame_rate == 1 && plain;
  *blend_enabled = *cb->frame_interp && plain && !*half_rate;
}

// ---- the loop ----
static struct {
  // The two paired frames that in-between pictures are blended from. A frame being paired on the
  // thread is in neither until take_pair moves it here.
  FrameRecord *newest, *older;
  bool blend_allowed = true;
  uint64_t hold_until;
  uint32_t bad_seconds;
  uint64_t window_start;
  uint32_t windows;
  uint32_t taken, presentations;
  uint64_t late_window_start;
  uint32_t late_count;
} loop;

static void present_replaying(FrameRecord *frame, FrameRecord *partner, float phase) {
  // The flag is up exactly for the length of the call, so code reached from it can tell a replay
  // from other work.
  gfx_replaying = 1;
  gfx_present_frame(frame, partner, phase);
  gfx_replaying = 0;
}

static void count_presentation(void) {
  loop.presentations++;
  gfx_note_frame_shown();
}

[[noreturn]] static void window_closed(void) {
  SDL_Log("d3d: window closed");
  gfx_callbacks()->save_settings();
  host_process_exit(0);
}

void gfx_check_window_open(void) {
  // Does not return once the window is closed: the settings are saved and the process exits.
  if (!gfx_pump_events()) window_closed();
}

static void report(uint64_t now, bool blend_enabled) {
  // The window must have a length above zero, since all rates are divided by it; the loop calls
  // this after at least a second.
  double secs = (double)(now - loop.window_start) / 1e9;
  double game = loop.taken / secs;
  double screen = (loop.presentations + gfx_present_times.lsfg_added) / secs;
  uint32_t skipped = gfx_take_not_drawn_report();
  // Blending should put clearly more frames on screen than the game makes. At 60 game frames the
  // limit is 90; two windows in a row below it switch blending off for 5 s.
  if (blend_enabled && loop.blend_allowed && game > 30 && screen < 1.5 * game) {
    if (++loop.bad_seconds >= 2) {
      SDL_Log("interp: off for 5 s: %.0f fps on screen for %.0f game frames, %u skipped", screen, game, skipped);
      loop.blend_allowed = false;
      loop.hold_until = now + 5000000000ull;
      loop.bad_seconds = 0;
    }
  } else {
    loop.bad_seconds = 0;
    // While blending is held off the test above cannot pass, so this branch is reached in each
    // window and lifts the hold once the time is over.
    if (!loop.blend_allowed && now >= loop.hold_until) loop.blend_allowed = true;
  }
  // Taken in every window, even when no line is written, so the logged figure belongs to this
  // window alone.
  double pairing_ms = interp_pairing_us.exchange(0) / 1000.0;
  // One line for every fifth window; its figures cover only the last of them, not all five.
  if (++loop.windows % 5 == 0) {
    const GfxPresentTimes &t = gfx_present_times;
    double gpu_ms = t.gpu_frames ? t.gpu_time_ns / 1e6 / t.gpu_frames : 0.0;
    SDL_Log("main: %.0f fps on screen, %.0f game frames; per second %.0f ms pairing%s, %.0f ms recording, %.0f ms "
            "waiting for the window, %.0f ms submitting; GPU about %.1f ms a frame; blending %s",
            screen, game, pairing_ms / secs, interp_pairing_thread_runs() ? " (its own thread)" : "",
            t.recording_ns / 1e6 / secs, t.window_wait_ns / 1e6 / secs, t.submit_ns / 1e6 / secs, gpu_ms,
            !blend_enabled ? "off" : !loop.blend_allowed ? "held off" : "on");
  }
  loop.taken = loop.presentations = 0;
  gfx_present_times = {};
  loop.window_start = now;
}

static void interval_statistics(const FrameRecord *frame, bool blend) {
  uint64_t now = host_clock_ns();
  // Both differences are cast to signed, because a due time may lie before the other value and
  // would wrap to a huge number. loop.newest must exist and still be the frame before this one.
  double gap = (double)(int64_t)(frame->due_ns - loop.newest->due_ns);
  if (blend) {
    double late = (double)(int64_t)(now - frame->due_ns);
    if (now - loop.late_window_start > 5000000000ull) {
      loop.late_window_start = now;
      loop.late_count = 0;
    }
    // Starting from about 16.7 ms, a gap over 25 ms is noted, or a frame handled more than one
    // interval after its due time. At most 10 lines appear in each 5 s.
    if (gap > 1.5 * gfx_frame_interval_ns || late > gfx_frame_interval_ns) {
      if (loop.late_count < 10)
        SDL_Log("interp: frame %llu %.1f ms after the one before, here %.1f ms after its vblank",
                (unsigned long long)frame->number, gap / 1e6, late / 1e6);
      loop.late_count++;
    }
  }
  // A slow running average that ignores gaps outside 8 to 50 ms, such as loading pauses. From
  // 16.68 ms, a gap of 20 ms moves it by a tenth of the difference, to about 17.01 ms.
  if (gap > 8e6 && gap < 50e6) gfx_frame_interval_ns += (gap - gfx_frame_interval_ns) * 0.1;
}

static bool special_frame(const FrameRecord *frame) {
  return gfx_is_screenshot_frame(frame->number) || gfx_frame_in_capture_range(frame->number);
}

// A finished pair's frame becomes the newest, the one before it the older.
static void take_pair(FrameRecord *paired) {
  // The order matters: the old newest frame must move to `older` before it is replaced.
  loop.older = loop.newest;
  loop.newest = paired;
  gfx_place_frame(paired);
}

// Steps after a frame was taken; true when an in-between frame follows.
static bool handle_taken(FrameRecord *frame, bool blend) {
  FrameRecord *paired = nullptr;
  // The posted pair has to be finished before the next step, because its frame is the one the new
  // frame is paired with and the thread has only one slot.
  if (interp_take_pairing(true, &paired)) take_pair(paired);
  // Screenshot and capture frames are not posted: they are paired here at once, so that they can
  // be shown or captured in this same call.
  bool to_pairing = blend && loop.newest && !special_frame(frame);
  if (to_pairing)
    gfx_set_pairing_frame(frame);
  else
    gfx_place_frame(frame);
  if (loop.newest) interval_statistics(frame, blend);
  if (to_pairing) {
    // False because the new frame is not ready. The loop goes on blending the two frames it has
    // until the pair can be collected.
    if (interp_request_pairing(loop.newest, frame)) return false;
    // The thread refused, so the placement left out above is made up for here and the frame is
    // paired on this thread.
    gfx_place_frame(frame);
  }
  loop.older = loop.newest;
  loop.newest = frame;
  // Without blending the previous frame is passed as null, so the frame is not paired with
  // anything.
  interp_pair_timed(blend ? loop.older : nullptr, frame);
  if (loop.older && gfx_r.device && gfx_frame_in_capture_range(frame->number))
    gfx_capture_interp_main(loop.older, frame);
  // Shown unblended when there is nothing to blend with, and for a screenshot or the capture
  // frame, which must show the game's own picture.
  bool alone = !(blend && loop.older && !gfx_is_screenshot_frame(frame->number) &&
                 frame->number != gfx_capture_frame_number());
  if (alone && gfx_r.device) {
    present_replaying(frame, nullptr, 1);
    count_presentation();
  }
  return blend && loop.older;
}

void gfx_main_loop(void) {
  loop = {};
  gfx_switches.interp_tint = env_nonzero("KVR_INTERP_TINT");
  loop.window_start = loop.late_window_start = host_clock_ns();
  HostMutex *lock = gfx_handoff_lock();
  HostCondition *wake = gfx_handoff_wake();
  for (;;) {
    const GfxCallbacks *cb = gfx_callbacks();
    bool half_rate, blend_enabled;
    gfx_loop_modes(&half_rate, &blend_enabled);
    // Fixed for the whole turn; a report below that switches blending off takes effect on the next
    // one.
    bool blend = blend_enabled && loop.blend_allowed;

    uint64_t now = host_clock_ns();
    if (now - loop.window_start >= 1000000000ull) report(now, blend_enabled);

    if (gfx_r.device) {
      // Before the lock is taken, as this may end the process and the menu pause below may last
      // long.
      gfx_check_window_open();
      while (gfx_r.device && cb->overlay_menu_open && cb->overlay_menu_open()) gfx_pause_while_menu_open();
    }

    host_mutex_lock(lock);
    FrameRecord *queued = gfx_queued_frame_locked();
    bool dropped = queued && gfx_frame_drop_30(queued, half_rate);
    // Sleeps only with nothing to do: no frame to take, no stop or start request, and no pair to
    // blend. The 4 ms limit keeps window events and the pairing thread's result from waiting long.
    if ((!queued || dropped) && !gfx_stop_requested && start_state != START_REQUESTED && !(blend && loop.older))
      host_condition_wait_ms(wake, lock, 4);
    if (start_state == START_REQUESTED) {
      // The start runs without the lock. The asking thread still waits, since the state stays at
      // requested until the result is stored under the lock.
      host_mutex_unlock(lock);
      bool ok = gfx_start(start_width, start_height);
      host_mutex_lock(lock);
      start_state = ok ? START_DONE : START_FAILED;
      host_condition_broadcast(wake);
    }
    // Read again because the lock may have been given up during the wait or the start, and a frame
    // may have arrived.
    queued = gfx_queued_frame_locked();
    dropped = queued && gfx_frame_drop_30(queued, half_rate);
    // A frame still queued puts off the stop until it has been taken, so the last one handed over
    // is not lost.
    if (gfx_stop_requested && !queued) {
      host_mutex_unlock(lock);
      // A posted pair is finished first: the pairing thread writes into its records.
      FrameRecord *paired = nullptr;
      if (interp_take_pairing(true, &paired)) take_pair(paired);
      return;
    }
    bool in_between;
    if (queued && !dropped) {
      gfx_take_queued_locked();
      loop.taken++;
      host_mutex_unlock(lock);
      in_between = handle_taken(queued, blend);
    } else {
      host_mutex_unlock(lock);
      FrameRecord *paired = nullptr;
      // Only polls, so a pairing still running does not hold up the next in-between picture.
      if (interp_take_pairing(false, &paired)) {
        take_pair(paired);
        // Blending was switched off while this pair was in work. Its frame has not been shown yet,
        // so it is shown once, alone.
        if (!blend) {
          present_replaying(paired, nullptr, 1);
          count_presentation();
          continue;
        }
      }
      in_between = blend && loop.older;
    }
    if (in_between && loop.newest && gfx_r.device) {
      present_replaying(loop.newest, loop.older, -1);
      count_presentation();
      // Without a window there is no display to wait for, so this 1 ms pause keeps the loop from
      // spinning.
      if (!gfx_r.has_window) host_delay_ns(1000000);
    }
  }
}

// ---- test seams ----
bool gfx_loop_report_for_test(uint64_t window_start, uint64_t now, uint32_t taken, uint32_t presentations,
                              bool blend_enabled) {
  // Fills in one window's figures and runs the real rule. Hold time and the count of bad windows
  // carry over, so two slow calls in a row switch blending off.
  loop.window_start = window_start;
  loop.taken = taken;
  loop.presentations = presentations;
  report(now, blend_enabled);
  return loop.blend_allowed;
}

void gfx_main_loop_reset_for_test(void) {
  HostMutex *lock = gfx_handoff_lock();
  host_mutex_lock(lock);
  // Under the lock like the other writes of this state; the loop's own fields belong to the main
  // thread and need none.
  start_state = START_NONE;
  host_mutex_unlock(lock);
  loop = {};
  gfx_frame_interval_ns = 1e9 / 59.94;
}
