// The Direct3D title's probe, linked into the title's program only: what the device shadow kept,
// reported just before the title returns to the firmware (which ends the process at once).
#include <SDL2/SDL.h>

#include "d3d/d3d.h"

template <int Program>
void d3d_title_shadow_probe(void) {
  const D3dDeviceShadow &s = d3d_shadow<Program>();
  int32_t width, height;
  d3d_render_target_size<Program>(&width, &height);
  SDL_Log("d3d title: presentation interval %u, %u back buffers, back buffer %dx%d", s.presentation_interval,
          s.back_buffer_count, width, height);
}

template void d3d_title_shadow_probe<0>(void);
template void d3d_title_shadow_probe<1>(void);
