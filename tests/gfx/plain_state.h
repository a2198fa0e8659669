// A draw state of the tests: a triangle strip with every test off and every channel written.
#pragma once
#include "gfx/draw_records.h"

inline DrawState plain_state(void) {
  DrawState s{};
  s.topology = 3;
  s.depth_func = 0x207;
  s.colour_write_mask = 0xFFFFFFFF;
  s.stencil_func = 0x207;
  s.stencil_fail = s.stencil_depth_fail = s.stencil_pass = 0x1E00;
  s.stencil_read_mask = s.stencil_write_mask = 0xFF;
  return s;
}
