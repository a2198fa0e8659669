// The patches title's driver, linked into the title's program: a keyboard of its own (through the
// host-input interface) that holds Return, the START of port 0, from before the title's first
// logo step to its end.
#include <SDL2/SDL.h>

#include "app/input.h"

namespace {

uint8_t keys[SDL_NUM_SCANCODES];

const uint8_t *driver_keyboard(int *count) {
  *count = SDL_NUM_SCANCODES;
  return keys;
}
uint32_t driver_modifiers(void) { return 0; }
uint32_t driver_mouse(void) { return 0; }
const InputHost driver_host = {driver_keyboard, driver_modifiers, driver_mouse};

// Installed before start-up runs.
struct Install {
  Install() {
    keys[SDL_SCANCODE_RETURN] = 1;
    input_set_host(&driver_host);
  }
};
Install install;

}  // namespace
