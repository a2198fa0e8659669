// The settings record and kavorecomp.ini, one-run overrides, the data folder and the save folders.
#include "app/settings.h"

#include <SDL2/SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <initializer_list>
#include <string>

#include "app/bindings.h"
#include "host/fs.h"
#include "host/thread.h"

// The defaults are the record's initial values; nothing resets the record at run time.
static constexpr Settings settings_defaults = {
    .render_scale = 2, .msaa = 1, .aspect = 0, .hud_edges = 0, .fit = 0, .movie_fit = 0, .soft_filter = 0,
    .master_volume = 100, .show_fps = 0, .show_building = 1, .gpu_vertex = 1, .gpu_fixed = 1,
    .frame_interp = 0, .lsfg_multiplier = 1, .lsfg_performance = 0, .lsfg_dll = "", .fullscreen = 0,
    .fxaa = 0, .vsync = 0, .frame_rate = 0, .shadows = 0, .anisotropy = 1, .bloom = 0,
    .window = {0, 0, 0, 0}, .window_maximized = 0, .mouse_aim = 1, .mouse_speed = 100, .dual_stick = 0,
    .unlock_box = 0, .skip_logos = 1, .skip_launcher = 0, .rumble = 100, .touch_buttons = 0,
    .touch_size = 100, .touch_opacity = 30, .gpu_driver = "", .depth_reversed = 1, .picture_crt = 0,
    .picture_brightness = 0, .picture_contrast = 100, .picture_gamma = 100, .picture_saturation = 100,
    .audio_3d = 0, .audio_hrtf = 1, .save_slot = 1,
};

static Settings settings = settings_defaults;

Settings *settings_get(void) { return &settings; }

int settings_clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// ---- words of the enumerated settings ----

static const char *const aspect_words[] = {"4:3", "16:9", "21:9"};
static const char *const fit_words[] = {"bars", "stretch", "zoom"};
static const char *const movie_fit_words[] = {"original", "bars", "stretch", "zoom"};
static const char *const bloom_words[] = {"off", "low", "high"};
static const char *const vsync_words[] = {"on", "fast", "off"};
static const char *const touch_words[] = {"auto", "always", "off"};
static const char *const audio_3d_words[] = {"speakers", "headphones", "surround"};

// The word of a value; a value outside the list is written as the word of 0.
template <size_t N>
static const char *word_of(const char *const (&words)[N], int value) {
  return value >= 0 && value < (int)N ? words[value] : words[0];
}

// The index of a word; anything else is 0.
template <size_t N>
static int index_of(const char *const (&words)[N], const char *value) {
  for (size_t i = 1; i < N; i++)
    if (!strcmp(words[i], value)) return (int)i;
  return 0;
}

