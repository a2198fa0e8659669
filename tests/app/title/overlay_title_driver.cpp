// The overlay title's driver, linked into the input title's program in place of its own. At the
// game's input set-up it attaches one virtual controller (so the title's enumeration sees a port
// and it goes on polling, bounded) and asks for the graphics as Direct3D's device creation does:
// without that request no game window exists, and so no overlay over it.
#include <SDL2/SDL.h>

#include "app/input.h"
#include "gfx/gfx.h"
#include "support/virtual_pad.h"

namespace {

VirtualPad pad;
bool started = false;

uint64_t driver_clock(void) {
  if (!started) {
    started = true;
    if (!pad.attach()) SDL_Log("driver: the controller did not attach: %s", SDL_GetError());
    SDL_Log("driver: graphics %s", gfx_request_start(640, 480) ? "started" : "did not start");
  }
  return SDL_GetTicks64();
}

struct Install {
  Install() { input_set_clock(driver_clock); }
};
Install install;

}  // namespace
