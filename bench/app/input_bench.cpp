// Reading a port whose controller is an SDL virtual game controller, against a plain poll of the
// same device: SDL_GameControllerUpdate and a read of every button and axis. Both update the
// controllers first, so the ratio is what the bindings, keyboard sticks and script add.
#include <benchmark/benchmark.h>

#include <SDL2/SDL.h>

#include "app/input.h"

namespace {

struct VirtualController {
  SDL_Joystick *joystick = nullptr;
  VirtualController() {
    SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER);
    SDL_VirtualJoystickDesc d = {};
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = SDL_CONTROLLER_AXIS_MAX;
    d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    d.name = "Bench Pad";
    int index = SDL_JoystickAttachVirtualEx(&d);
    if (index >= 0) joystick = SDL_JoystickOpen(index);
    if (joystick) {
      SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_A, 1);
      SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTX, 12000);
    }
    input_assign_gamepads<0>();
  }
  ~VirtualController() {
    input_reset<0>();
    if (joystick) SDL_JoystickClose(joystick);
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  }
};

void BM_ReadPort(benchmark::State &state) {
  VirtualController pad;
  if (!input_port_pad<0>(0)) return state.SkipWithError("no virtual controller on port 0");
  GamepadState s;
  for (auto _ : state) {
    SDL_GameControllerUpdate();
    input_read_port<0>(0, &s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ReadPort);

// Reference: the same controller polled directly.
void BM_PlainControllerPoll(benchmark::State &state) {
  VirtualController pad;
  SDL_GameController *c = input_port_pad<0>(0);
  if (!c) return state.SkipWithError("no virtual controller on port 0");
  for (auto _ : state) {
    SDL_GameControllerUpdate();
    int sum = 0;
    for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; b++) sum += SDL_GameControllerGetButton(c, (SDL_GameControllerButton)b);
    for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; a++) sum += SDL_GameControllerGetAxis(c, (SDL_GameControllerAxis)a);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_PlainControllerPoll);

}  // namespace
