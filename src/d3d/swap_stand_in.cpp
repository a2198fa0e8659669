// Swap until frame pacing is built: ends the frame and hands it over, with no vertical-blank wait.
#include "d3d/d3d_internal.h"
#include "gfx/gfx.h"

template <int Program>
void d3d_hook_Swap(void) {
  gfx_swap();
  GuestState &g = guest_state();
  g.eax = 0;
  g.esp += 8;
}

template void d3d_hook_Swap<0>(void);
template void d3d_hook_Swap<1>(void);
