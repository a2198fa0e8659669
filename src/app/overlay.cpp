// The overlay menu's items, pages and rules, and its input: keys, pad buttons, mouse and touch,
// the binding capture of the Controls page, the input hold after closing, the Lossless.dll dialog
// and the launcher's interface.
#include "app/overlay.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/bindings.h"
#include "app/patches.h"
#include "app/settings.h"
#include "app/startup.h"
#include "audio/mixer.h"
#include "framegen/lsfg_status.h"
#include "gfx/gfx.h"
#include "guest/program_table.h"
#include "host/dialog.h"

OverlayState &overlay_mutable_state(void);

namespace {

OverlayState state_at_start(void) {
  OverlayState s = {};
  s.dirty = true;
  return s;
}
OverlayState ov = state_at_start();

// The input hold, read by the guest thread.
std::atomic<bool> hold_open{false}, hold_just_closed{false};

// The Lossless.dll path chosen on the dialog's thread, handed over by the flag.
char pending_dll[OVERLAY_PATH_MAX];
std::atomic<int> pending_dll_set{0};

struct PageList {
  const char *title;
  const int *game;
  int game_count;
  const int *launcher;
  int launcher_count;
};

const int page0_game[] = {46, 48, 49, 50, 29, 30, 31};
const int page0_launcher[] = {32, 33, 34, 46, 48, 49, 50, 29, 38};
const int page1_game[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 40, 47, 52};
const int page1_launcher[] = {0, 1, 2, 3, 4, 5, 6, 37, 7, 8, 9, 10, 40, 47, 52};
const int page2[] = {39, 41, 42, 43, 44, 45, 52};
const int page3[] = {11, 23, 24, 52};
const int page4[] = {19, 20, 21, 22, 52};
const int page5_game[] = {16, 17, 18, 14, 15, 12, 13, 28, 52};
const int page5_launcher[] = {16, 17, 18, 14, 15, 12, 13, 35, 28, 52};

#define LIST(a) a, (int)(sizeof a / sizeof a[0])
const PageList pages[OVERLAY_PAGE_COUNT] = {
    {"OPTIONS", LIST(page0_game), LIST(page0_launcher)},     {"DISPLAY", LIST(page1_game), LIST(page1_launcher)},
    {"PICTURE", LIST(page2), LIST(page2)},                   {"SOUND", LIST(page3), LIST(page3)},
    {"GAMEPLAY", LIST(page4), LIST(page4)},                  {"ADVANCED", LIST(page5_game), LIST(page5_launcher)},
};
#undef LIST

struct ItemText {
  int item;
  const char *label;
  const char *help;  // null: worked out by help_text
};
const ItemText item_texts[] = {
    {0, "Resolution", "Multiples of 640x480."},
    {1, "Anti-aliasing", nullptr},
    {2, "Texture filter", "Anisotropic: sharper far away."},
    {3, "Aspect ratio", nullptr},
    {4, "HUD", "21:9: HUD centered or at edges."},
    {5, "Fit to window", "Bars, stretched or zoomed."},
    {6, "Movies", nullptr},
    {7, "TV softening", "A slight TV-like blur."},
    {8, "VSync", "Fast/Off: more fps. Off tears."},
    {9, "Frame rate", "60 is default."},
    {10, "Shadows", "Low: lighter on the GPU."},
    {11, "Master", "Everything the game plays."},
    {12, "Show FPS", "Frames per second, top left."},
    {13, "Shader note", "\"Building shaders\" bottom right while new ones are made."},
    {14, "Vertex programs", "GPU is faster."},
    {15, "Fixed function", "GPU is faster."},
    {16, "Frame gen.", nullptr},
    {17, "LS mode", "Performance: lighter, rougher."},
    {18, "Lossless.dll", "OK: choose; Left: look for it."},
    {19, "Velmora's Box", "All open: every extra unlocked."},
    {20, "Skip logos", "A press skips the boot logos."},
    {21, "Skip launcher", "Start at once. Shift: launcher."},
    {22, "Vibration", "Controller rumble strength."},
    {23, "Output", nullptr},
    {24, "3D sound", nullptr},
    {28, "About", "Kavo Recomp: Tessarin Kavo, running natively."},
    {29, "Controls", "Keys, pad and mouse."},
    {30, "Close", "Back to the game."},
    {31, "Quit game", "Unsaved progress is lost."},
    {32, "Start game", nullptr},
    {33, "Game files", "A disc image or a folder."},
    {34, "Save file", ""},
    {35, "Graphics", "The graphics API."},
    {37, "Fullscreen", "Fullscreen or a window."},
    {38, "Exit", "Quit."},
    {39, "Look", "CRT: richer, like an old TV."},
    {40, "Bloom", "A glow around bright lights."},
    {41, "Brightness", "Lighter or darker overall."},
    {42, "Contrast", "Darks darker, lights lighter."},
    {43, "Gamma", "Above 1 lifts the midtones."},
    {44, "Saturation", "How strong the colors are."},
    {45, "Reset picture", "Back to the game's own picture."},
    {46, "Display", "Resolution, aspect, window."},
    {47, "Picture", "CRT look, brightness, color."},
    {48, "Sound", "Volume, stereo or 5.1."},
    {49, "Gameplay", "Velmora's Box, boot logos."},
    {50, "Advanced", "Frame generation and more."},
    {52, "Back", "Back to the main list."},
};

const ItemText *find_text(int item) {
  for (const ItemText &t : item_texts)
    if (t.item == item) return &t;
  return nullptr;
}

const int resolution_steps[] = {2, 3, 4, 6, 8, 10, 12, 14, 16};
const int anisotropy_steps[] = {1, 2, 4, 8, 16};
struct AaChoice {
  int msaa;
  bool fxaa;
};
const AaChoice aa_choices[] = {{1, false}, {1, true}, {2, false}, {4, false}, {8, false}};
const char *const aa_names[] = {"Off", "FXAA", "2x", "4x", "8x MSAA"};

int resolution_index(int value) {
  for (int i = 0; i < 8; i++)
    if (resolution_steps[i] >= value) return i;
  return 8;
}
int anisotropy_index(int value) {
  return value < 2 ? 0 : value < 4 ? 1 : value < 8 ? 2 : value < 16 ? 3 : 4;
}
int aa_index(const Settings *s) {
  for (int i = 0; i < 5; i++)
    if (aa_choices[i].msaa == s->msaa && (aa_choices[i].fxaa == (s->fxaa != 0) || s->msaa != 1)) return i;
  return 5;
}
int frame_gen_choice(const Settings *s) {
  if (s->lsfg_multiplier > 1) return s->lsfg_multiplier;
  return s->frame_interp ? 1 : 0;
}

int wrap(int v, int n) { return ((v % n) + n) % n; }
int clamp_step(int v, int delta, int step, int lo, int hi) { return settings_clamp(v + delta * step, lo, hi); }

bool program1_in_game(void) { return !ov.launcher && program_current() == 1; }

// The widescreen adaptation knows whether the running game took the aspect it was started with.
bool aspect_change_needs_restart(void) { return patch_aspect_changed(); }

const char *onoff(bool on) { return on ? "On" : "Off"; }

void copy_text(char *out, size_t size, const char *text) {
  if (size) snprintf(out, size, "%s", text);
}

const char *last_component(const char *path) {
  const char *a = strrchr(path, '/'), *b = strrchr(path, '\\');
  const char *cut = a > b ? a : b;
  return cut ? cut + 1 : path;
}

bool controls_row_has_binding(int row) { return row >= 0 && row < BINDING_ACTION_COUNT; }

void menu_dirty(void) { ov.dirty = true; }

}  // namespace

