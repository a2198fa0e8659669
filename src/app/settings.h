// The settings record, kavorecomp.ini, one-run overrides, the data folder and the save folders.
#pragma once
#include <cstddef>
#include <cstdint>

enum { SETTINGS_PATH_MAX = 1024 };
// The largest kavorecomp.ini that is read (the program writes about 2 KiB); a larger one is left
// as it is and the run uses the defaults.
enum : uint64_t { SETTINGS_FILE_MAX = 1u << 20 };

struct Settings {
  int32_t render_scale;      // twice the scale: 2 = 1x .. 16 = 8x
  int32_t msaa;              // 1, 2, 4, 8
  int32_t aspect;            // 0 4:3, 1 16:9, 2 21:9
  uint8_t hud_edges;
  int32_t fit;               // 0 bars, 1 stretch, 2 zoom
  int32_t movie_fit;         // 0 original, 1 bars, 2 stretch, 3 zoom
  uint8_t soft_filter;
  int32_t master_volume;     // 0..100
  uint8_t show_fps;
  uint8_t show_building;
  uint8_t gpu_vertex;
  uint8_t gpu_fixed;
  uint8_t frame_interp;
  int32_t lsfg_multiplier;   // 1..4
  uint8_t lsfg_performance;
  char lsfg_dll[1024];
  uint8_t fullscreen;
  uint8_t fxaa;
  int32_t vsync;             // 0 on, 1 fast, 2 off
  uint8_t frame_rate;        // 1 = 30 fps, 0 = 60
  uint8_t shadows;           // 1 low, 0 high
  int32_t anisotropy;        // 1, 2, 4, 8, 16
  int32_t bloom;             // 0 off, 1 low, 2 high
  int32_t window[4];         // x, y, width, height; 0 = not known
  uint8_t window_maximized;
  int32_t mouse_aim;         // 0 off, 1 relative, 2 lightgun
  int32_t mouse_speed;       // 10..400
  uint8_t dual_stick;
  uint8_t unlock_box;
  uint8_t skip_logos;
  uint8_t skip_launcher;
  int32_t rumble;            // 0..100
  int32_t touch_buttons;     // 0 auto, 1 always, 2 off
  int32_t touch_size;        // 90..130
  int32_t touch_opacity;     // 10..100
  char gpu_driver[64];
  uint8_t depth_reversed;
  uint8_t picture_crt;
  int32_t picture_brightness;  // -50..50
  int32_t picture_contrast;    // 50..150
  int32_t picture_gamma;       // 50..200
  int32_t picture_saturation;  // 0..200
  int32_t audio_3d;            // 0 speakers, 1 headphones, 2 surround
  uint8_t audio_hrtf;
  int32_t save_slot;           // 1..3
};

// ---- the record ----
Settings *settings_get(void);  // the one record of the process, valid for its whole life
int settings_clamp(int v, int lo, int hi);

// ---- the data folder ----
// Decided on the first call and then fixed; ends with a separator; empty when no folder is known.
const char *settings_data_folder(void);
const char *data_folder_reason(void);  // how the data folder was chosen; empty before
void settings_ini_path(char *out, size_t size);  // data folder + kavorecomp.ini
bool settings_user_folder_in_use(const char *folder);  // folder holds kavorecomp.ini, saves or game

// ---- the file ----
// Clears game_dir (SETTINGS_PATH_MAX bytes), then reads kavorecomp.ini into the record, game_dir and
// the bindings. False when the file could not be read (everything keeps its value); a file that
// is there but is refused (not a regular file, larger than SETTINGS_FILE_MAX, unreadable) is then
// not written over by this run. A line holding a NUL byte is skipped, and so is a path value
// longer than its buffer; each with a log line.
bool settings_load(char *game_dir);
bool settings_parse_pair(char *game_dir, const char *key, const char *value);  // false: not a setting
// The whole file text; its length, or -1 when the lines before the bindings do not fit.
int settings_render(const char *game_dir, char *buf, size_t size);
// The first line of text that starts with key followed by "=" (without its line end); empty if none.
void settings_find_line(const char *text, const char *key, char *out, size_t size);
// Writes kavorecomp.ini atomically with this game folder, overrides left out. False on failure.
bool settings_write_file(const char *game_dir);
// Writes the file keeping the game folder already stored in it; logs the reason on failure.
bool settings_save(void);

// ---- one-run overrides from the command line ----
bool settings_override_key(const char *name, char *out, size_t size);  // the key for a name, if any
bool settings_is_override_name(const char *name);
bool settings_apply_override(char *game_dir, const char *name, const char *value);  // false: refused

// ---- summary and save slots ----
void settings_log_summary(void);  // logs the summary line when it changed
void settings_save_folder(int slot, char *out, size_t size);  // data folder + saves/E, E2, E3
bool settings_save_slot_in_use(int slot);  // the slot's UDATA/4A4B0031 holds a folder

// ---- for tests: replace the executable's and the user folder before the first decision ----
// Null for a folder means "not known". Also forgets a decided data folder and the overrides, and
// puts the record and the bindings back to their defaults.
void settings_test_reset(const char *exe_folder, const char *user_folder);
