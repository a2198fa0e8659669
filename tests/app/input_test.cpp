// The XInput hooks of both programs, called as translated code calls them, with SDL virtual game
// controllers on the ports, a fake keyboard and mouse, and a clock the test moves.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/bindings.h"
#include "app/input.h"
#include "app/input_script.h"
#include "app/settings.h"
#include "guest/guest_access.h"
#include "kernel/memory/heap.h"
#include "support/hook_call.h"
#include "support/kernel_call.h"
#include "support/log_capture.h"

namespace {

// ---- the clock, the frame counter and the host input the tests drive ----

uint64_t fake_ms = 0;
uint64_t fake_clock(void) { return fake_ms; }
uint64_t fake_frame = 0;
uint64_t fake_frames(void) { return fake_frame; }

struct FakeHost {
  uint8_t keys[SDL_NUM_SCANCODES] = {};
  uint32_t modifiers = 0;
  uint32_t mouse = 0;
};
FakeHost fake;
const uint8_t *fake_keyboard(int *count) {
  *count = SDL_NUM_SCANCODES;
  return fake.keys;
}
uint32_t fake_modifiers(void) { return fake.modifiers; }
uint32_t fake_mouse(void) { return fake.mouse; }
const InputHost fake_host = {fake_keyboard, fake_modifiers, fake_mouse};

// ---- virtual controllers ----

struct Rumbled {
  int calls = 0;
  uint16_t low = 0, high = 0;
};

int SDLCALL record_rumble(void *user, Uint16 low, Uint16 high) {
  Rumbled *r = (Rumbled *)user;
  if (low || high || r->calls == 0) r->low = low, r->high = high;  // the stop at expiry is not kept
  r->calls++;
  return 0;
}

struct VirtualPad {
  SDL_Joystick *joystick = nullptr;
  Rumbled rumbled;

  bool attach(void) {
    SDL_VirtualJoystickDesc d = {};
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = SDL_CONTROLLER_AXIS_MAX;
    d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    d.name = "Virtual Pad";
    d.userdata = &rumbled;
    d.Rumble = record_rumble;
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
  void button(SDL_GameControllerButton b, bool down) {
    SDL_JoystickSetVirtualButton(joystick, b, down ? 1 : 0);
    SDL_GameControllerUpdate();
  }
  void axis(SDL_GameControllerAxis a, int16_t v) {
    SDL_JoystickSetVirtualAxis(joystick, a, v);
    SDL_GameControllerUpdate();
  }
};

// ---- one program's hooks ----

struct Hooks {
  int program;
  uint32_t pad_type;
  GuestFn mark_start, get_devices, open, close, get_capabilities, get_state, set_state, poll;
  bool (*read_port)(int, GamepadState *);
  bool (*any_button)(void);
  void (*reset)(void);
  int (*parse_script)(const char *);
};

template <int P>
Hooks hooks_of(void) {
  return {P,
          input_pad_type_record(P),
          input_mark_start<P>,
          input_hook_get_devices<P>,
          input_hook_open<P>,
          input_hook_close<P>,
          input_hook_get_capabilities<P>,
          input_hook_get_state<P>,
          input_hook_XInputSetState<P>,
          input_hook_poll<P>,
          input_read_port<P>,
          input_any_button_pressed<P>,
          input_reset<P>,
          input_parse_script_text<P>};
}

const Hooks programs[2] = {hooks_of<0>(), hooks_of<1>()};

constexpr uint32_t kState = 0x00A00000;     // the game's state record
constexpr uint32_t kCaps = 0x00A00100;      // capabilities record
constexpr uint32_t kFeedback = 0x00A00200;  // feedback record
constexpr uint32_t kUnmapped = 0x20000000;  // outside every window

class InputHooks : public KernelCallFixture, public testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    KernelCallFixture::SetUp();
    xbox_HeapSetup(0x00400000, 16u << 20, true);
    xbox_OverflowSetup(false);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    h = programs[GetParam()];
    h.reset();
    fake = FakeHost{};
    input_set_host(&fake_host);
    input_set_clock(fake_clock);
    input_set_frame_source(fake_frames);
    h.parse_script(nullptr);
    mouse_arm_buttons(false);
    bindings_reset();
    settings_get()->rumble = 100;
    fake_ms = 10000;
    fake_frame = 0;
  }
  void TearDown() override {
    h.reset();
    for (VirtualPad &p : pads) p.detach();
    input_set_host(nullptr);
    input_set_clock(nullptr);
    input_set_frame_source(nullptr);
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    KernelCallFixture::TearDown();
  }

