// SDL virtual game controllers for the input tests and the input title's driver: attach, detach,
// press buttons, move axes and pull triggers, with the rumble the controller is asked for kept
// (and, when `note` is set, passed on).
#pragma once
#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdint>

struct VirtualRumble {
  int calls = 0;
  uint16_t low = 0, high = 0;
};

struct VirtualPad {
  SDL_Joystick *joystick = nullptr;
  VirtualRumble rumbled;
  void (*note)(VirtualPad *pad, uint16_t low, uint16_t high) = nullptr;

  static int SDLCALL rumble(void *user, Uint16 low, Uint16 high) {
    VirtualPad *pad = (VirtualPad *)user;
    VirtualRumble &r = pad->rumbled;
    if (low || high || r.calls == 0) r.low = low, r.high = high;  // the stop at expiry is not kept
    r.calls++;
    if (pad->note) pad->note(pad, low, high);
    return 0;
  }

  // False with SDL's error when the controller cannot be attached or opened.
  bool attach(const char *name = "Virtual Pad") {
    SDL_VirtualJoystickDesc d = {};
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = SDL_CONTROLLER_AXIS_MAX;
    d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    d.name = name;
    d.userdata = this;
    d.Rumble = rumble;
    int index = SDL_JoystickAttachVirtualEx(&d);
    if (index < 0) return false;
    joystick = SDL_JoystickOpen(index);
    return joystick != nullptr;
  }
  void detach(void) {
    if (!joystick) return;
    SDL_JoystickID id = SDL_JoystickInstanceID(joystick);
    SDL_JoystickClose(joystick);
    joystick = nullptr;
    for (int i = 0; i < SDL_NumJoysticks(); i++)
      if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
  }
  // Each change reaches the controller's state in SDL_GameControllerUpdate, called here.
  void button(SDL_GameControllerButton b, bool down) {
    SDL_JoystickSetVirtualButton(joystick, b, down ? 1 : 0);
    SDL_GameControllerUpdate();
  }
  void axis(SDL_GameControllerAxis a, int16_t v) {
    SDL_JoystickSetVirtualAxis(joystick, a, v);
    SDL_GameControllerUpdate();
  }
  // A trigger's raw axis spans the whole range and reads as 0..32767: finds the raw value that
  // reads as exactly v; false when none does.
  bool trigger(SDL_GameControllerAxis a, int16_t v) {
    SDL_GameController *pad = SDL_GameControllerFromInstanceID(SDL_JoystickInstanceID(joystick));
    for (int raw = 2 * v - 32768 - 4; raw <= 2 * v - 32768 + 4; raw++) {
      axis(a, (int16_t)std::min(32767, std::max(-32768, raw)));
      if (pad && SDL_GameControllerGetAxis(pad, a) == v) return true;
    }
    return false;
  }
};
