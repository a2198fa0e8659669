// Stand-ins of the Direct3D hooks and probes not built yet: the rows of stand_ins.h.
#include "d3d/stand_ins.h"

#include <SDL2/SDL.h>

static void d3d_stand_in_log(const char *name) {
  SDL_Log("d3d: hook %s is not built in yet", name);
}

STAND_IN_LAYER_DEFINE(D3D_STAND_IN_HOOKS, D3D_STAND_IN_PROBES, d3d, d3d_stand_in_log)
