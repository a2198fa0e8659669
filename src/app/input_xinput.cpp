// The XInput hooks of each program: up to four controller ports, port 0 always present (keyboard
// and mouse feed it), ports 0 to 3 backed by SDL game controllers in the order SDL lists them.
// The game sees a controller only after the connection delay that starts with its input set-up.
#include <SDL2/SDL.h>

#include <cstring>

#include "app/input.h"
#include "app/input_guest.h"
#include "app/settings.h"
#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "guest/guest_state.h"
#include "guest/report.h"
#include "kernel/memory/heap.h"

namespace {

struct Port {
  SDL_GameController *pad;
  uint32_t packet;
  GamepadState last;
  uint32_t device_record;  // guest address of the port's device record, 0 until opened
};

struct ProgramInput {
  Port ports[INPUT_PORTS];
  bool delay_started;
  uint64_t delay_start_ms;
  ReportCounter first_set_state, rumble_reported, event_reported;
};

template <int Program>
ProgramInput program_input;

// ---- the guest records, each range checked before it is followed ----

struct PadType {
  uint32_t connected, change, previous;
};

template <int Program>
PadType pad_type_read(void) {
  PadType t = {};
  if (void *p = guest_ptr(input_pad_type_record(Program), INPUT_PAD_TYPE_BYTES)) memcpy(&t, p, sizeof t);
  return t;
}

template <int Program>
void pad_type_write(const PadType &t) {
  if (void *p = guest_ptr(input_pad_type_record(Program), INPUT_PAD_TYPE_BYTES)) memcpy(p, &t, sizeof t);
}

void put_u8(uint32_t va, uint8_t v) { input_guest_write(va, &v, 1); }

// The status record of an opened port: byte 4 is 0 while the controller is present, 2 once removed.
void set_status(uint32_t device_record, uint8_t status) {
  uint32_t status_record = input_guest_u32(device_record);
  if (status_record) put_u8(status_record + 4, status);
}

// ---- stdcall plumbing ----

uint32_t arg(int n) { return input_guest_u32(guest_state().esp + 4 * (uint32_t)n); }

void ret(uint32_t eax, int args) {
  GuestState &g = guest_state();
  g.eax = eax;
  g.esp += 4 + 4 * (uint32_t)args;
}

// ---- connections ----

template <int Program>
uint32_t connected_now(void) {
  ProgramInput &in = program_input<Program>;
  uint64_t now = input_now_ms();
  // A game that never ran its input set-up starts the delay at its first query.
  if (!in.delay_started) in.delay_started = true, in.delay_start_ms = now;
  if (now - in.delay_start_ms < INPUT_CONNECT_DELAY_MS) return 0;
  return input_connected_mask<Program>();
}

template <int Program>
uint32_t refresh_devices(void) {
  ProgramInput &in = program_input<Program>;
  input_assign_gamepads<Program>();
  uint32_t m = connected_now<Program>();
  PadType t = pad_type_read<Program>();
  t.change = (m ^ t.connected) | t.change;
  t.connected = m;
  pad_type_write<Program>(t);
  for (uint32_t n = 0; n < INPUT_PORTS; n++)
    if (in.ports[n].device_record) set_status(in.ports[n].device_record, (m >> n) & 1 ? 0 : 2);
  return m;
}

template <int Program>
int port_of_handle(uint32_t handle) {
  if (!handle) return -1;
  uint32_t connected = pad_type_read<Program>().connected;
  for (int n = 0; n < (int)INPUT_PORTS; n++)
    if (program_input<Program>.ports[n].device_record == handle) return (connected >> n) & 1 ? n : -1;
  return -1;
}

}  // namespace

// ---- one program's ports ----

template <int Program>
SDL_GameController *input_port_pad(int port) {
  return port >= 0 && port < (int)INPUT_PORTS ? program_input<Program>.ports[port].pad : nullptr;
}

