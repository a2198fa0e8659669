// The graphics back end's record of start-up's settings, folders and setters.
#include "gfx/gfx_callbacks.h"

#include <atomic>

// The values the back end runs with while nothing is registered (tests of the layer alone).
static struct {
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
} fallback;

static const char *no_folder(void) { return ""; }
static void set_window(int32_t x, int32_t y, int32_t width, int32_t height) {
  fallback.window[0] = x, fallback.window[1] = y, fallback.window[2] = width, fallback.window[3] = height;
}
static void set_window_maximized(bool maximized) { fallback.window_maximized = maximized; }
static void set_fullscreen(bool fullscreen) { fallback.fullscreen = fullscreen; }
static void nothing(void) {}

static const GfxCallbacks defaults = {
    &fallback.render_scale, &fallback.msaa, &fallback.anisotropy, &fallback.bloom, &fallback.shadows,
    &fallback.fit, &fallback.movie_fit, &fallback.soft_filter, &fallback.frame_interp, &fallback.fxaa,
    &fallback.fullscreen, &fallback.window_maximized, &fallback.depth_reversed, &fallback.picture_crt,
    &fallback.lsfg_multiplier, &fallback.lsfg_performance, fallback.lsfg_dll, &fallback.vsync,
    &fallback.frame_rate, fallback.window, &fallback.mouse_aim, &fallback.picture_brightness,
    &fallback.picture_contrast, &fallback.picture_gamma, &fallback.picture_saturation, &fallback.gpu_vertex,
    &fallback.gpu_fixed, no_folder, set_window, set_window_maximized, set_fullscreen, nothing, nothing,
};

static std::atomic<const GfxCallbacks *> registered{&defaults};

void gfx_set_callbacks(const GfxCallbacks *callbacks) { registered.store(callbacks ? callbacks : &defaults); }

const GfxCallbacks *gfx_callbacks(void) { return registered.load(std::memory_order_acquire); }
