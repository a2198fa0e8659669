// The overlay's drawing: a full redraw of the densest menu page and an unchanged draw (which only
// hands the surface back), against a plain memset fill of the same 640 x 480 surface.
#include <benchmark/benchmark.h>

#include <SDL2/SDL.h>

#include <cstring>

#include "app/overlay.h"

namespace {

float aspect_16_9(void) { return 16.0f / 9.0f; }
bool not_building(void) { return false; }

void open_display_page(void) {
  overlay_test_reset();
  overlay_set_test_hooks(nullptr, aspect_16_9, not_building);
  overlay_set_open(true);
  overlay_open_page(1);  // 14 rows, every one with a value
}

void BM_OverlayFullRedraw(benchmark::State &state) {
  open_display_page();
  bool redrawn = false;
  for (auto _ : state) {
    overlay_move(0);  // marks the menu for redrawing
    benchmark::DoNotOptimize(overlay_draw(&redrawn));
  }
  if (!redrawn) state.SkipWithError("the overlay was not redrawn");
}
BENCHMARK(BM_OverlayFullRedraw);

void BM_OverlayUnchanged(benchmark::State &state) {
  open_display_page();
  bool redrawn = false;
  overlay_draw(&redrawn);
  for (auto _ : state) benchmark::DoNotOptimize(overlay_draw(&redrawn));
  if (redrawn) state.SkipWithError("an unchanged overlay was redrawn");
}
BENCHMARK(BM_OverlayUnchanged);

// Reference: filling the surface's pixels with one memset.
void BM_SurfaceMemset(benchmark::State &state) {
  SDL_Surface *s = SDL_CreateRGBSurfaceWithFormat(0, OVERLAY_SURFACE_W, OVERLAY_SURFACE_H, 32, SDL_PIXELFORMAT_ABGR8888);
  uint8_t v = 0;
  for (auto _ : state) {
    memset(s->pixels, v++, (size_t)s->pitch * s->h);
    benchmark::ClobberMemory();
  }
  SDL_FreeSurface(s);
}
BENCHMARK(BM_SurfaceMemset);

}  // namespace
