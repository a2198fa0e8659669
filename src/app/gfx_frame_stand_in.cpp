// STAND-IN for the renderer's frame counter (see gfx_frame_stand_in.h).
#include "app/gfx_frame_stand_in.h"

#include <atomic>

static std::atomic<uint64_t> stand_in_frames{0};

uint64_t gfx_frame_number(void) { return stand_in_frames.load(); }
