// What the graphics back end takes from start-up, registered by it before the main loop: the
// settings it reads, each a pointer to the live field (read in place at every use, without a lock
// and without caching), the data folder, the setters of the fields it writes (window geometry,
// maximised, full screen), the settings save and the thread dump of F11 and the frame watchdog,
// and the calls up to the input layer, the mixer, the overlay and the game adaptations.
#pragma once
#include <cstdint>

union SDL_Event;

struct GfxCallbacks {
  // ---- settings read ----
  const int32_t *render_scale;     // half steps: 2 = 1x .. 16 = 8x (the reader clamps)
  const int32_t *msaa;             // 1, 2, 4, 8
  const int32_t *anisotropy;       // 1..16, a power of two
  const int32_t *bloom;            // 0 off, 1 low, 2 high
  const uint8_t *shadows;          // 1 low
  const int32_t *fit;              // 0 bars, 1 stretch, 2 zoom
  const int32_t *movie_fit;        // 0 original, 1 bars, 2 stretch, 3 zoom
  const uint8_t *soft_filter;
  const uint8_t *frame_interp;
  const uint8_t *fxaa;
  const uint8_t *fullscreen;
  const uint8_t *window_maximized;
  const uint8_t *depth_reversed;
  const uint8_t *picture_crt;
  const int32_t *lsfg_multiplier;  // frames shown per game frame
  const uint8_t *lsfg_performance;
  const char *lsfg_dll;            // UTF-8 path of 1024 bytes; empty: search
  const int32_t *vsync;            // 0 on, 1 fast, 2 off
  const uint8_t *frame_rate;       // 1: 30 frames per second
  const int32_t *window;           // four: x, y, width, height (0: not known)
  const int32_t *mouse_aim;        // 0 off, 1 relative, 2 lightgun
  const int32_t *picture_brightness;
  const int32_t *picture_contrast;
  const int32_t *picture_gamma;
  const int32_t *picture_saturation;
  const uint8_t *gpu_vertex;
  const uint8_t *gpu_fixed;
  const char *(*data_folder)(void);  // ends with a separator (the caches' folder), never null
  // ---- fields the back end writes, and what it asks of start-up ----
  void (*set_window)(int32_t x, int32_t y, int32_t width, int32_t height);
  void (*set_window_maximized)(bool maximized);
  void (*set_fullscreen)(bool fullscreen);
  void (*save_settings)(void);  // writes the settings file; failures are logged by it
  void (*dump_threads)(void);   // every thread's stack into the log
  // ---- calls up (each may be null: nothing to call) ----
  void (*mouse_add_motion)(float dx, float dy);  // relative motion for the game (main thread)
  void (*mouse_arm_buttons)(bool held);          // the game holds the mouse, or no longer
  void (*mixer_set_paused)(bool paused);
  bool (*overlay_event)(const SDL_Event *event);  // true: the overlay took the event
  bool (*overlay_menu_open)(void);
  // The overlay's 640 x 480 RGBA surface and its row pitch in bytes, redrawn set when it changed
  // since the last call; null when there is nothing to show.
  const void *(*overlay_draw)(bool *redrawn, int32_t *pitch);
  void (*overlay_set_picture_rect)(int32_t x, int32_t y, int32_t width, int32_t height);
  void (*overlay_tick)(void);  // once per presented frame
  float (*view_aspect)(void);  // the widescreen adaptation's view aspect; 0 when it is off
};

// The settings' default values, as the back end runs with them while nothing is registered.
struct GfxSettingValues {
  int32_t render_scale = 2, msaa = 1, anisotropy = 1, bloom = 0;
  uint8_t shadows = 0;
  int32_t fit = 0, movie_fit = 0;
  uint8_t soft_filter = 0, frame_interp = 0, fxaa = 0, fullscreen = 0, window_maximized = 0, depth_reversed = 1,
          picture_crt = 0;
  int32_t lsfg_multiplier = 1;
  uint8_t lsfg_performance = 0;
  char lsfg_dll[1024] = "";
  int32_t vsync = 0;
  uint8_t frame_rate = 0;
  int32_t window[4] = {0, 0, 0, 0};
  int32_t mouse_aim = 1, picture_brightness = 0, picture_contrast = 100, picture_gamma = 100,
          picture_saturation = 100;
  uint8_t gpu_vertex = 1, gpu_fixed = 1;
};
// A record whose settings are the fields of values, with the defaults' functions (their setters
// write the defaults' own values).
GfxCallbacks gfx_callbacks_for(GfxSettingValues *values);

void gfx_set_callbacks(const GfxCallbacks *callbacks);  // kept, not copied; null: the defaults
// Never null. The defaults hold the settings' default values; their setters change those values,
// and saving and the thread dump do nothing.
const GfxCallbacks *gfx_callbacks(void);
