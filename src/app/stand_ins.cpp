// Stand-ins of the game-adaptation hooks and probes not built yet: the rows of stand_ins.h.
#include "app/stand_ins.h"

#include <SDL2/SDL.h>

static void app_stand_in_log(const char *name) { SDL_Log("kavo: hook %s is not built in yet", name); }

STAND_IN_LAYER_DEFINE(APP_STAND_IN_HOOKS, APP_STAND_IN_PROBES, app, app_stand_in_log)
