// A settings record of the test's own for the graphics back end: every field a value the test
// changes in place, registered while the object lives.
#pragma once
#include "gfx/gfx_callbacks.h"

struct TestGfxSettings : GfxSettingValues {
  GfxCallbacks cb;
  int saves = 0;
  static inline TestGfxSettings *current = nullptr;

  TestGfxSettings() {
    cb = gfx_callbacks_for(this);
    current = this;
    cb.set_window = [](int32_t x, int32_t y, int32_t w, int32_t h) {
      current->window[0] = x, current->window[1] = y, current->window[2] = w, current->window[3] = h;
    };
    cb.set_window_maximized = [](bool on) { current->window_maximized = on; };
    cb.set_fullscreen = [](bool on) { current->fullscreen = on; };
    cb.save_settings = [] { current->saves++; };
    gfx_set_callbacks(&cb);
  }
  ~TestGfxSettings() {
    gfx_set_callbacks(nullptr);
    current = nullptr;
  }
  TestGfxSettings(const TestGfxSettings &) = delete;
  TestGfxSettings &operator=(const TestGfxSettings &) = delete;
};