// The value's leading decimal integer; 0 when there is none.
static int leading_int(const char *value) {
  long v = strtol(value, nullptr, 10);
  return (int)(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

static void copy_text(char *out, size_t size, const char *text) {
  size_t n = strlen(text);
  if (n >= size) n = size - 1;
  memcpy(out, text, n);
  out[n] = 0;
}

// A path is copied whole or not at all: cut short, it would name another file or folder.
static bool copy_path(char *out, size_t size, const char *text) {
  size_t n = strlen(text);
  if (n >= size) return false;
  memcpy(out, text, n + 1);
  return true;
}

static void copy_path_or_report(const char *key, char *out, size_t size, const char *text) {
  if (!copy_path(out, size, text))
    SDL_Log("settings: the %s value is %zu characters long, more than the %zu a path may have; it is ignored", key,
            strlen(text), size - 1);
}

// ---- one key ----

struct ClampedKey {
  const char *key;
  int32_t Settings::*field;
  int lo, hi;
};

static const ClampedKey clamped_keys[] = {
    {"master_volume", &Settings::master_volume, 0, 100},
    {"lsfg_multiplier", &Settings::lsfg_multiplier, 1, 4},
    {"mouse_aim", &Settings::mouse_aim, 0, 2},
    {"mouse_speed", &Settings::mouse_speed, 10, 400},
    {"rumble", &Settings::rumble, 0, 100},
    {"touch_size", &Settings::touch_size, 90, 130},
    {"touch_opacity", &Settings::touch_opacity, 10, 100},
    {"picture_brightness", &Settings::picture_brightness, -50, 50},
    {"picture_contrast", &Settings::picture_contrast, 50, 150},
    {"picture_gamma", &Settings::picture_gamma, 50, 200},
    {"picture_saturation", &Settings::picture_saturation, 0, 200},
    {"save_slot", &Settings::save_slot, 1, 3},
};

struct FlagKey {
  const char *key;
  uint8_t Settings::*field;
};

static const FlagKey flag_keys[] = {
    {"hud_edges", &Settings::hud_edges},         {"soft_filter", &Settings::soft_filter},
    {"show_fps", &Settings::show_fps},           {"show_building", &Settings::show_building},
    {"gpu_vertex", &Settings::gpu_vertex},       {"gpu_fixed", &Settings::gpu_fixed},
    {"frame_interp", &Settings::frame_interp},   {"lsfg_performance", &Settings::lsfg_performance},
    {"fullscreen", &Settings::fullscreen},       {"fxaa", &Settings::fxaa},
    {"window_maximized", &Settings::window_maximized}, {"dual_stick", &Settings::dual_stick},
    {"unlock_box", &Settings::unlock_box},       {"skip_logos", &Settings::skip_logos},
    {"skip_launcher", &Settings::skip_launcher}, {"depth_reversed", &Settings::depth_reversed},
    {"picture_crt", &Settings::picture_crt},     {"audio_hrtf", &Settings::audio_hrtf},
};

struct WordKey {
  const char *key;
  int32_t Settings::*field;
  const char *const *words;
  int count;
};

#define WORDS(list) list, (int)(sizeof list / sizeof list[0])
static const WordKey word_keys[] = {
    {"fit", &Settings::fit, WORDS(fit_words)},
    {"movie_fit", &Settings::movie_fit, WORDS(movie_fit_words)},
    {"bloom", &Settings::bloom, WORDS(bloom_words)},
    {"vsync", &Settings::vsync, WORDS(vsync_words)},
    {"touch_buttons", &Settings::touch_buttons, WORDS(touch_words)},
    {"audio_3d", &Settings::audio_3d, WORDS(audio_3d_words)},
};
#undef WORDS

bool settings_parse_pair(char *game_dir, const char *key, const char *value) {
  Settings &s = settings;
  if (!strcmp(key, "game_dir")) {
    copy_path_or_report(key, game_dir, SETTINGS_PATH_MAX, value);
  } else if (!strcmp(key, "render_scale")) {
    double v = SDL_strtod(value, nullptr);
    v = std::isnan(v) ? 0.0 : SDL_clamp(v * 2.0, -1e6, 1e6);
    s.render_scale = settings_clamp((int)SDL_lround(v), 2, 16);
  } else if (!strcmp(key, "msaa")) {
    int v = leading_int(value);
    s.msaa = v < 2 ? 1 : v < 4 ? 2 : v < 8 ? 4 : 8;
  } else if (!strcmp(key, "aspect")) {
    s.aspect = index_of(aspect_words, value);
    if (!strcmp(value, "stretch")) s.fit = 1;
  } else if (!strcmp(key, "shadows")) {
    s.shadows = !strcmp(value, "low") || !strcmp(value, "original");
  } else if (!strcmp(key, "frame_rate")) {
    s.frame_rate = leading_int(value) == 30;
  } else if (!strcmp(key, "anisotropy")) {
    int v = settings_clamp(leading_int(value), 1, 16);
    s.anisotropy = v >= 16 ? 16 : v >= 8 ? 8 : v >= 4 ? 4 : v >= 2 ? 2 : 1;
  } else if (!strcmp(key, "window")) {
    sscanf(value, "%d,%d,%d,%d", &s.window[0], &s.window[1], &s.window[2], &s.window[3]);
  } else if (!strcmp(key, "lsfg_dll")) {
    copy_path_or_report(key, s.lsfg_dll, sizeof s.lsfg_dll, value);
  } else if (!strcmp(key, "gpu_driver")) {
    copy_text(s.gpu_driver, sizeof s.gpu_driver, value);
  } else {
    for (const WordKey &w : word_keys) {
      if (strcmp(key, w.key)) continue;
      s.*w.field = 0;
      for (int i = 1; i < w.count; i++)
        if (!strcmp(value, w.words[i])) s.*w.field = i;
      return true;
    }
    for (const ClampedKey &c : clamped_keys) {
      if (strcmp(key, c.key)) continue;
      s.*c.field = settings_clamp(leading_int(value), c.lo, c.hi);
      return true;
    }
    for (const FlagKey &f : flag_keys) {
      if (strcmp(key, f.key)) continue;
      s.*f.field = leading_int(value) != 0;
      return true;
    }
    return false;
  }
  return true;
}

// ---- the file text ----

int settings_render(const char *game_dir, char *buf, size_t size) {
  const Settings &s = settings;
  int n = snprintf(buf, size,
                   "# Kavo Recomp settings\n"
                   "game_dir=%s\nrender_scale=%g\nmsaa=%d\naspect=%s\nfit=%s\nmovie_fit=%s\nhud_edges=%d\n"
                   "soft_filter=%d\nmaster_volume=%d\nshow_fps=%d\nshow_building=%d\ngpu_vertex=%d\n"
                   "gpu_fixed=%d\nframe_interp=%d\nanisotropy=%d\nbloom=%s\nlsfg_multiplier=%d\n"
                   "lsfg_performance=%d\nlsfg_dll=%s\nfullscreen=%d\nfxaa=%d\nvsync=%s\nframe_rate=%d\n"
                   "shadows=%s\nwindow=%d,%d,%d,%d\nwindow_maximized=%d\nmouse_aim=%d\nmouse_speed=%d\n"
                   "dual_stick=%d\nunlock_box=%d\nskip_logos=%d\nskip_launcher=%d\nrumble=%d\n"
                   "touch_buttons=%s\ntouch_size=%d\ntouch_opacity=%d\ngpu_driver=%s\ndepth_reversed=%d\n"
                   "picture_crt=%d\npicture_brightness=%d\npicture_contrast=%d\npicture_gamma=%d\n"
                   "picture_saturation=%d\naudio_3d=%s\naudio_hrtf=%d\nsave_slot=%d\n",
                   game_dir, s.render_scale * 0.5, s.msaa, word_of(aspect_words, s.aspect),
                   word_of(fit_words, s.fit), word_of(movie_fit_words, s.movie_fit), s.hud_edges, s.soft_filter,
                   s.master_volume, s.show_fps, s.show_building, s.gpu_vertex, s.gpu_fixed, s.frame_interp,
                   s.anisotropy, word_of(bloom_words, s.bloom), s.lsfg_multiplier, s.lsfg_performance,
                   s.lsfg_dll, s.fullscreen, s.fxaa, word_of(vsync_words, s.vsync), s.frame_rate ? 30 : 60,
                   s.shadows ? "low" : "high", s.window[0], s.window[1], s.window[2], s.window[3],
                   s.window_maximized, s.mouse_aim, s.mouse_speed, s.dual_stick, s.unlock_box, s.skip_logos,
                   s.skip_launcher, s.rumble, word_of(touch_words, s.touch_buttons), s.touch_size,
                   s.touch_opacity, s.gpu_driver, s.depth_reversed, s.picture_crt, s.picture_brightness,
                   s.picture_contrast, s.picture_gamma, s.picture_saturation,
                   word_of(audio_3d_words, s.audio_3d), s.audio_hrtf, s.save_slot);
  if (n < 0 || (size_t)n >= size) return -1;
  return n + (int)bindings_write(buf + n, size - (size_t)n);
}

void settings_find_line(const char *text, const char *key, char *out, size_t size) {
  size_t key_length = strlen(key);
  out[0] = 0;
  for (const char *line = text; *line;) {
    const char *end = line + strcspn(line, "\n");
    size_t length = (size_t)(end - line);
    if (length > key_length && !strncmp(line, key, key_length) && line[key_length] == '=') {
      size_t n = SDL_min(length, size - 1);
      memcpy(out, line, n);
      out[n] = 0;
      return;
    }
    line = *end ? end + 1 : end;
  }
}

// Calls back for each key=value line of a settings file's text, as the reader sees them:
// split at CR and LF, comments and lines without "=" skipped, no trimming.
template <typename Fn>
static void for_each_pair(const char *text, size_t size, bool report, Fn fn) {
  std::string line;
  bool has_nul = false;
  int newlines = 0, line_number = 1;  // line_number: the file's line that is being read
  for (size_t i = 0;; i++) {
    char c = i < size ? text[i] : 0;
    if (i < size && c != '\r' && c != '\n') {
      has_nul = has_nul || c == 0;
      line += c;
      continue;
    }
    size_t eq = line.find('=');
    if (has_nul) {
      // A NUL byte would end the key or the value early; the line is not what it seems.
      if (report) SDL_Log("settings: line %d of kavorecomp.ini holds a NUL byte; it is skipped", line_number);
    } else if (!line.empty() && line[0] != '#' && line[0] != ';' && eq != std::string::npos) {
      fn(line.substr(0, eq).c_str(), line.c_str() + eq + 1);
    }
    line.clear();
    has_nul = false;
    if (i >= size) break;
    if (c == '\n') newlines++;
    line_number = newlines + 1;
  }
}

// Whether kavorecomp.ini was there at the last load but could not be read (too large, not a
// regular file, unreadable): then it is never written over, so nothing of it is lost.
static bool settings_file_refused;

bool settings_load(char *game_dir) {
  game_dir[0] = 0;
  settings_file_refused = false;
  char path[SETTINGS_PATH_MAX];
  settings_ini_path(path, sizeof path);
  size_t size = 0;
  HostLoadResult result;
  char *text = (char *)host_load_file_limited(path, SETTINGS_FILE_MAX, "a settings file", &size, nullptr, nullptr,
                                             &result);
  if (!text) {
    if (result == HOST_LOAD_MISSING) return false;
    settings_file_refused = true;
    if (result == HOST_LOAD_FAILED)
      SDL_Log("settings: cannot read %s: %s; this run uses the defaults and leaves the file as it is", path,
              SDL_GetError());
    else
      SDL_Log("settings: %s; this run uses the defaults and leaves the file as it is", SDL_GetError());
    return false;
  }
  for_each_pair(text, size, true, [&](const char *key, const char *value) {
    if (!settings_parse_pair(game_dir, key, value)) bindings_parse(key, value);
  });
  SDL_free(text);
  return true;
}

// ---- overrides and writing ----

enum { OVERRIDE_MAX = 64, OVERRIDE_LINE = 1072, SETTINGS_TEXT_MAX = 10240 };

struct SettingsOverride {
  char name[40];
  char before[OVERRIDE_LINE];
  char after[OVERRIDE_LINE];
};

static SettingsOverride overrides[OVERRIDE_MAX];
static int override_count;

// The relaunch saves from the guest thread while the main thread may save too.
static std::atomic<HostMutex *> write_lock;

static bool write_file_locked(const char *game_dir) {
  char text[SETTINGS_TEXT_MAX], out[SETTINGS_TEXT_MAX];
  if (settings_file_refused) {
    char path[SETTINGS_PATH_MAX];
    settings_ini_path(path, sizeof path);
    SDL_SetError("%s could not be read at start, so it is left as it is", path);
    return false;
  }
  if (settings_render(game_dir, text, sizeof text) < 0) {
    SDL_SetError("the settings do not fit in %d bytes", (int)SETTINGS_TEXT_MAX);
    return false;
  }
  size_t used = 0;
  for (const char *line = text; *line;) {
    const char *end = line + strcspn(line, "\n");
    size_t length = (size_t)(end - line);
    const char *chosen = line;
    for (int i = 0; i < override_count; i++) {
      if (strlen(overrides[i].after) == length && !memcmp(overrides[i].after, line, length)) {
        chosen = overrides[i].before;
        length = strlen(chosen);
        break;
      }
    }
    if (used + length + 2 > sizeof out) {
      SDL_SetError("the settings do not fit in %d bytes", (int)SETTINGS_TEXT_MAX);
      return false;
    }
    memcpy(out + used, chosen, length);
    used += length;
    out[used++] = '\n';
    line = *end ? end + 1 : end;
  }
  char path[SETTINGS_PATH_MAX];
  settings_ini_path(path, sizeof path);
  return host_save_file(path, out, used);
}

bool settings_write_file(const char *game_dir) {
  HostMutex *lock = host_mutex_once(&write_lock);
  host_mutex_lock(lock);
  bool written = write_file_locked(game_dir);
  host_mutex_unlock(lock);
  return written;
}

bool settings_save(void) {
  // The stored game folder, read without touching the live record or the bindings.
  char stored[SETTINGS_PATH_MAX] = "";
  char path[SETTINGS_PATH_MAX];
  settings_ini_path(path, sizeof path);
  size_t size = 0;
  if (char *text = (char *)host_load_file_limited(path, SETTINGS_FILE_MAX, "a settings file", &size, nullptr, nullptr,
                                                 nullptr)) {
    for_each_pair(text, size, false, [&](const char *key, const char *value) {
      if (!strcmp(key, "game_dir") && !copy_path(stored, sizeof stored, value)) stored[0] = 0;
    });
    SDL_free(text);
  }
  if (settings_write_file(stored)) return true;
  SDL_Log("settings: could not save (%s)", SDL_GetError());
  return false;
}

struct Alias {
  const char *name, *key;
};

static const Alias override_aliases[] = {
    {"scale", "render_scale"}, {"resolution", "render_scale"}, {"output", "audio_3d"},
    {"audio_out", "audio_3d"}, {"hrtf", "audio_hrtf"},         {"volume", "master_volume"},
    {"interp", "frame_interp"}, {"fps", "show_fps"},           {"shader_note", "show_building"},
    {"save_file", "save_slot"},
};

bool settings_override_key(const char *name, char *out, size_t size) {
  size_t length = strlen(name);
  if (length >= size) return false;
  for (size_t i = 0; i <= length; i++) out[i] = name[i] == '-' ? '_' : (char)SDL_tolower((unsigned char)name[i]);
  for (const Alias &a : override_aliases)
    if (!strcmp(out, a.name)) copy_text(out, size, a.key);
  if (!strcmp(out, "game_dir") || !strcmp(out, "window")) return false;
  char text[SETTINGS_TEXT_MAX];
  char line[OVERRIDE_LINE];
  settings_render("", text, sizeof text);
  settings_find_line(text, out, line, sizeof line);
  if (!line[0]) return false;
  if (!strncmp(out, "key_", 4) || !strncmp(out, "pad_", 4)) return false;
  if (!strncmp(out, "mouse_", 6) && strcmp(out, "mouse_aim") && strcmp(out, "mouse_speed")) return false;
  return true;
}

bool settings_is_override_name(const char *name) {
  char key[40];
  return settings_override_key(name, key, sizeof key);
}

bool settings_apply_override(char *game_dir, const char *name, const char *value) {
  char key[40];
  if (override_count >= OVERRIDE_MAX || !settings_override_key(name, key, sizeof key)) return false;
  if (!strcmp(key, "audio_3d") && !strcmp(value, "5.1")) value = "surround";
  if (!strcmp(key, "audio_3d") && !strcmp(value, "stereo")) value = "speakers";
  char v[64];
  copy_text(v, sizeof v, value);
  size_t length = strlen(v);
  if (length > 2 && (v[length - 1] == 'x' || v[length - 1] == 'X')) v[length - 1] = 0;

  SettingsOverride &row = overrides[override_count];
  char text[SETTINGS_TEXT_MAX];
  settings_render(game_dir, text, sizeof text);
  settings_find_line(text, key, row.before, sizeof row.before);
  for (int i = 0; i < override_count; i++) {
    if (!strcmp(overrides[i].name, key)) {
      copy_text(row.before, sizeof row.before, overrides[i].before);
      break;
    }
  }
  char scratch[SETTINGS_PATH_MAX];
  copy_text(scratch, sizeof scratch, game_dir);
  settings_parse_pair(scratch, key, v);
  settings_render(game_dir, text, sizeof text);
  settings_find_line(text, key, row.after, sizeof row.after);
  copy_text(row.name, sizeof row.name, key);
  SDL_Log("settings: %s from the command line (this run only)", row.after);
  override_count++;
  return true;
}

// ---- summary ----

void settings_log_summary(void) {
  static char last[512];
  static bool logged;
  static const char *const aim_words[] = {"off", "relative", "lightgun"};
  const Settings &s = settings;
  char text[512];
  snprintf(text, sizeof text,
           "%gx, msaa %d, fxaa %d, anisotropy %d, bloom %d, frame interp %d, vertex programs on %s, "
           "fixed function on %s, aspect %s%s, frame rate %d, save file %d, mouse aim %s %d%%%s",
           s.render_scale * 0.5, s.msaa, s.fxaa, s.anisotropy, s.bloom, s.frame_interp,
           s.gpu_vertex ? "GPU" : "CPU", s.gpu_fixed ? "GPU" : "CPU", word_of(aspect_words, s.aspect),
           s.aspect == 2 ? (s.hud_edges ? " (HUD edges)" : " (HUD centered)") : "", s.frame_rate ? 30 : 60,
           s.save_slot, word_of(aim_words, s.mouse_aim), s.mouse_speed, s.dual_stick ? ", dual-stick" : "");
  if (logged && !strcmp(text, last)) return;
  SDL_Log("settings%s: %s", logged ? " changed" : "", text);
  copy_text(last, sizeof last, text);
  logged = true;
}

// ---- the data folder ----

static char data_folder[SETTINGS_PATH_MAX];
static bool data_folder_decided;
static const char *data_folder_why = "";

// Folders used in place of the real ones by tests.
static bool folders_injected;
static std::string injected_exe, injected_user;
static bool injected_exe_known, injected_user_known;

void settings_test_reset(const char *exe_folder, const char *user_folder) {
  folders_injected = true;
  injected_exe_known = exe_folder != nullptr;
  injected_exe = exe_folder ? exe_folder : "";
  injected_user_known = user_folder != nullptr;
  injected_user = user_folder ? user_folder : "";
  data_folder[0] = 0;
  data_folder_decided = false;
  data_folder_why = "";
  override_count = 0;
  settings_file_refused = false;
  settings = settings_defaults;
  bindings_reset();
}

static std::string join(const std::string &folder, const char *name) { return folder + name; }

bool settings_user_folder_in_use(const char *folder) {
  for (const char *name : {"kavorecomp.ini", "saves", "game"})
    if (host_path_exists(join(folder, name).c_str())) return true;
  return false;
}

// Removes the user folder made by the lookup, then its parent (the organisation folder), each only if empty.
static void remove_empty_user_folder(std::string folder) {
  while (folder.size() > 1 && folder.back() == host_separator()) folder.pop_back();
  if (!host_is_directory(folder.c_str())) return;
  host_remove_path(folder.c_str());
  size_t cut = folder.find_last_of(host_separator());
  if (cut == std::string::npos || cut == 0) return;
  std::string parent = folder.substr(0, cut);
  if (host_is_directory(parent.c_str())) host_remove_path(parent.c_str());
}

static const char portable_text[] =
    "Kavo Recomp keeps its settings, saves and game files in this folder.\n"
    "Delete this file to keep them in your user folder instead.\n";

static void decide(const std::string &folder, const char *why) {
  copy_text(data_folder, sizeof data_folder, folder.c_str());
  data_folder_why = why;
}

const char *settings_data_folder(void) {
  if (data_folder_decided) return data_folder;
  data_folder_decided = true;

  bool exe_known = folders_injected ? injected_exe_known : host_base_folder()[0] != 0;
  std::string exe = folders_injected ? injected_exe : host_base_folder();
  if (exe_known && host_path_exists(join(exe, "portable.txt").c_str())) {
    decide(exe, "portable (portable.txt)");
    return data_folder;
  }

  bool user_known = false;
  std::string user;
  if (folders_injected) {
    user_known = injected_user_known && host_create_directory(injected_user.c_str());
    user = injected_user;
  } else if (char *pref = host_user_folder("KavoRecomp", "KavoRecomp")) {
    user_known = true;
    user = pref;
    SDL_free(pref);
  }

  if (exe_known && !host_path_exists(join(exe, "kavorecomp.ini").c_str())) {
    if (user_known && settings_user_folder_in_use(user.c_str())) {
      decide(user, "the user folder");
      return data_folder;
    }
    if (host_save_file(join(exe, "portable.txt").c_str(), portable_text, sizeof portable_text - 1)) {
      if (user_known) remove_empty_user_folder(user);
      decide(exe, "portable (new: portable.txt made)");
      return data_folder;
    }
  }
  if (user_known)
    decide(user, "the user folder");
  else if (exe_known)
    decide(exe, "the executable's folder (no user folder)");
  return data_folder;
}

const char *data_folder_reason(void) { return data_folder_why; }

void settings_ini_path(char *out, size_t size) { snprintf(out, size, "%skavorecomp.ini", settings_data_folder()); }

// ---- save folders ----

void settings_save_folder(int slot, char *out, size_t size) {
  const char *folder = settings_data_folder();
  size_t length = strlen(folder);
  char separator = length ? folder[length - 1] : '/';
  snprintf(out, size, "%ssaves%c%s", folder, separator, slot == 2 ? "E2" : slot == 3 ? "E3" : "E");
}

static HostEnumResult find_subfolder(void *user, const char *folder, const char *name) {
  std::string path = std::string(folder) + host_separator() + name;
  if (!host_is_directory(path.c_str())) return HOST_ENUM_CONTINUE;
  *(bool *)user = true;
  return HOST_ENUM_STOP;
}

bool settings_save_slot_in_use(int slot) {
  char folder[SETTINGS_PATH_MAX], games[SETTINGS_PATH_MAX + 32];
  settings_save_folder(slot, folder, sizeof folder);
  snprintf(games, sizeof games, "%s/UDATA/4A4B0031", folder);
  bool found = false;
  host_enumerate_directory(games, find_subfolder, &found);
  return found;
}