  // Calls a hook with its stack arguments; checks the pop (4 + 4 per argument) and the registers.
  uint32_t call(GuestFn fn, const std::vector<uint32_t> &args) {
    EXPECT_TRUE(call_hook(fn, KERNEL_TEST_STACK_TOP, KERNEL_TEST_RETURN, args, 4 + 4 * (uint32_t)args.size()));
    return guest_state().eax;
  }
  uint32_t enumerate(void) { return call(h.get_devices, {h.pad_type}); }
  uint32_t open(uint32_t port) { return call(h.open, {h.pad_type, port, 0, 0}); }
  uint32_t get_state(uint32_t handle, uint32_t record = kState) { return call(h.get_state, {handle, record}); }
  uint32_t mask(int word) { return guest_read32(h.pad_type + 4 * word); }  // 0 connected, 1 change, 2 previous
  // Past the connection delay of an input set-up made now.
  void start_and_wait(void) {
    h.mark_start();
    fake_ms += INPUT_CONNECT_DELAY_MS;
  }
  VirtualPad &attach(int n) {
    EXPECT_TRUE(pads[n].attach()) << SDL_GetError();
    return pads[n];
  }
  GamepadState state_record(void) {
    GamepadState s;
    memcpy(&s, guest_ptr(kState + 4, sizeof s), sizeof s);
    return s;
  }

  Hooks h = {};
  VirtualPad pads[4];
};

// The probe changes no register and pops nothing: it runs at the entry of the game's routine.
TEST_P(InputHooks, ControllersAppearOneSecondAfterTheInputSetUp) {
  GuestState before = guest_state();
  h.mark_start();
  EXPECT_EQ(guest_state().esp, before.esp);
  EXPECT_EQ(guest_state().eax, before.eax);

  fake_ms += INPUT_CONNECT_DELAY_MS - 1;
  EXPECT_EQ(enumerate(), 0u);
  EXPECT_EQ(open(0), 0u);
  EXPECT_EQ(mask(0), 0u);

  fake_ms += 1;
  uint32_t handle = open(0);  // a refresh: the controller shows as inserted
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(mask(0), 1u);
  EXPECT_EQ(mask(1), 1u);
  EXPECT_EQ(enumerate(), 1u);  // enumeration takes the change in
  EXPECT_EQ(mask(1), 0u);
  EXPECT_EQ(mask(2), 1u);
}

TEST_P(InputHooks, WithoutInputSetUpTheDelayStartsAtTheFirstQuery) {
  EXPECT_EQ(enumerate(), 0u);
  fake_ms += INPUT_CONNECT_DELAY_MS;
  EXPECT_EQ(enumerate(), 1u);
}

TEST_P(InputHooks, WithoutControllersOnlyPortZeroOpens) {
  start_and_wait();
  EXPECT_EQ(enumerate(), 1u);
  uint32_t handle = open(0);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(open(0), handle) << "a later open hands the same record out";
  for (uint32_t port : {1u, 2u, 3u, 4u, 0xFFFFFFFFu}) EXPECT_EQ(open(port), 0u) << port;
  EXPECT_EQ(call(h.open, {h.pad_type + 4, 0, 0, 0}), 0u) << "another device type";
  EXPECT_EQ(call(h.get_devices, {h.pad_type + 4}), 0u);
  // The device record points to its status record, which says present.
  uint32_t status = guest_read32(handle);
  ASSERT_NE(status, 0u);
  EXPECT_EQ(guest_ptr(status, INPUT_STATUS_RECORD_BYTES) != nullptr, true);
  EXPECT_EQ(*(uint8_t *)guest_ptr(status + 4, 1), 0u);
  EXPECT_EQ(call(h.close, {handle}), 0u);
  EXPECT_EQ(call(h.poll, {handle}), 0u);
  for (uint32_t bad : {0u, handle + 16, kUnmapped}) {
    EXPECT_EQ(call(h.poll, {bad}), INPUT_NOT_CONNECTED);
    EXPECT_EQ(get_state(bad), INPUT_NOT_CONNECTED);
    EXPECT_EQ(call(h.get_capabilities, {bad, kCaps}), INPUT_NOT_CONNECTED);
    EXPECT_EQ(call(h.set_state, {bad, kFeedback}), INPUT_NOT_CONNECTED);
  }
}