OverlayState &overlay_mutable_state(void) { return ov; }
const OverlayState *overlay_state(void) { return &ov; }

void overlay_test_reset(void) {
  ov = state_at_start();
  hold_open = false;
  hold_just_closed = false;
  pending_dll_set = 0;
}

// ---- the model ----

const char *overlay_item_label(int item) {
  if (item == OVERLAY_ITEM_QUIT && ov.quit_armed) return "Quit? Press again";
  if (item == OVERLAY_ITEM_START && !ov.usable) return "Start game (no files)";
  const ItemText *t = find_text(item);
  return t ? t->label : "?";
}

const char *overlay_page_title(int page) { return page >= 0 && page < OVERLAY_PAGE_COUNT ? pages[page].title : ""; }

bool overlay_item_is_action(int item) {
  return item == 18 || (item >= 28 && item <= 33) || item == 35 || item == 38 || (item >= 45 && item <= 52);
}
bool overlay_item_has_bar(int item) { return item == 11 || item == 22 || (item >= 41 && item <= 44); }

bool overlay_item_ignored(int item) {
  static const int ignored[] = {0, 2, 3, 4, 6, 9, 10, 14, 15, 16, 19, 20};
  if (!program1_in_game()) return false;
  for (int i : ignored)
    if (i == item) return true;
  return false;
}

