// Stand-ins of the DirectSound and middleware hooks and probes not built yet: the rows of stand_ins.h.
#include "audio/stand_ins.h"

#include <SDL2/SDL.h>

#include <cstring>

static void audio_stand_in_log(const char *name) {
  SDL_Log("%s: hook %s is not built in yet", strncmp(name, "cri_", 4) == 0 ? "cri" : "dsound", name);
}

STAND_IN_LAYER_DEFINE(AUDIO_STAND_IN_HOOKS, AUDIO_STAND_IN_PROBES, audio, audio_stand_in_log)