template <int Program>
void input_assign_gamepads(void) {
  // The subsystem is started on the main thread at start-up; without it ports 1 to 3 stay empty.
  if (!SDL_WasInit(SDL_INIT_GAMECONTROLLER)) return;
  ProgramInput &in = program_input<Program>;
  for (Port &p : in.ports)
    if (p.pad && !SDL_GameControllerGetAttached(p.pad)) {
      SDL_GameControllerClose(p.pad);
      p.pad = nullptr;
    }
  int count = SDL_NumJoysticks();
  for (int index = 0; index < count; index++) {
    if (!SDL_IsGameController(index)) continue;
    SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(index);
    bool held = false;
    for (Port &p : in.ports)
      if (p.pad && SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(p.pad)) == id) held = true;
    if (held) continue;
    int free_port = -1;
    for (int n = 0; n < (int)INPUT_PORTS && free_port < 0; n++)
      if (!in.ports[n].pad) free_port = n;
    if (free_port < 0) continue;
    SDL_GameController *pad = SDL_GameControllerOpen(index);
    if (!pad) continue;
    in.ports[free_port].pad = pad;
    SDL_Log("input: %s on port %d", SDL_GameControllerName(pad) ? SDL_GameControllerName(pad) : "?", free_port + 1);
  }
}

template <int Program>
uint32_t input_connected_mask(void) {
  uint32_t m = 1;
  for (uint32_t n = 1; n < INPUT_PORTS; n++)
    if (program_input<Program>.ports[n].pad) m |= 1u << n;
  return m;
}

template <int Program>
void input_reset(void) {
  ProgramInput &in = program_input<Program>;
  for (Port &p : in.ports)
    if (p.pad) SDL_GameControllerClose(p.pad);
  for (Port &p : in.ports) p = Port{};
  in.delay_started = false;
  in.delay_start_ms = 0;
  report_reset(&in.first_set_state);
  report_reset(&in.rumble_reported);
  report_reset(&in.event_reported);
}

template <int Program>
void input_mark_start(void) {
  ProgramInput &in = program_input<Program>;
  in.delay_started = true;
  in.delay_start_ms = input_now_ms();
}

// ---- the hooks ----

template <int Program>
void input_hook_get_devices(void) {
  uint32_t device_type = arg(1);
  uint32_t eax = 0;
  if (device_type == input_pad_type_record(Program)) {
    uint32_t m = refresh_devices<Program>();
    PadType t = pad_type_read<Program>();
    t.previous = m;
    t.change = 0;
    pad_type_write<Program>(t);
    eax = m;
  }
  ret(eax, 1);
}

template <int Program>
void input_hook_open(void) {
  uint32_t device_type = arg(1), port = arg(2);
  uint32_t eax = 0;
  if (device_type == input_pad_type_record(Program) && port < INPUT_PORTS && (refresh_devices<Program>() >> port) & 1) {
    Port &p = program_input<Program>.ports[port];
    if (!p.device_record) {
      uint32_t device = xbox_GuestAlloc(INPUT_DEVICE_RECORD_BYTES, 16);
      uint32_t status = device ? xbox_GuestAlloc(INPUT_STATUS_RECORD_BYTES, 16) : 0;
      void *device_bytes = device ? guest_ptr(device, INPUT_DEVICE_RECORD_BYTES) : nullptr;
      void *status_bytes = status ? guest_ptr(status, INPUT_STATUS_RECORD_BYTES) : nullptr;
      if (device_bytes && status_bytes) {
        memset(device_bytes, 0, INPUT_DEVICE_RECORD_BYTES);
        memset(status_bytes, 0, INPUT_STATUS_RECORD_BYTES);
        memcpy(device_bytes, &status, 4);
        p.device_record = device;
      } else {
        if (status) xbox_GuestFree(status);
        if (device) xbox_GuestFree(device);
      }
    }
    if (p.device_record) {
      set_status(p.device_record, 0);
      SDL_Log("input: game opened controller port %u", port + 1);
      eax = p.device_record;
    }
  }
  ret(eax, 4);
}

template <int Program>
void input_hook_close(void) {
  ret(0, 1);
}

template <int Program>
void input_hook_get_capabilities(void) {
  uint32_t handle = arg(1), record = arg(2);
  if (port_of_handle<Program>(handle) < 0) return ret(INPUT_NOT_CONNECTED, 2);
  if (record) {
    uint8_t caps[INPUT_CAPABILITIES_BYTES] = {};
    caps[0] = 1;  // subtype: gamepad
    caps[3] = 0xFF, caps[4] = 0x00;
    memset(caps + 5, 0xFF, 8 + 8 + 4);  // analog buttons, thumb axes, motors
    input_guest_write(record, caps, sizeof caps);
  }
  ret(0, 2);
}