TEST_P(InputHooks, UnpluggingPortTwoClearsItsBitAndItsHandle) {
  for (int n = 0; n < 3; n++) attach(n);
  start_and_wait();
  EXPECT_EQ(enumerate(), 7u) << "the first controller shares port 0";
  uint32_t h0 = open(0), h2 = open(2);
  ASSERT_NE(h2, 0u);
  EXPECT_EQ(get_state(h2), 0u);
  pads[2].detach();
  SDL_GameControllerUpdate();
  EXPECT_EQ(get_state(h0), 0u);  // a refresh
  EXPECT_EQ(mask(0), 3u);
  EXPECT_EQ(mask(1), 4u);
  EXPECT_EQ(*(uint8_t *)guest_ptr(guest_read32(h2) + 4, 1), 2u) << "status: removed";
  EXPECT_EQ(get_state(h2), INPUT_NOT_CONNECTED);
  EXPECT_EQ(call(h.poll, {h2}), INPUT_NOT_CONNECTED);
  // Plugged in again, the controller takes the free port and the old handle works again.
  attach(2);
  EXPECT_EQ(enumerate(), 7u);
  EXPECT_EQ(open(2), h2);
  EXPECT_EQ(*(uint8_t *)guest_ptr(guest_read32(h2) + 4, 1), 0u);
  EXPECT_EQ(get_state(h2), 0u);
}

TEST_P(InputHooks, StateRecordsFollowTheGuestLayoutAndPacketsOnlyGrowOnChange) {
  VirtualPad &pad = attach(0);
  start_and_wait();
  enumerate();
  uint32_t handle = open(0);
  ASSERT_NE(handle, 0u);

  EXPECT_EQ(get_state(handle), 0u);
  EXPECT_EQ(guest_read32(kState), 0u) << "a neutral pad leaves the packet at 0";

  pad.button(SDL_CONTROLLER_BUTTON_A, true);
  pad.button(SDL_CONTROLLER_BUTTON_START, true);
  pad.axis(SDL_CONTROLLER_AXIS_LEFTY, -32768);  // full up
  pad.axis(SDL_CONTROLLER_AXIS_RIGHTX, 1234);
  pad.axis(SDL_CONTROLLER_AXIS_RIGHTY, 32767);  // full down
  EXPECT_EQ(get_state(handle), 0u);
  EXPECT_EQ(get_state(handle), 0u);
  EXPECT_EQ(guest_read32(kState), 1u) << "an unchanged pad keeps its packet number";
  const uint8_t want[18] = {0x10, 0x00, 255, 0, 0, 0, 0, 0, 0, 0,  // START; A
                            0x00, 0x00, 0xFF, 0x7F, 0xD2, 0x04, 0x01, 0x80};  // 0, 32767, 1234, -32767
  EXPECT_EQ(memcmp(guest_ptr(kState + 4, 18), want, 18), 0);
  // The device record carries the same state.
  EXPECT_EQ(guest_read32(handle + 8), 1u);
  EXPECT_EQ(*(uint8_t *)guest_ptr(handle + 20, 1), 0u);
  EXPECT_EQ(*(uint8_t *)guest_ptr(handle + 21, 1), 20u);
  EXPECT_EQ(memcmp(guest_ptr(handle + 22, 18), want, 18), 0);

  pad.button(SDL_CONTROLLER_BUTTON_A, false);
  get_state(handle);
  EXPECT_EQ(guest_read32(kState), 2u);
  // A state pointer of 0 or outside guest memory: the hook still answers, writing nothing there.
  EXPECT_EQ(get_state(handle, 0), 0u);
  EXPECT_EQ(get_state(handle, kUnmapped), 0u);
}