float overlay_item_value(int item, char *buf, size_t size) {
  const Settings *s = settings_get();
  copy_text(buf, size, "");
  switch (item) {
    case 0: {
      snprintf(buf, size, "%gx", s->render_scale / 2.0);
      return -1;
    }
    case 1:
      if (s->msaa < 2)
        copy_text(buf, size, s->fxaa ? "FXAA" : "Off");
      else
        snprintf(buf, size, "%dx MSAA", s->msaa);
      return -1;
    case 2:
      if (s->anisotropy > 1)
        snprintf(buf, size, "%dx", s->anisotropy);
      else
        copy_text(buf, size, "Off");
      return -1;
    case 3: {
      static const char *const names[] = {"4:3", "16:9", "21:9"};
      copy_text(buf, size, names[settings_clamp(s->aspect, 0, 2)]);
      return -1;
    }
    case 4: copy_text(buf, size, s->hud_edges ? "Edges" : "Centered"); return -1;
    case 5: {
      static const char *const names[] = {"Bars", "Stretch", "Zoom"};
      copy_text(buf, size, names[settings_clamp(s->fit, 0, 2)]);
      return -1;
    }
    case 6: {
      static const char *const names[] = {"Original", "Bars", "Stretch", "Zoom"};
      copy_text(buf, size, names[settings_clamp(s->movie_fit, 0, 3)]);
      return -1;
    }
    case 7: copy_text(buf, size, onoff(s->soft_filter)); return -1;
    case 8: {
      static const char *const names[] = {"On", "Fast", "Off"};
      copy_text(buf, size, names[settings_clamp(s->vsync, 0, 2)]);
      return -1;
    }
    case 9: copy_text(buf, size, s->frame_rate ? "30" : "60"); return -1;
    case 10: copy_text(buf, size, s->shadows ? "Low" : "High"); return -1;
    case 11: snprintf(buf, size, "%d%%", s->master_volume); return s->master_volume / 100.0f;
    case 12: copy_text(buf, size, onoff(s->show_fps)); return -1;
    case 13: copy_text(buf, size, onoff(s->show_building)); return -1;
    case 14: copy_text(buf, size, s->gpu_vertex ? "GPU" : "CPU"); return -1;
    case 15: copy_text(buf, size, s->gpu_fixed ? "GPU" : "CPU"); return -1;
    case 16: {
      static const char *const names[] = {"Off", "Interp.", "LS 2x", "LS 3x", "LS 4x"};
      copy_text(buf, size, names[settings_clamp(frame_gen_choice(s), 0, 4)]);
      return -1;
    }
    case 17: copy_text(buf, size, s->lsfg_performance ? "Performance" : "Quality"); return -1;
    case 18:
      if (s->lsfg_dll[0]) {
        snprintf(buf, size, "%.14s", last_component(s->lsfg_dll));
      } else {
        char found[OVERLAY_PATH_MAX];
        copy_text(buf, size, lsfg_find_dll(settings_data_folder(), found, sizeof found) ? "Found" : "Missing");
      }
      return -1;
    case 19: copy_text(buf, size, s->unlock_box ? "All open" : "Normal"); return -1;
    case 20: copy_text(buf, size, onoff(s->skip_logos)); return -1;
    case 21: copy_text(buf, size, onoff(s->skip_launcher)); return -1;
    case 22:
      if (s->rumble > 0)
        snprintf(buf, size, "%d%%", s->rumble);
      else
        copy_text(buf, size, "Off");
      return s->rumble / 100.0f;
    case 23: {
      static const char *const names[] = {"Stereo", "Headphones", "5.1"};
      copy_text(buf, size, names[settings_clamp(s->audio_3d, 0, 2)]);
      return -1;
    }
    case 24: copy_text(buf, size, onoff(s->audio_hrtf)); return -1;
    case 28: snprintf(buf, size, "v%s", startup_version); return -1;
    case 29:
    case 46:
    case 47:
    case 48:
    case 49:
    case 50: copy_text(buf, size, ">"); return -1;
    case 33: {
      const char *t = ov.game_files[0] ? ov.game_files : "-";
      size_t n = strlen(t);
      if (n > 16)
        snprintf(buf, size, "..%s", t + n - 14);
      else
        copy_text(buf, size, t);
      return -1;
    }
    case 34:
      snprintf(buf, size, "%d%s", s->save_slot, settings_save_slot_in_use(s->save_slot) ? "" : " (empty)");
      return -1;
    case 35: copy_text(buf, size, "Vulkan"); return -1;
    case 37: copy_text(buf, size, onoff(s->fullscreen)); return -1;
    case 39: copy_text(buf, size, s->picture_crt ? "CRT" : "Original"); return -1;
    case 40: {
      static const char *const names[] = {"Off", "Low", "High"};
      copy_text(buf, size, names[settings_clamp(s->bloom, 0, 2)]);
      return -1;
    }
    case 41: snprintf(buf, size, "%+d", s->picture_brightness); return (s->picture_brightness + 50) / 100.0f;
    case 42: snprintf(buf, size, "%d%%", s->picture_contrast); return (s->picture_contrast - 50) / 100.0f;
    case 43:
      snprintf(buf, size, "%d.%02d", s->picture_gamma / 100, s->picture_gamma % 100);
      return (s->picture_gamma - 50) / 150.0f;
    case 44: snprintf(buf, size, "%d%%", s->picture_saturation); return s->picture_saturation / 200.0f;
    default: return -1;
  }
}

