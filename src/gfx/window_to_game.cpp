// The mouse position in game-picture coordinates. This build has no window pass yet, so there is
// never a picture rectangle to map into.
#include "gfx/gfx.h"

bool gfx_window_to_game(float *x, float *y) {
  (void)x;
  (void)y;
  return false;
}
