// The window's events on the thread that owns the window, the mouse-hold decision, the main
// thread's loop while the overlay menu is open, and the paused time the emulated clock leaves out.
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <atomic>
#include <cstring>

#include "gfx/gfx.h"
#include "gfx/gfx_callbacks.h"
#include "gfx/gfx_internal.h"
#include "gfx/renderer.h"
#include "guest/program_table.h"
#include "host/clock.h"
#include "host/thread.h"

// Drains the SDL event queue into settings, mouse state and menu input, and keeps count of the
// time spent paused. In a pump each event first updates the local state, then goes to the overlay,
// and reaches the global keys only if the overlay did not take it. The mouse hold is decided once
// the queue is empty, from what the events left behind. The menu loop and the paused-time query
// share their timestamps under pause_lock.
static std::atomic<uint32_t> window_owner;
// Set by Escape outside the menu; a mouse click or the loss of focus clears it.
static bool escape_released;
// -1 matches neither held nor not held, so the first decision is logged.
static int32_t mouse_reported = -1;

static SDL_SpinLock pause_lock;
static uint64_t pause_started_ns, paused_total_ns;
static std::atomic<int> paused;

void gfx_note_window_owner(void) { window_owner.store(host_current_thread_id()); }

static bool menu_open(const GfxCallbacks *cb) { return cb->overlay_menu_open && cb->overlay_menu_open(); }

// The window geometry follows into the settings unless the window is full screen or maximised.
static void keep_geometry(const GfxCallbacks *cb) {
  uint32_t flags = SDL_GetWindowFlags(gfx_r.window);
  if (flags & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_FULLSCREEN_DESKTOP)) return;
  bool maximized = (flags & SDL_WINDOW_MAXIMIZED) != 0;
  cb->set_window_maximized(maximized);
  // Position and size are not stored while maximised, so the settings keep the geometry to return
  // to.
  if (maximized) return;
  int x, y, w, h;
  SDL_GetWindowPosition(gfx_r.window, &x, &y);
  SDL_GetWindowSize(gfx_r.window, &w, &h);
  cb->set_window(x, y, w, h);
}

static void global_key(const GfxCallbacks *cb, const SDL_KeyboardEvent &key) {
  SDL_Keycode code = key.keysym.sym;
  if (code == SDLK_F11) {
    cb->dump_threads();
    program_waits_report();
  } else if (code == SDLK_RETURN && (key.keysym.mod & KMOD_ALT) && gfx_r.has_window) {
    bool on = !*cb->fullscreen;
    cb->set_fullscreen(on);
    SDL_SetWindowFullscreen(gfx_r.window, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    cb->save_settings();
  } else if (code == SDLK_F12) {
    // The capture starts two frames ahead: pressed at frame 100, it takes 102. A configured length
    // of 0 becomes one frame.
    uint64_t frame = gfx_frame_number() + 2;
    uint32_t length = gfx_capture_length();
    gfx_set_capture(frame, length ? length : 1);
    SDL_Log("capture: frame %llu", (unsigned long long)frame);
  }
}

static void decide_mouse_hold(const GfxCallbacks *cb) {
  int32_t mode = *cb->mouse_aim;
  // While program 1 is current, mode 2 acts as mode 1: relative motion instead of a hidden cursor.
  if (mode == 2 && program_current() == 1) mode = 1;
  bool menu = menu_open(cb);
  bool front = (SDL_GetWindowFlags(gfx_r.window) & SDL_WINDOW_INPUT_FOCUS) != 0;
  bool held = mode != 0 && !escape_released && !menu && front;
  bool relative = held && mode == 1, hidden = held && mode == 2;
  // Runs on every pump, so SDL's present state is asked first and changed only when it differs.
  if ((SDL_GetRelativeMouseMode() == SDL_TRUE) != relative) SDL_SetRelativeMouseMode(relative ? SDL_TRUE : SDL_FALSE);
  if (hidden) {
    if (SDL_ShowCursor(SDL_QUERY) == SDL_ENABLE) SDL_ShowCursor(SDL_DISABLE);
  } else if (!relative && SDL_ShowCursor(SDL_QUERY) == SDL_DISABLE) {
    SDL_ShowCursor(SDL_ENABLE);
  }
  if (cb->mouse_arm_buttons) cb->mouse_arm_buttons(held);
  // Logs only when held changes; a new reason for not being held is not logged by itself.
  if ((int32_t)held == mouse_reported) return;
  mouse_reported = held;
  const char *reason[4] = {"", "", "", ""};
  if (!held) {
    if (mode == 0)
      reason[0] = " (mouse aim off)";
    else if (escape_released)
      reason[1] = " (Escape gave it back; a click takes it)";
    else if (menu)
      reason[2] = " (the menu is open)";
    else
      reason[3] = " (the window is not in front)";
  }
  SDL_Log("mouse: %s%s%s%s%s", held ? "held by the game" : "not held", reason[0], reason[1], reason[2], reason[3]);
}

bool gfx_pump_events(void) {
  uint32_t owner = window_owner.load();
  // Before an owner is noted the id is 0 and any thread may pump. Afterwards a call from another
  // thread leaves the queue alone and reports the window as open.
  if (owner && owner != host_current_thread_id()) return true;
  const GfxCallbacks *cb = gfx_callbacks();
  bool open = true;
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    switch (e.type) {
      case SDL_QUIT: open = false; break;
      case SDL_MOUSEMOTION:
        if (gfx_r.has_window && SDL_GetRelativeMouseMode() && cb->mouse_add_motion)
          cb->mouse_add_motion((float)e.motion.xrel, (float)e.motion.yrel);
        break;
      case SDL_KEYDOWN:
        // Asked before the overlay sees the key, so an Escape that closes the menu does not also
        // release the mouse.
        if (e.key.keysym.sym == SDLK_ESCAPE && !menu_open(cb)) escape_released = true;
        break;
      case SDL_MOUSEBUTTONDOWN: escape_released = false; break;
      case SDL_WINDOWEVENT:
        switch (e.window.event) {
          case SDL_WINDOWEVENT_FOCUS_LOST: escape_released = false; break;
          case SDL_WINDOWEVENT_MOVED:
          case SDL_WINDOWEVENT_RESIZED:
          case SDL_WINDOWEVENT_MAXIMIZED:
          case SDL_WINDOWEVENT_RESTORED:
            if (gfx_r.has_window) keep_geometry(cb);
            break;
          default: break;
        }
        break;
      default: break;
    }
    if (cb->overlay_event && cb->overlay_event(&e)) continue;
    if (e.type == SDL_KEYDOWN && !e.key.repeat) global_key(cb, e.key);
  }
  if (!gfx_r.has_window) return open;
  decide_mouse_hold(cb);
  return open;
}

