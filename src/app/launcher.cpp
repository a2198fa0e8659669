// The launcher window: the overlay menu in its launcher mode, letterboxed in a resizable window,
// until the player starts the game, leaves, or after choosing the game files comes back to it.
#include "app/launcher.h"

#include <SDL2/SDL.h>

#include <cstdio>
#include <cstring>

#include "app/game_files.h"
#include "app/overlay.h"
#include "app/settings.h"
#include "guest/xbe.h"

void launcher_window_size(int stored_width, int stored_height, int *width, int *height) {
  *width = stored_width >= 320 ? stored_width : 1280;
  *height = stored_height >= 240 ? stored_height : 960;
}

float launcher_picture_rect(int w, int h, float rect[4]) {
  float sx = (float)w / 640.0f, sy = (float)h / 480.0f;
  float scale = sx < sy ? sx : sy;
  rect[0] = ((float)w - 640 * scale) * 0.5f;
  rect[1] = ((float)h - 480 * scale) * 0.5f;
  rect[2] = 640 * scale;
  rect[3] = 480 * scale;
  return scale;
}

void launcher_label(const char *game_dir, char *out, size_t size) {
  if (!game_dir[0]) {
    snprintf(out, size, "none");
    return;
  }
  const char *a = strrchr(game_dir, '/'), *b = strrchr(game_dir, '\\');
  const char *cut = a > b ? a : b;
  snprintf(out, size, "%s", cut && cut[1] ? cut + 1 : game_dir);
}

// One pass of the frame loop: the events, the action, the picture. Returns the action (0 none).
static int launcher_frame(SDL_Renderer *renderer, SDL_Texture *texture) {
  int action = 0;
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    if (e.type == SDL_QUIT)
      action = 3;
    else if (e.type == SDL_CONTROLLERDEVICEADDED)
      SDL_GameControllerOpen(e.cdevice.which);
    else
      overlay_event(&e);
  }
  if (!action) action = overlay_take_launcher_action();
  bool redrawn = false;
  SDL_Surface *surface = overlay_draw(&redrawn);
  if (surface && redrawn) SDL_UpdateTexture(texture, nullptr, surface->pixels, surface->pitch);
  int w = 0, h = 0;
  SDL_GetRendererOutputSize(renderer, &w, &h);
  SDL_SetRenderDrawColor(renderer, 6, 9, 16, 255);
  SDL_RenderClear(renderer);
  float rect[4];
  launcher_picture_rect(w, h, rect);
  SDL_FRect dst = {rect[0], rect[1], rect[2], rect[3]};
  SDL_RenderCopyF(renderer, texture, nullptr, &dst);
  overlay_set_picture_rect(rect[0], rect[1], rect[2], rect[3]);
  SDL_RenderPresent(renderer);
  return action;
}

bool run_launcher(char *game_dir, XbeInfo *info, bool *usable) {
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) SDL_Log("launcher: no gamepads (%s)", SDL_GetError());
  const Settings *s = settings_get();
  int w = 0, h = 0;
  launcher_window_size(s->window[2], s->window[3], &w, &h);
  SDL_Window *window = nullptr;
  SDL_Renderer *renderer = nullptr;
  if (SDL_CreateWindowAndRenderer(w, h, SDL_WINDOW_RESIZABLE, &window, &renderer) != 0) {
    SDL_Log("launcher: no window (%s); starting the game", SDL_GetError());
    return *usable;
  }
  SDL_SetWindowTitle(window, "Kavo Recomp");
  SDL_Log("launcher: shown (%d x %d)", w, h);
  SDL_RenderSetVSync(renderer, 1);
  SDL_Texture *texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STREAMING,
                                           OVERLAY_SURFACE_W, OVERLAY_SURFACE_H);
  if (texture) {
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
    SDL_SetTextureScaleMode(texture, SDL_ScaleModeNearest);
  } else {
    SDL_Log("launcher: no picture texture (%s)", SDL_GetError());
  }
  int action = 0;
  for (;;) {
    char label[SETTINGS_PATH_MAX];
    launcher_label(game_dir, label, sizeof label);
    overlay_open_launcher(label, *usable);
    do action = launcher_frame(renderer, texture);
    while (!action);
    overlay_close_launcher();
    if (action != 2) break;
    char copy[SETTINGS_PATH_MAX];
    snprintf(copy, sizeof copy, "%s", game_dir);
    static XbeInfo scratch;
    scratch = {};
    if (run_setup(copy, &scratch, window, renderer)) {
      snprintf(game_dir, SETTINGS_PATH_MAX, "%s", copy);
      *info = scratch;
      *usable = true;
    }
  }
  SDL_Log("launcher: closed (%s)", action == 1 ? "start" : action == 3 ? "quit" : "start refused");
  if (texture) SDL_DestroyTexture(texture);
  SDL_DestroyRenderer(renderer);
  SDL_DestroyWindow(window);
  return action == 1 && *usable;
}
