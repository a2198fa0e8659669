// The renderer's steps whose modules are not made yet; see stand_ins.h.
#include "gfx/stand_ins.h"

void gfx_pipelines_replay_saved(void) {}