const char *overlay_help_text(int item) {
  const Settings *s = settings_get();
  if (overlay_item_ignored(item)) return "No effect on Tessarin: it draws its own picture.";
  switch (item) {
    case 1:
      return program1_in_game() ? "Tessarin: only FXAA applies." : "Smoother edges. MSAA is best.";
    case 3:
      return aspect_change_needs_restart() ? "Restart to switch 4:3/wide." : "Wider shows more to the sides.";
    case 6: {
      static const char *const help[] = {"As the game frames it.", "The whole film, its own shape.",
                                         "Film stretched to the window.", "Film fills; edges cut off."};
      return help[settings_clamp(s->movie_fit, 0, 3)];
    }
    case 16: {
      int choice = frame_gen_choice(s);
      if (ov.launcher) return s->lsfg_multiplier < 2 ? "Interp.: our own blending." : "LS: Lossless Scaling's frames.";
      bool running = gfx_lsfg_active();
      if (choice >= 2 && !running && lsfg_status_text()[0]) return "Can't run here: see the log.";
      if ((choice >= 2) == running) return choice >= 2 ? "60 fps x this; needs that Hz." : "Smooth motion above 60 fps.";
      return "Takes effect at the next start.";
    }
    case 23: {
      static const char *const help[] = {"Two speakers or a TV.", "Headphones: sounds around you.",
                                         "5.1 speakers: sound all around."};
      return help[settings_clamp(s->audio_3d, 0, 2)];
    }
    case 24:
      if (s->audio_hrtf) return "3D Filter";
      return s->audio_3d == 2 ? "Panned around the speakers." : "A plain left/right pan.";
    case 32: return ov.usable ? "Play." : "Choose your game files first.";
    default: {
      const ItemText *t = find_text(item);
      return t && t->help ? t->help : "";
    }
  }
}

const int *overlay_page_items(int *count) {
  const PageList &p = pages[settings_clamp(ov.page, 0, OVERLAY_PAGE_COUNT - 1)];
  *count = ov.launcher ? p.launcher_count : p.game_count;
  return ov.launcher ? p.launcher : p.game;
}

int overlay_item_index(int item) {
  int n = 0;
  const int *items = overlay_page_items(&n);
  for (int i = 0; i < n; i++)
    if (items[i] == item) return i;
  return 0;
}

void overlay_open_page(int page) {
  ov.page = settings_clamp(page, 0, OVERLAY_PAGE_COUNT - 1);
  ov.row = 0;
  menu_dirty();
}

void overlay_back(void) {
  int left = ov.page;
  ov.page = ov.page == 2 ? 1 : 0;
  ov.row = left > 0 ? overlay_item_index(OVERLAY_ITEM_DISPLAY + left - 1) : 0;
  menu_dirty();
}