void gfx_pause_while_menu_open(void) {
  const GfxCallbacks *cb = gfx_callbacks();
  gfx_set_menu_hold(true);
  // The start time and the flag change under one lock, so gfx_paused_ns cannot pair the flag with
  // an older start.
  SDL_AtomicLock(&pause_lock);
  pause_started_ns = host_clock_ns();
  paused.store(1);
  SDL_AtomicUnlock(&pause_lock);
  if (cb->mixer_set_paused) cb->mixer_set_paused(true);
  while (menu_open(cb)) {
    gfx_check_window_open();
    if (GpuCommandBuffer *cmd = gpu_acquire_command_buffer(gfx_r.device)) {
      gfx_window_pass(cmd);
      gpu_submit(cmd);
    }
    // Without a window no presentation can pace the loop, so it sleeps about 16 ms per round.
    if (!gfx_r.has_window) host_delay_ns(16000000);
  }
  if (cb->mixer_set_paused) cb->mixer_set_paused(false);
  SDL_AtomicLock(&pause_lock);
  // Adding the stretch and lowering the flag in one locked step keeps a reader from counting it
  // twice or missing it.
  paused_total_ns += host_clock_ns() - pause_started_ns;
  paused.store(0);
  SDL_AtomicUnlock(&pause_lock);
  gfx_set_menu_hold(false);
}

bool gfx_is_paused(void) { return paused.load(std::memory_order_relaxed) != 0; }

// Includes a pause still running: 5 s from earlier pauses and 2 s into this one give 7 s.
uint64_t gfx_paused_ns(void) {
  SDL_AtomicLock(&pause_lock);
  uint64_t total = paused_total_ns;
  if (paused.load()) total += host_clock_ns() - pause_started_ns;
  SDL_AtomicUnlock(&pause_lock);
  return total;
}

// Goes from window units to drawable pixels, then to a fraction of the picture, then to game
// units. With a window 1000 wide, a drawable of 2000 and a picture at 200 of width 1600, mouse x
// 500 becomes 1000, then 0.5, then 320 of 640. Positions outside the picture are not clamped, and
// on false the outputs stay unwritten.
bool gfx_window_to_game(float *x, float *y) {
  float rect[4], game[2];
  SDL_AtomicLock(&gfx_r.picture_lock);
  memcpy(rect, gfx_r.picture_rect, sizeof rect);
  memcpy(game, gfx_r.game_size, sizeof game);
  SDL_AtomicUnlock(&gfx_r.picture_lock);
  if (!gfx_r.has_window || rect[2] <= 0 || rect[3] <= 0) return false;
  int mx = 0, my = 0, w = 0, h = 0, pw = 0, ph = 0;
  SDL_GetMouseState(&mx, &my);
  SDL_GetWindowSize(gfx_r.window, &w, &h);
  SDL_Vulkan_GetDrawableSize(gfx_r.window, &pw, &ph);
  float fx = (float)mx, fy = (float)my;
  if (w > 0) fx = fx * (float)pw / (float)w;
  if (h > 0) fy = fy * (float)ph / (float)h;
  *x = (fx - rect[0]) / rect[2] * game[0];
  *y = (fy - rect[1]) / rect[3] * game[1];
  return true;
}

void gfx_events_reset_for_test(void) {
  // With the owner back at 0, the next test may pump from whichever thread it uses.
  window_owner.store(0);
  escape_released = false;
  mouse_reported = -1;
  paused_total_ns = pause_started_ns = 0;
  paused.store(0);
}