TEST_P(InputHooks, RumbleIsScaledByTheSettingForOneSecond) {
  VirtualPad &pad = attach(0);
  start_and_wait();
  enumerate();
  uint32_t handle = open(0);
  LogCapture log;
  struct Case {
    int32_t rumble;
    uint16_t left, right, want_low, want_high;
  } cases[] = {{50, 65535, 65535, 32767, 32767}, {50, 65535, 32768, 32767, 16384}, {250, 1000, 2000, 1000, 2000},
               {-5, 65535, 65535, 0, 0}};
  for (const Case &c : cases) {
    settings_get()->rumble = c.rumble;
    guest_write32(kFeedback, 0xFFFFFFFF);
    guest_write32(kFeedback + 4, 0);
    guest_write32(kFeedback + 66, c.left | (uint32_t)c.right << 16);
    pad.rumbled = Rumbled{};
    EXPECT_EQ(call(h.set_state, {handle, kFeedback}), INPUT_IO_PENDING);
    EXPECT_EQ(pad.rumbled.low, c.want_low) << c.rumble;
    EXPECT_EQ(pad.rumbled.high, c.want_high) << c.rumble;
    EXPECT_EQ(guest_read32(kFeedback), 0u) << "status";
  }
  EXPECT_EQ(log.count_prefix("input: first XInputSetState, handle "), 1) << "logged at the first call only";
  EXPECT_EQ(log.count_prefix("input: rumble on port 1 (32767, 32767)"), 1);
  EXPECT_EQ(log.count_prefix("input: rumble on port"), 1) << "reported once";
  // The rumble lasts the hook's 1000 ms: SDL stops it itself once they are over.
  pad.rumbled = Rumbled{};
  settings_get()->rumble = 100;
  call(h.set_state, {handle, kFeedback});
  SDL_Delay(1100);
  SDL_GameControllerUpdate();
  EXPECT_GE(pad.rumbled.calls, 2);
  // A completion event is never signalled; that is said once.
  guest_write32(kFeedback + 4, 0x1234);
  call(h.set_state, {handle, kFeedback});
  call(h.set_state, {handle, kFeedback});
  EXPECT_EQ(log.count("input: XInputSetState with a completion event (not signalled)"), 1);
  // Null and unmapped feedback records are read as 0 and written to by nobody.
  EXPECT_EQ(call(h.set_state, {handle, 0}), INPUT_IO_PENDING);
  EXPECT_EQ(call(h.set_state, {handle, kUnmapped}), INPUT_IO_PENDING);
}

TEST_P(InputHooks, RumbleOffSendsNothingAndLogsNothing) {
  VirtualPad &pad = attach(0);
  start_and_wait();
  enumerate();
  uint32_t handle = open(0);
  settings_get()->rumble = 0;
  guest_write32(kFeedback + 66, 0xFFFFFFFF);
  LogCapture log;
  EXPECT_EQ(call(h.set_state, {handle, kFeedback}), INPUT_IO_PENDING);
  EXPECT_EQ(pad.rumbled.low | pad.rumbled.high, 0);
  EXPECT_EQ(log.count("input: rumble"), 0);
}

TEST_P(InputHooks, FirstSetStateLineNamesThePortWithoutAController) {
  start_and_wait();
  enumerate();
  uint32_t handle = open(0);
  guest_write32(kFeedback + 66, 7 | 9u << 16);
  LogCapture log;
  EXPECT_EQ(call(h.set_state, {handle, kFeedback}), INPUT_IO_PENDING);
  char want[128];
  snprintf(want, sizeof want, "input: first XInputSetState, handle 0x%08x -> port 1 (7, 9), no controller open there",
           handle);
  EXPECT_TRUE(log.has(want)) << log.find("first XInputSetState");
}

TEST_P(InputHooks, CapabilitiesAreWrittenOnlyWhereTheRecordIs) {
  start_and_wait();
  enumerate();
  uint32_t handle = open(0);
  memset(guest_ptr(kCaps, 32), 0xAA, 32);
  EXPECT_EQ(call(h.get_capabilities, {handle, kCaps}), 0u);
  const uint8_t want[25] = {1,    0,    0,    0xFF, 0x00, 255,  255,  255,  255,  255,  255,  255, 255,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(memcmp(guest_ptr(kCaps, 25), want, 25), 0);
  EXPECT_EQ(*(uint8_t *)guest_ptr(kCaps + 25, 1), 0xAA) << "nothing past the record";
  EXPECT_EQ(call(h.get_capabilities, {handle, 0}), 0u);
  EXPECT_EQ(call(h.get_capabilities, {handle, kUnmapped}), 0u);
  EXPECT_EQ(call(h.get_capabilities, {handle, (16u << 20) - 10}), 0u) << "a record running off guest memory";
}

TEST_P(InputHooks, AnExhaustedHeapOpensNothing) {
  xbox_HeapSetup((16u << 20) - 64, 16u << 20, false);
  start_and_wait();
  enumerate();
  EXPECT_EQ(open(0), 0u);
}

// The two programs keep their own ports: program 0's enumeration leaves program 1's record alone.
TEST_P(InputHooks, EachProgramKeepsItsOwnPorts) {
  const Hooks &other = programs[1 - GetParam()];
  other.reset();
  start_and_wait();
  EXPECT_EQ(enumerate(), 1u);
  EXPECT_EQ(guest_read32(other.pad_type), 0u);
  EXPECT_TRUE(call_hook(other.get_devices, KERNEL_TEST_STACK_TOP, KERNEL_TEST_RETURN, {other.pad_type}, 8, 0u))
      << "the other program's delay has not started";
  other.reset();
}

INSTANTIATE_TEST_SUITE_P(Programs, InputHooks, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int> &p) { return "Program" + std::to_string(p.param); });

}  // namespace