void overlay_move(int delta) {
  int count = OVERLAY_CONTROLS_ROWS;
  if (!ov.controls) overlay_page_items(&count);
  if (count > 0) ov.row = wrap(ov.row + delta, count);
  ov.quit_armed = false;
  menu_dirty();
}

void overlay_quit(void) {
  if (!ov.quit_armed) {
    ov.quit_armed = true;
  } else {
    SDL_Event e = {};
    e.type = SDL_QUIT;
    SDL_PushEvent(&e);
  }
  menu_dirty();
}

void overlay_controls_change(int a, int b) {
  Settings *s = settings_get();
  bool left = a < 0;
  int row = ov.row;
  if (row == 16) {
    s->mouse_aim = wrap(s->mouse_aim + (left ? 2 : 1), 3);
  } else if (row == 17) {
    s->mouse_speed = settings_clamp(s->mouse_speed + 10 * b, 10, 400);
  } else if (row == 18) {
    s->dual_stick = !s->dual_stick;
  } else if (row == 20 || (row == 19 && left)) {
    ov.controls = false;
    ov.row = overlay_item_index(OVERLAY_ITEM_CONTROLS);
  } else if (row == 19) {
    bindings_reset();
  } else if (controls_row_has_binding(row)) {
    if (left) {
      InputBinding &bind = bindings_get()[row];
      bind.key = 0, bind.pad = -1, bind.mouse = 0;
    } else {
      ov.waiting = true;
    }
  }
  menu_dirty();
}

void overlay_change_item(int delta) {
  int n = 0;
  const int *items = overlay_page_items(&n);
  if (ov.row < 0 || ov.row >= n) return;
  int item = items[ov.row];
  if (overlay_item_ignored(item)) return;
  Settings *s = settings_get();
  bool forward = delta > 0;
  switch (item) {
    case 0: s->render_scale = resolution_steps[settings_clamp(resolution_index(s->render_scale) + delta, 0, 8)]; break;
    case 1: {
      const AaChoice &c = aa_choices[settings_clamp(aa_index(s) + delta, 0, 4)];
      s->msaa = c.msaa, s->fxaa = c.fxaa;
      break;
    }
    case 2: s->anisotropy = anisotropy_steps[settings_clamp(anisotropy_index(s->anisotropy) + delta, 0, 4)]; break;
    case 3: s->aspect = wrap(s->aspect + delta, 3); break;
    case 4: s->hud_edges = !s->hud_edges; break;
    case 5: s->fit = wrap(s->fit + delta, 3); break;
    case 6: s->movie_fit = wrap(s->movie_fit + delta, 4); break;
    case 7: s->soft_filter = !s->soft_filter; break;
    case 8: s->vsync = wrap(s->vsync + (forward ? 1 : 2), 3); break;
    case 9: s->frame_rate = !s->frame_rate; break;
    case 10: s->shadows = !s->shadows; break;
    case 11: s->master_volume = clamp_step(s->master_volume, delta, 5, 0, 100); break;
    case 12: s->show_fps = !s->show_fps; break;
    case 13: s->show_building = !s->show_building; break;
    case 14: s->gpu_vertex = !s->gpu_vertex; break;
    case 15: s->gpu_fixed = !s->gpu_fixed; break;
    case 16: {
      int choice = settings_clamp(frame_gen_choice(s) + delta, 0, 4);
      s->frame_interp = choice == 1;
      s->lsfg_multiplier = choice >= 2 ? choice : 1;
      break;
    }
    case 17: s->lsfg_performance = !s->lsfg_performance; break;
    case 18:
      if (forward)
        overlay_choose_dll();
      else
        s->lsfg_dll[0] = 0;
      break;
    case 19: s->unlock_box = !s->unlock_box; break;
    case 20: s->skip_logos = !s->skip_logos; break;
    case 21: s->skip_launcher = !s->skip_launcher; break;
    case 22: s->rumble = settings_clamp((s->rumble + 10 * delta) / 10 * 10, 0, 100); break;
    case 23:
      s->audio_3d = wrap(s->audio_3d + delta, 3);
      mixer_apply_output_setting();
      break;
    case 24: s->audio_hrtf = !s->audio_hrtf; break;
    case 29:
      if (forward) ov.controls = true, ov.row = 0, ov.waiting = false;
      break;
    case 30:
      if (forward) overlay_set_open(false);
      break;
    case 31:
      if (forward) overlay_quit();
      break;
    case 32:
      if (forward && ov.usable) ov.launcher_action = 1;
      break;
    case 33:
      if (forward) ov.launcher_action = 2;
      break;
    case 34: s->save_slot = wrap(s->save_slot - 1 + delta, 3) + 1; break;
    case 37: s->fullscreen = !s->fullscreen; break;
    case 38:
      if (forward) ov.launcher_action = 3;
      break;
    case 39: s->picture_crt = !s->picture_crt; break;
    case 40: s->bloom = clamp_step(s->bloom, delta, 1, 0, 2); break;
    case 41: s->picture_brightness = clamp_step(s->picture_brightness, delta, 5, -50, 50); break;
    case 42: s->picture_contrast = clamp_step(s->picture_contrast, delta, 5, 50, 150); break;
    case 43: s->picture_gamma = clamp_step(s->picture_gamma, delta, 5, 50, 200); break;
    case 44: s->picture_saturation = clamp_step(s->picture_saturation, delta, 5, 0, 200); break;
    case 45:
      if (forward) {
        s->picture_crt = 0, s->picture_saturation = 100, s->bloom = 0;
        s->picture_brightness = 0, s->picture_gamma = 100, s->picture_contrast = 100;
      }
      break;
    case 46:
    case 47:
    case 48:
    case 49:
    case 50:
      if (forward) overlay_open_page(item - OVERLAY_ITEM_DISPLAY + 1);
      break;
    case 52:
      if (forward) overlay_back();
      break;
    default: break;
  }
  menu_dirty();
}

