// STAND-IN until the renderer counts its frames: gfx_frame_number answers from a counter of the app
// layer that nothing advances yet, so it stays 0. Delete this file and its source when the graphics
// back end provides the call.
#pragma once
#include <cstdint>

uint64_t gfx_frame_number(void);  // frames handed over so far
