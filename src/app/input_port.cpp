// Reading one port: its SDL game controller through the bindings, and on port 0 the keyboard,
// the mouse buttons, the fixed keyboard sticks, mouse motion, dual-stick aiming and the scripted
// presses as well.
#include <SDL2/SDL.h>

#include <atomic>
#include <cstring>

#include "app/bindings.h"
#include "app/input.h"
#include "app/input_script.h"
#include "app/overlay.h"
#include "host/thread.h"

namespace {

// The Xbox control of each binding action, in action order.
struct XboxControl {
  uint16_t mask;  // digital button, when analog is -1
  int32_t analog;
};

const XboxControl xbox_controls[BINDING_ACTION_COUNT] = {
    {0, 0},      {0, 1},      {0, 2},      {0, 3},      {0, 4},      {0, 5},      {0, 6},      {0, 7},
    {0x0010, -1}, {0x0020, -1}, {0x0001, -1}, {0x0002, -1}, {0x0004, -1}, {0x0008, -1}, {0x0040, -1}, {0x0080, -1},
};

enum : int {
  SCAN_A = SDL_SCANCODE_A, SCAN_D = SDL_SCANCODE_D, SCAN_S = SDL_SCANCODE_S, SCAN_W = SDL_SCANCODE_W,
  SCAN_J = SDL_SCANCODE_J, SCAN_L = SDL_SCANCODE_L, SCAN_K = SDL_SCANCODE_K, SCAN_I = SDL_SCANCODE_I,
};

const uint8_t *sdl_keyboard(int *count) { return SDL_GetKeyboardState(count); }
uint32_t sdl_modifiers(void) { return (uint32_t)SDL_GetModState(); }
uint32_t sdl_mouse_buttons(void) { return SDL_GetMouseState(nullptr, nullptr); }

const InputHost sdl_host = {sdl_keyboard, sdl_modifiers, sdl_mouse_buttons};
std::atomic<const InputHost *> installed_host{&sdl_host};

uint64_t sdl_ticks(void) { return SDL_GetTicks64(); }
std::atomic<InputClock> installed_clock{sdl_ticks};

bool key_down(const uint8_t *keys, int count, int scancode) {
  return keys && scancode > 0 && scancode < count && keys[scancode];
}

// ---- the mouse hand-over ----
struct MouseMotion {
  std::atomic<HostMutex *> lock{nullptr};
  float dx = 0, dy = 0;
  std::atomic<int> arm{0};  // 0 off, 2 waiting until every button is up, 1 passing
};
MouseMotion mouse_motion;

enum : int { MOUSE_OFF = 0, MOUSE_PASSING = 1, MOUSE_ARMED = 2 };

}  // namespace

void input_set_host(const InputHost *host) { installed_host.store(host ? host : &sdl_host); }
const InputHost *input_host(void) { return installed_host.load(); }

void input_set_clock(InputClock clock) { installed_clock.store(clock ? clock : sdl_ticks); }
uint64_t input_now_ms(void) { return installed_clock.load()(); }

bool input_start_gamepads(void) {
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0) return true;
  SDL_Log("input: gamepads unavailable: %s", SDL_GetError());
  return false;
}

int16_t input_key_axis(const uint8_t *keys, int count, int negative, int positive) {
  return (int16_t)((key_down(keys, count, positive) ? 32767 : 0) - (key_down(keys, count, negative) ? 32767 : 0));
}