// ---- input ----

void overlay_set_open(bool open) {
  if (open == ov.open) return;
  ov.open = open;
  hold_open = open;
  ov.quit_armed = false;
  menu_dirty();
  if (!open) {
    hold_just_closed = true;
    settings_save();
    settings_log_summary();
  } else {
    ov.page = 0, ov.row = 0, ov.waiting = false, ov.controls = false;
  }
}

bool overlay_menu_open(void) { return ov.open; }

static bool toggle(void) {
  if (!ov.launcher) overlay_set_open(!ov.open);
  return true;
}

void overlay_action(int a) {
  if (ov.controls) {
    switch (a) {
      case 1: overlay_move(-1); break;
      case 2: overlay_move(1); break;
      case 3: overlay_controls_change(-1, -1); break;
      case 4:
      case 5: overlay_controls_change(0, 1); break;
      case 6:
        ov.controls = false, ov.waiting = false;
        ov.row = overlay_item_index(OVERLAY_ITEM_CONTROLS);
        menu_dirty();
        break;
      default: break;
    }
    return;
  }
  switch (a) {
    case 1: overlay_move(-1); break;
    case 2: overlay_move(1); break;
    case 3: overlay_change_item(-1); break;
    case 4:
    case 5: overlay_change_item(1); break;
    case 6:
      if (ov.page > 0)
        overlay_back();
      else if (!ov.launcher)
        overlay_set_open(false);
      break;
    default: break;
  }
}

static void stop_waiting(void) {
  ov.waiting = false;
  menu_dirty();
}

bool overlay_rebind_input(const SDL_Event *e) {
  if (!controls_row_has_binding(ov.row)) {
    stop_waiting();
    return false;
  }
  InputBinding &bind = bindings_get()[ov.row];
  switch (e->type) {
    case SDL_KEYDOWN:
      if (e->key.repeat) return false;
      if (e->key.keysym.sym != SDLK_ESCAPE && e->key.keysym.sym != SDLK_F1) bind.key = e->key.keysym.scancode;
      stop_waiting();
      return true;
    case SDL_KEYUP:
    case SDL_MOUSEBUTTONUP:
    case SDL_CONTROLLERBUTTONUP: return true;
    case SDL_MOUSEBUTTONDOWN:
      if (e->button.button < 1 || e->button.button > 5) return false;
      bind.mouse = e->button.button;
      stop_waiting();
      return true;
    case SDL_CONTROLLERAXISMOTION:
      if ((e->caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT || e->caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT) &&
          e->caxis.value > 16000) {
        bind.pad = BINDING_PAD_AXIS_BASE + e->caxis.axis;
        stop_waiting();
      }
      return true;
    case SDL_CONTROLLERBUTTONDOWN:
      bind.pad = e->cbutton.button;
      stop_waiting();
      return true;
    default: return false;
  }
}

