// Xbox controllers for the guest: the XInput hooks of each program, the reading of one port from
// SDL game controllers, the keyboard and the mouse, and scripted presses.
//
// The hooks and the port state exist once per guest program (template parameter Program); only
// the current program's copy is reached. They run on the guest thread that calls them, holding the
// guest CPU lock. The mouse hand-over is the one piece shared with the main thread.
#pragma once
#include <SDL2/SDL.h>

#include <cstdint>

// The guest's gamepad layout, 18 bytes little-endian; also the unit in which ports are compared.
#pragma pack(push, 1)
struct GamepadState {
  uint16_t buttons;    // 0x0001 up, 0x0002 down, 0x0004 left, 0x0008 right, 0x0010 START,
                       // 0x0020 BACK, 0x0040 left thumb, 0x0080 right thumb
  uint8_t analog[8];   // A, B, X, Y, Black, White, left trigger, right trigger (0..255)
  int16_t left_x, left_y, right_x, right_y;  // Y positive up
};
#pragma pack(pop)
static_assert(sizeof(GamepadState) == 18, "the guest's gamepad layout");

enum : uint32_t {
  INPUT_PORTS = 4,
  INPUT_NOT_CONNECTED = 1167,  // device-not-connected
  INPUT_IO_PENDING = 997,
  INPUT_CONNECT_DELAY_MS = 1000,
  INPUT_RUMBLE_MS = 1000,
  INPUT_DEVICE_RECORD_BYTES = 192,
  INPUT_STATUS_RECORD_BYTES = 32,
  INPUT_CAPABILITIES_BYTES = 25,
  INPUT_FEEDBACK_BYTES = 70,
  INPUT_STATE_RECORD_BYTES = 4 + sizeof(GamepadState),
  INPUT_PAD_TYPE_BYTES = 12,
};

// The guest address of each program's gamepad device-type record (connected, change, previous mask).
constexpr uint32_t input_pad_type_record(int program) { return program == 0 ? 0x3067CC : 0x27164C; }

// ---- host input (keyboard, modifiers, mouse buttons), SDL unless a test installs its own ----
struct InputHost {
  const uint8_t *(*keyboard)(int *count);  // SDL_GetKeyboardState's array, or null
  uint32_t (*modifiers)(void);             // SDL_Keymod bits
  uint32_t (*mouse_buttons)(void);         // SDL_BUTTON mask, bit n-1 for button n
};
void input_set_host(const InputHost *host);  // null: SDL's
const InputHost *input_host(void);

// ---- the clock of the connection delay: SDL's millisecond ticks unless a test installs one ----
typedef uint64_t (*InputClock)(void);
void input_set_clock(InputClock clock);  // null: SDL_GetTicks64
uint64_t input_now_ms(void);

// ---- start-up (main thread) ----
// Starts SDL's game-controller subsystem; on failure logs "input: gamepads unavailable: ..." and
// ports 1 to 3 stay empty. True when the subsystem runs.
bool input_start_gamepads(void);

// ---- one program's ports ----
template <int Program>
void input_mark_start(void);  // probe: the connection delay starts now
template <int Program>
void input_hook_get_devices(void);
template <int Program>
void input_hook_open(void);
template <int Program>
void input_hook_close(void);
template <int Program>
void input_hook_get_capabilities(void);
template <int Program>
void input_hook_get_state(void);
template <int Program>
void input_hook_XInputSetState(void);
template <int Program>
void input_hook_poll(void);

template <int Program>
SDL_GameController *input_port_pad(int port);  // the port's controller, or null
template <int Program>
void input_assign_gamepads(void);  // closes detached controllers, opens new ones on free ports
template <int Program>
uint32_t input_connected_mask(void);  // bit 0 always, bit n while port n has a controller
template <int Program>
void input_reset(void);  // closes the program's controllers and forgets every port and flag

// ---- reading a port ----
template <int Program>
bool input_read_port(int port, GamepadState *out);  // always false; the state is in out
int16_t input_key_axis(const uint8_t *keys, int count, int negative, int positive);
int16_t input_clamp_axis(int v);
template <int Program>
bool input_any_button_pressed(void);  // true once per press of START or A on any connected port

// ---- the mouse hand-over from the event pump ----
void mouse_add_motion(float dx, float dy);     // main thread
void mouse_take_motion(float *dx, float *dy);  // guest thread: the sums, then zero
void mouse_arm_buttons(bool on);               // the game holds the mouse, or no longer
uint32_t mouse_buttons(void);                  // the mouse buttons the game may see

// ---- mouse aim and dual-stick aiming (program 0's player record; program 1 tilts the stick) ----
// The guest address of program 0's player-record pointer, and the range a player address must lie in.
enum : uint32_t { INPUT_PLAYER_POINTER = 0x472030, INPUT_PLAYER_MIN = 0x10000, INPUT_PLAYER_MAX = 0x3FFFFFF };

// The mouse pointer in game-picture coordinates: false without a window or a picture.
typedef bool (*InputPointerSource)(float *x, float *y);
void input_set_pointer_source(InputPointerSource source);  // null: the renderer's window_to_game
// The fine clock of the aiming steps (rates, trace intervals): host nanoseconds unless a test installs one.
typedef uint64_t (*InputClockNs)(void);
void input_set_clock_ns(InputClockNs clock);  // null: host_clock_ns
uint64_t input_now_ns(void);

// The mouse step of port 0's read, given the state so far and the keyboard's left-stick axes:
// mouse motion turns the aim (mouse_aim 1 relative, 2 lightgun) or tilts the left stick.
template <int Program>
void input_mouse_section(GamepadState *s, int16_t kx, int16_t ky);
// The dual-stick step of port 0's read: the right stick turns the aim, the triggers act as A and Y.
template <int Program>
void input_dual_stick(GamepadState *s);
// The aim search's diagnostic (KVR_AIM_SEARCH): which words of the player's records the reticle follows.
template <int Program>
void input_aim_search(uint32_t player);
template <int Program>
void input_aim_reset(void);  // forgets every aiming state (tests)

// Hooks on program 0's aiming routines (`this` in the guest ECX); each calls the routine it replaces.
template <int Program>
void patch_aim_limits(void);
template <int Program>
void patch_dual_stick_camera(void);
template <int Program>
void patch_dual_stick_frame(void);