int16_t input_clamp_axis(int v) { return (int16_t)(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

void mouse_add_motion(float dx, float dy) {
  HostMutexHold hold(host_mutex_once(&mouse_motion.lock));
  mouse_motion.dx += dx;
  mouse_motion.dy += dy;
}

void mouse_take_motion(float *dx, float *dy) {
  HostMutexHold hold(host_mutex_once(&mouse_motion.lock));
  *dx = mouse_motion.dx;
  *dy = mouse_motion.dy;
  mouse_motion.dx = mouse_motion.dy = 0;
}

void mouse_arm_buttons(bool on) {
  if (!on) return mouse_motion.arm.store(MOUSE_OFF);
  int off = MOUSE_OFF;
  mouse_motion.arm.compare_exchange_strong(off, MOUSE_ARMED);
}

uint32_t mouse_buttons(void) {
  int arm = mouse_motion.arm.load();
  if (arm == MOUSE_OFF) return 0;
  uint32_t held = input_host()->mouse_buttons();
  if (arm == MOUSE_ARMED) {
    // The click that captured the mouse never reaches the game: wait until every button is up.
    if (held) return 0;
    mouse_motion.arm.compare_exchange_strong(arm, MOUSE_PASSING);
    return 0;
  }
  return held;
}

template <int Program>
bool input_read_port(int port, GamepadState *out) {
  memset(out, 0, sizeof *out);
  SDL_GameController *pad = input_port_pad<Program>(port);
  const InputBinding *bindings = bindings_get();
  const InputHost *host = input_host();
  const uint8_t *keys = nullptr;
  int key_count = 0;
  bool alt = false;
  uint32_t mouse = 0;
  if (port == 0) {
    keys = host->keyboard(&key_count);
    alt = (host->modifiers() & KMOD_ALT) != 0;
    mouse = keys ? mouse_buttons() : 0;
  }
  for (int i = 0; i < BINDING_ACTION_COUNT; i++) {
    const InputBinding &b = bindings[i];
    int v = bindings_pad_value(pad, b.pad);
    if (b.mouse > 0 && b.mouse <= 32 && (mouse >> (b.mouse - 1)) & 1) v = 255;
    // Alt+Return belongs to the window (full screen), not to the action bound to Return.
    if (key_down(keys, key_count, b.key) && !(alt && b.key == SDL_SCANCODE_RETURN)) v = 255;
    const XboxControl &x = xbox_controls[i];
    if (x.analog >= 0) {
      if (v > out->analog[x.analog]) out->analog[x.analog] = (uint8_t)v;
    } else if (v > 128) {
      out->buttons |= x.mask;
    }
  }
  if (pad) {
    // SDL's Y axes grow downward, the guest's upward.
    out->left_x = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTX);
    out->left_y = input_clamp_axis(-SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTY));
    out->right_x = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_RIGHTX);
    out->right_y = input_clamp_axis(-SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_RIGHTY));
  }
  if (port == 0) {
    int16_t kx = input_key_axis(keys, key_count, SCAN_A, SCAN_D), ky = input_key_axis(keys, key_count, SCAN_S, SCAN_W);
    int16_t rx = input_key_axis(keys, key_count, SCAN_J, SCAN_L), ry = input_key_axis(keys, key_count, SCAN_K, SCAN_I);
    if (kx) out->left_x = kx;
    if (ky) out->left_y = ky;
    input_mouse_section<Program>(out, kx, ky);
    if (rx) out->right_x = rx;
    if (ry) out->right_y = ry;
    input_dual_stick<Program>(out);
    input_apply_script<Program>(out);
  }
  bool active = out->buttons != 0;
  for (uint8_t a : out->analog) active = active || a > 30;
  for (int16_t axis : {out->left_x, out->left_y, out->right_x, out->right_y})
    active = active || axis < -8000 || axis > 8000;
  if (overlay_swallows_input(active)) memset(out, 0, sizeof *out);
  return false;
}

template <int Program>
bool input_any_button_pressed(void) {
  static bool latch = false;
  bool pressed = false;
  for (int port = 0; port < (int)INPUT_PORTS; port++) {
    if (port > 0 && !input_port_pad<Program>(port)) continue;
    GamepadState s;
    input_read_port<Program>(port, &s);
    if ((s.buttons & 0x0010) || s.analog[0] > 64) pressed = true;
  }
  if (!pressed) return latch = false;
  if (latch) return false;
  return latch = true;
}

template bool input_read_port<0>(int, GamepadState *);
template bool input_read_port<1>(int, GamepadState *);
template bool input_any_button_pressed<0>(void);
template bool input_any_button_pressed<1>(void);