bool overlay_event(const SDL_Event *e) {
  if (ov.open && ov.waiting) return overlay_rebind_input(e);
  switch (e->type) {
    case SDL_KEYDOWN: {
      SDL_Keycode k = e->key.keysym.sym;
      if (k == SDLK_F1) return e->key.repeat ? ov.open : toggle();
      if (!ov.open) return false;
      int a = 0;
      if (k == SDLK_BACKSPACE || k == SDLK_ESCAPE)
        a = 6;
      else if (k == SDLK_RETURN || k == SDLK_SPACE)
        a = 5;
      else if (k == SDLK_RIGHT)
        a = 4;
      else if (k == SDLK_LEFT)
        a = 3;
      else if (k == SDLK_DOWN)
        a = 2;
      else if (k == SDLK_UP)
        a = 1;
      if (a) overlay_action(a);
      return true;
    }
    case SDL_KEYUP: return ov.open;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (!ov.open) return false;
      if (e->type == SDL_MOUSEBUTTONDOWN && e->button.button == SDL_BUTTON_LEFT)
        overlay_mouse_event(e->button.windowID, (float)e->button.x, (float)e->button.y,
                            e->button.which == SDL_TOUCH_MOUSEID);
      return true;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: {
      bool down = e->type == SDL_CONTROLLERBUTTONDOWN;
      uint8_t b = e->cbutton.button;
      if (b == SDL_CONTROLLER_BUTTON_START) ov.start_held = down;
      if (b == SDL_CONTROLLER_BUTTON_BACK) ov.back_held = down;
      if (down && (b == SDL_CONTROLLER_BUTTON_START || b == SDL_CONTROLLER_BUTTON_BACK) && ov.start_held &&
          ov.back_held)
        return toggle();
      if (!ov.open) return false;
      if (!down) return true;
      int a = 0;
      switch (b) {
        case SDL_CONTROLLER_BUTTON_A: a = 5; break;
        case SDL_CONTROLLER_BUTTON_DPAD_UP: a = 1; break;
        case SDL_CONTROLLER_BUTTON_DPAD_DOWN: a = 2; break;
        case SDL_CONTROLLER_BUTTON_DPAD_LEFT: a = 3; break;
        case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: a = 4; break;
        case SDL_CONTROLLER_BUTTON_B: a = 6; break;
        default: break;
      }
      if (a) overlay_action(a);
      return true;
    }
    default: return false;
  }
}

bool overlay_click_value(int item, int row, float cx) {
  const OverlayLayout *l = overlay_layout();
  float right = l->box_left + 34;
  if (!overlay_item_has_bar(item) || cx < right - 17.5f || cx >= right - 5.5f) return false;
  ov.row = row;
  ov.quit_armed = false;
  float target = fminf(fmaxf((cx - (right - 16)) / 9, 0), 1);
  char text[64];
  for (int i = 0; i < 400; i++) {
    float before = overlay_item_value(item, text, sizeof text);
    int step = target > before ? 1 : -1;
    overlay_change_item(step);
    float after = overlay_item_value(item, text, sizeof text);
    if (fabsf(after - target) >= fabsf(before - target)) {
      if (after != before) overlay_change_item(-step);
      break;
    }
  }
  menu_dirty();
  return true;
}

