// The input title's driver, linked into the title's program. It stands in for the player: two SDL
// virtual game controllers, a keyboard and a mouse of its own (through the host-input interface),
// and a schedule of presses, pulls, pushes, an unplug and a replug. It runs on the guest thread
// inside the input layer's clock, which every enumeration, open and state read asks: the first
// call (the game's input set-up) attaches the controllers and arms the mouse as the event pump
// would; once the game's enumeration has seen a port, each step is held for about 200 ms, with a
// pause of about 100 ms at rest after it. Every change reaches SDL's controller state through
// SDL_GameControllerUpdate (nothing else pumps events in a booted title). The rumble the first
// controller is asked for is logged as "driver: rumble (LOW, HIGH)".
#include <SDL2/SDL.h>

#include <cstring>

#include "app/input.h"
#include "guest/guest_access.h"
#include "support/virtual_pad.h"

namespace {

constexpr uint64_t kHoldMs = 200, kRestMs = 100;

VirtualPad pads[2];
uint8_t keys[SDL_NUM_SCANCODES];
uint32_t mouse;

const uint8_t *driver_keyboard(int *count) {
  *count = SDL_NUM_SCANCODES;
  return keys;
}
uint32_t driver_modifiers(void) { return 0; }
uint32_t driver_mouse(void) { return mouse; }
const InputHost driver_host = {driver_keyboard, driver_modifiers, driver_mouse};

void note_rumble(VirtualPad *, uint16_t low, uint16_t high) { SDL_Log("driver: rumble (%u, %u)", low, high); }

// One step of the schedule: what it does, and how it is undone (null: it stays).
struct Step {
  const char *what;
  void (*apply)(void);
  void (*undo)(void);
};

void press_a(void) { pads[0].button(SDL_CONTROLLER_BUTTON_A, true); }
void release_a(void) { pads[0].button(SDL_CONTROLLER_BUTTON_A, false); }
void pull_trigger(void) {
  if (!pads[0].trigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 16384)) SDL_Log("driver: no raw value reads as 16384");
}
void free_trigger(void) { pads[0].axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768); }
void push_stick(void) {
  pads[0].axis(SDL_CONTROLLER_AXIS_LEFTY, -32768);
  pads[0].axis(SDL_CONTROLLER_AXIS_LEFTX, 32767);
}
void centre_stick(void) {
  pads[0].axis(SDL_CONTROLLER_AXIS_LEFTY, 0);
  pads[0].axis(SDL_CONTROLLER_AXIS_LEFTX, 0);
}
void press_keys(void) { keys[SDL_SCANCODE_W] = keys[SDL_SCANCODE_RETURN] = 1; }
void release_keys(void) { keys[SDL_SCANCODE_W] = keys[SDL_SCANCODE_RETURN] = 0; }
void press_mouse(void) { mouse = SDL_BUTTON_LMASK; }
void release_mouse(void) { mouse = 0; }
void unplug(void) { pads[1].detach(); }
void replug(void) {
  if (!pads[1].attach("Virtual Pad 2")) SDL_Log("driver: the second controller did not attach again: %s", SDL_GetError());
}

const Step schedule[] = {
    {"A pressed", press_a, release_a},
    {"right trigger half pulled", pull_trigger, free_trigger},
    {"left stick full up and full right", push_stick, centre_stick},
    {"W and Return down", press_keys, release_keys},
    {"left mouse button down", press_mouse, release_mouse},
    {"second controller unplugged", unplug, nullptr},
    {"second controller plugged in again", replug, nullptr},
};
constexpr int kSteps = (int)(sizeof schedule / sizeof schedule[0]);

struct Driver {
  bool started = false;
  int step = -1;  // -1 until the game's enumeration has seen a port
  bool resting = false;
  uint64_t since = 0;
};
Driver driver;

// The previous mask of the game's gamepad device-type record: not 0 once an enumeration saw a port.
bool enumeration_saw_a_port(void) {
  uint32_t previous = 0;
  if (const void *p = guest_ptr(input_pad_type_record(0) + 8, 4)) memcpy(&previous, p, 4);
  return previous != 0;
}

void begin_step(uint64_t now) {
  SDL_Log("driver: %s", schedule[driver.step].what);
  schedule[driver.step].apply();
  driver.resting = false;
  driver.since = now;
}

void drive(uint64_t now) {
  if (!driver.started) {
    driver.started = true;
    pads[0].note = note_rumble;
    for (VirtualPad &pad : pads)
      if (!pad.attach()) SDL_Log("driver: a controller did not attach: %s", SDL_GetError());
    mouse_arm_buttons(true);
    return;
  }
  if (driver.step >= kSteps) return;
  if (driver.step < 0) {
    if (!enumeration_saw_a_port()) return;
    driver.step = 0;
    return begin_step(now);
  }
  if (now - driver.since < (driver.resting ? kRestMs : kHoldMs)) return;
  const Step &s = schedule[driver.step];
  if (!driver.resting && s.undo) {
    s.undo();
    driver.resting = true;
    driver.since = now;
    return;
  }
  if (++driver.step < kSteps) begin_step(now);
}

uint64_t driver_clock(void) {
  uint64_t now = SDL_GetTicks64();
  drive(now);
  return now;
}

// Installed before start-up runs: the input layer asks the clock first at the game's input set-up,
// long after start-up has started SDL's controller subsystem.
struct Install {
  Install() {
    input_set_host(&driver_host);
    input_set_clock(driver_clock);
  }
};
Install install;

}  // namespace