template <int Program>
void input_hook_get_state(void) {
  uint32_t handle = arg(1), record = arg(2);
  int port = port_of_handle<Program>(handle);
  refresh_devices<Program>();
  if (port < 0) return ret(INPUT_NOT_CONNECTED, 2);
  Port &p = program_input<Program>.ports[port];
  GamepadState s;
  input_read_port<Program>(port, &s);
  if (memcmp(&s, &p.last, sizeof s) != 0) {
    p.packet++;
    p.last = s;
  }
  input_guest_put_u32(p.device_record + 8, p.packet);
  put_u8(p.device_record + 20, 0);
  put_u8(p.device_record + 21, 20);
  input_guest_write(p.device_record + 22, &s, sizeof s);  // buttons, analog bytes, axes
  if (record) {
    uint8_t state[INPUT_STATE_RECORD_BYTES];
    memcpy(state, &p.packet, 4);
    memcpy(state + 4, &s, sizeof s);
    input_guest_write(record, state, sizeof state);
  }
  ret(0, 2);
}

template <int Program>
void input_hook_XInputSetState(void) {
  ProgramInput &in = program_input<Program>;
  uint32_t handle = arg(1), feedback = arg(2);
  int port = port_of_handle<Program>(handle);
  if (report_once(&in.first_set_state)) {
    uint32_t left = feedback ? input_guest_u16(feedback + 66) : 0, right = feedback ? input_guest_u16(feedback + 68) : 0;
    bool no_pad = port >= 0 && !in.ports[port].pad;
    SDL_Log("input: first XInputSetState, handle 0x%08x -> %s%d (%u, %u)%s", handle, port >= 0 ? "port " : "no port ",
            port >= 0 ? port + 1 : 0, left, right, no_pad ? ", no controller open there" : "");
  }
  if (port < 0) return ret(INPUT_NOT_CONNECTED, 2);
  if (feedback) {
    if (SDL_GameController *pad = in.ports[port].pad) {
      // The menu writes the setting while the game runs: clamp where the product is formed.
      int32_t r = settings_get()->rumble;
      r = r < 0 ? 0 : r > 100 ? 100 : r;
      uint16_t low = (uint16_t)(input_guest_u16(feedback + 66) * (uint32_t)r / 100);
      uint16_t high = (uint16_t)(input_guest_u16(feedback + 68) * (uint32_t)r / 100);
      bool failed = SDL_GameControllerRumble(pad, low, high, INPUT_RUMBLE_MS) != 0;
      if ((low || high || failed) && report_once(&in.rumble_reported))
        SDL_Log("input: rumble on port %d (%u, %u)%s%s", port + 1, low, high, failed ? ": not supported, " : "",
                failed ? SDL_GetError() : "");
    }
    input_guest_put_u32(feedback, 0);
    if (input_guest_u32(feedback + 4) && report_once(&in.event_reported))
      SDL_Log("input: XInputSetState with a completion event (not signalled)");
  }
  ret(INPUT_IO_PENDING, 2);
}

template <int Program>
void input_hook_poll(void) {
  ret(port_of_handle<Program>(arg(1)) >= 0 ? 0u : (uint32_t)INPUT_NOT_CONNECTED, 1);
}

#define INPUT_PROGRAM(P)                                  \
  template SDL_GameController *input_port_pad<P>(int);    \
  template void input_assign_gamepads<P>(void);           \
  template uint32_t input_connected_mask<P>(void);        \
  template void input_reset<P>(void);                     \
  template void input_mark_start<P>(void);                \
  template void input_hook_get_devices<P>(void);          \
  template void input_hook_open<P>(void);                 \
  template void input_hook_close<P>(void);                \
  template void input_hook_get_capabilities<P>(void);     \
  template void input_hook_get_state<P>(void);            \
  template void input_hook_XInputSetState<P>(void);      \
  template void input_hook_poll<P>(void);
INPUT_PROGRAM(0)
INPUT_PROGRAM(1)