void overlay_mouse_event(uint32_t window_id, float x, float y, bool touch) {
  float d = 1;
  if (SDL_Window *w = window_id ? SDL_GetWindowFromID(window_id) : nullptr) {
    int ww = 0, wh = 0, pw = 0, ph = 0;
    SDL_GetWindowSize(w, &ww, &wh);
    SDL_GetWindowSizeInPixels(w, &pw, &ph);
    if (ww > 0 && pw > 0) d = (float)pw / (float)ww;
  }
  if (ov.rect[2] <= 0 || ov.rect[3] <= 0) return;
  const OverlayLayout *l = overlay_layout();
  if (l->column_width <= 0) return;
  float cx = (d * x - ov.rect[0]) / ov.rect[2] * 640 / l->column_width;
  float cy = (d * y - ov.rect[1]) / ov.rect[3] * 480 / 16;
  if (ov.controls) {
    float left = (l->columns - 38) / 2;
    int hit = -1;
    for (int i = 0; i < OVERLAY_CONTROLS_ROWS && hit < 0; i++) {
      float ry = i + 5.75f + (i >= 16 ? 0.5f : 0);
      if (cx >= left && cx < left + 38 && cy >= ry - 0.0625f && cy < ry + 1.0625f) hit = i;
    }
    if (hit < 0) {
      if (!touch) overlay_action(6);
      return;
    }
    if (hit != ov.row) {
      ov.row = hit;
      ov.quit_armed = false;
      menu_dirty();
      return;
    }
    overlay_action(5);
    return;
  }
  float left = l->box_left, top = l->box_top, right = left + 34;
  if (cx < left || cx >= right || cy < top || cy >= top + l->box_height) {
    if (!touch) overlay_action(6);
    return;
  }
  int n = 0;
  const int *items = overlay_page_items(&n);
  int row = (int)floorf((cy - (top + 4 - 0.4f)) / l->spacing);
  if (row < 0 || row >= n) return;
  int item = items[row];
  if (touch && overlay_click_value(item, row, cx)) return;
  if (row != ov.row) {
    ov.row = row;
    ov.quit_armed = false;
    menu_dirty();
    return;
  }
  if (overlay_item_is_action(item) || item == OVERLAY_ITEM_QUIT) {
    overlay_action(5);
    return;
  }
  if (touch)
    overlay_change_item(cx < left + 17 ? -1 : 1);
  else
    overlay_change_item(cx >= right - 16 && cx < right - 8 ? -1 : 1);
}

bool overlay_swallows_input(bool active) {
  if (hold_open.load(std::memory_order_relaxed)) return true;
  if (!hold_just_closed.load(std::memory_order_relaxed)) return false;
  if (active) return true;
  hold_just_closed.store(false, std::memory_order_relaxed);
  return false;
}

void overlay_set_picture_rect(float x, float y, float w, float h) {
  ov.rect[0] = x, ov.rect[1] = y, ov.rect[2] = w, ov.rect[3] = h;
}

void overlay_open_launcher(const char *game_files_text, bool usable) {
  menu_dirty();
  ov.launcher_action = 0;
  ov.page = 0;
  ov.launcher = true;
  ov.usable = usable;
  copy_text(ov.game_files, sizeof ov.game_files, game_files_text ? game_files_text : "");
  overlay_set_open(true);
  ov.row = usable ? 0 : 1;
  ov.waiting = false, ov.controls = false;
}

void overlay_close_launcher(void) {
  ov.open = false;
  hold_open = false;
  ov.launcher = false;
  menu_dirty();
  settings_save();
}

int overlay_take_launcher_action(void) {
  int a = ov.launcher_action;
  ov.launcher_action = 0;
  return a;
}

// ---- the Lossless.dll dialog ----

static void dll_dialog_answer(void *user, const char *const *paths, int count, const char *reason) {
  (void)user;
  overlay_dll_chosen(paths, count, reason);
}

void overlay_choose_dll(void) {
  static const HostDialogFilter filters[] = {{"Lossless.dll", "dll"}, {"All files", "*"}};
  host_dialog_open_file("Lossless.dll", filters, 2, dll_dialog_answer, nullptr);
}

void overlay_dll_chosen(const char *const *paths, int count, const char *reason) {
  if (!paths) {
    SDL_Log("overlay: Lossless.dll: %s", reason ? reason : "the dialog failed");
    return;
  }
  if (count < 1 || !paths[0]) {
    SDL_Log("overlay: Lossless.dll: %s", "nothing chosen");
    return;
  }
  if (strlen(paths[0]) >= OVERLAY_PATH_MAX) {
    SDL_Log("overlay: Lossless.dll: the path is longer than %d characters; not used", OVERLAY_PATH_MAX - 1);
    return;
  }
  if (pending_dll_set.load(std::memory_order_acquire)) {
    SDL_Log("overlay: Lossless.dll: an earlier choice is not applied yet; this one is not used");
    return;
  }
  copy_text(pending_dll, sizeof pending_dll, paths[0]);
  pending_dll_set.store(1, std::memory_order_release);
  SDL_Log("overlay: Lossless.dll chosen: %s", paths[0]);
}

void overlay_apply_chosen_paths(void) {
  if (pending_dll_set.load(std::memory_order_acquire) != 1) return;
  Settings *s = settings_get();
  copy_text(s->lsfg_dll, sizeof s->lsfg_dll, pending_dll);
  pending_dll_set.store(0, std::memory_order_release);
  menu_dirty();
  settings_save();
}
