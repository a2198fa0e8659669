// Stand-ins of the input and game-adaptation hooks and probes not built yet: the rows of stand_ins.h.
#include "app/stand_ins.h"

#include <SDL2/SDL.h>

#include <cstring>

static void app_stand_in_log(const char *name) {
  SDL_Log("%s: hook %s is not built in yet", strncmp(name, "input_", 6) == 0 ? "input" : "kavo", name);
}

STAND_IN_LAYER_DEFINE(APP_STAND_IN_HOOKS, APP_STAND_IN_PROBES, app, app_stand_in_log)
