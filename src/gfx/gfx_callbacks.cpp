// The graphics back end's record of start-up's settings, folders and setters.
#include "gfx/gfx_callbacks.h"

#include <atomic>

static GfxSettingValues fallback;  // the values while nothing is registered (tests of the layer alone)

static const char *no_folder(void) { return ""; }
static void set_window(int32_t x, int32_t y, int32_t width, int32_t height) {
  fallback.window[0] = x, fallback.window[1] = y, fallback.window[2] = width, fallback.window[3] = height;
}
static void set_window_maximized(bool maximized) { fallback.window_maximized = maximized; }
static void set_fullscreen(bool fullscreen) { fallback.fullscreen = fullscreen; }
static void nothing(void) {}

// The entries are positional and must stay in the member order of GfxCallbacks; two neighbours of
// the same type could be swapped without a compile error. The record points into v, so v must
// outlive it. The nulls at the end are the optional calls up.
GfxCallbacks gfx_callbacks_for(GfxSettingValues *v) {
  return {&v->render_scale, &v->msaa, &v->anisotropy, &v->bloom, &v->shadows, &v->fit, &v->movie_fit,
          &v->soft_filter, &v->frame_interp, &v->fxaa, &v->fullscreen, &v->window_maximized, &v->depth_reversed,
          &v->picture_crt, &v->lsfg_multiplier, &v->lsfg_performance, v->lsfg_dll, &v->vsync, &v->frame_rate,
          v->window, &v->mouse_aim, &v->picture_brightness, &v->picture_contrast, &v->picture_gamma,
          &v->picture_saturation, &v->gpu_vertex, &v->gpu_fixed, no_folder, set_window, set_window_maximized,
          set_fullscreen, nothing, nothing, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
          nullptr};
}

// It holds addresses inside fallback, so a value written by the default setters shows at the next
// read through these pointers.
static const GfxCallbacks defaults = gfx_callbacks_for(&fallback);

static std::atomic<const GfxCallbacks *> registered{&defaults};

// The store pairs with the acquire load in gfx_callbacks: a thread that sees the new pointer also
// sees what was written into the record before it was registered.
void gfx_set_callbacks(const GfxCallbacks *callbacks) { registered.store(callbacks ? callbacks : &defaults); }

const GfxCallbacks *gfx_callbacks(void) { return registered.load(std::memory_order_acquire); }
