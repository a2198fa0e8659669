// The XInput hooks of both programs, called as translated code calls them, with SDL virtual game
// controllers on the ports, a fake keyboard and mouse, and a clock the test moves.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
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
#include "support/virtual_pad.h"

namespace {

// ---- the clock, the frame counter and the host input the tests drive ----

uint64_t fake_ms = 0;
// Time stands still unless a test adds to fake_ms, so the connection delay can be checked to the
// millisecond. SDL keeps its own real clock, which this one does not move.
uint64_t fake_clock(void) { return fake_ms; }
uint64_t fake_frame = 0;
uint64_t fake_frames(void) { return fake_frame; }

// Everything held on the fake keyboard and mouse, with keys indexed by SDL scancode. Assigning a
// fresh FakeHost{} releases it all at once, while the array that fake_keyboard hands out keeps its
// address.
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

// ---- one program's hooks ----

struct Hooks {
  // The entry points of one program as plain pointers. The hooks are templates that need their
  // program number at compile time, whereas the test parameter is known at run time, so a test
  // body goes through this table.
  int program;
  uint32_t pad_type;
  GuestFn mark_start, get_devices, open, close, get_capabilities, get_state, set_state, poll;
  bool (*read_port)(int, GamepadState *);
  bool (*any_button)(void);
  void (*reset)(void);
  int (*parse_script)(const char *);
  void (*assign)(void);
};

// The initializers are matched to the fields of Hooks by position. The eight GuestFn fields share
// one type, so two of them swapped here would still compile and the tests would call the wrong
// hook.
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
          input_parse_script_text<P>,
          input_assign_gamepads<P>};
}

const Hooks programs[2] = {hooks_of<0>(), hooks_of<1>()};

constexpr uint32_t kState = 0x00A00000;     // the game's state record
constexpr uint32_t kCaps = 0x00A00100;      // capabilities record
constexpr uint32_t kFeedback = 0x00A00200;  // feedback record
constexpr uint32_t kUnmapped = 0x20000000;  // outside every window

// Runs each test body once for program 0 and once for program 1. A test plugs virtual pads in,
// moves the fake clock or the fake keys, and then calls the hooks with arguments on the guest
// stack, reading the results back from EAX and guest memory.
class InputHooks : public KernelCallFixture, public testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    KernelCallFixture::SetUp();
    // Open takes its records from this heap, so it has to be set up before a test opens a port.
    // AnExhaustedHeapOpensNothing sets it up again to show what happens when there is no room.
    xbox_HeapSetup(0x00400000, 16u << 20, true);
    xbox_OverflowSetup(false);
    // The virtual pads are SDL controllers, so the subsystem has to be running before the first
    // attach.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    h = programs[GetParam()];
    // The hooks keep their ports, delay and latches outside the fixture, so a test would otherwise
    // begin with what the one before it left behind.
    h.reset();
    fake = FakeHost{};
    input_set_host(&fake_host);
    input_set_clock(fake_clock);
    input_set_frame_source(fake_frames);
    h.parse_script(nullptr);
    mouse_arm_buttons(false);
    // Some port cases rebind a control, and the bindings are global, so they go back to their
    // defaults here.
    bindings_reset();
    settings_get()->rumble = 100;
    fake_ms = 10000;
    fake_frame = 0;
  }
  // The order matters: the pads detach while the SDL subsystem still runs, and guest memory goes
  // last, after the hooks have been reset. The null sources take the pointers to this file's fakes
  // out of the input code.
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
    // The hook itself removes its arguments. With two arguments, as for get_state, ESP must rise
    // by 4 + 4 * 2 = 12 bytes: the return address and two words.
    EXPECT_TRUE(call_hook(fn, KERNEL_TEST_STACK_TOP, KERNEL_TEST_RETURN, args, 4 + 4 * (uint32_t)args.size()));
    return guest_state().eax;
  }
  uint32_t enumerate(void) { return call(h.get_devices, {h.pad_type}); }
  uint32_t open(uint32_t port) { return call(h.open, {h.pad_type, port, 0, 0}); }
  uint32_t get_state(uint32_t handle, uint32_t record = kState) { return call(h.get_state, {handle, record}); }
  // Bit n of a word stands for port n, so 7 means ports 0, 1 and 2.
  uint32_t mask(int word) { return guest_read32(h.pad_type + 4 * word); }  // 0 connected, 1 change, 2 previous
  // Past the connection delay of an input set-up made now.
  void start_and_wait(void) {
    // The start is taken from the clock as it stands, so the clock must move after this call.
    // Moving it by exactly the delay is enough, because the last millisecond counts.
    h.mark_start();
    fake_ms += INPUT_CONNECT_DELAY_MS;
  }
  // Plugging in changes nothing in guest memory by itself. The pad gets its port when a hook next
  // refreshes the ports, or when the test calls assign.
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

  // One millisecond short of the delay even port 0 is absent. The next millisecond reaches the
  // delay exactly, and the port opens.
  fake_ms += INPUT_CONNECT_DELAY_MS - 1;
  EXPECT_EQ(enumerate(), 0u);
  EXPECT_EQ(open(0), 0u);
  EXPECT_EQ(mask(0), 0u);

  fake_ms += 1;
  uint32_t handle = open(0);  // a refresh: the controller shows as inserted
  EXPECT_NE(handle, 0u);
  // Open updates the connected and change words but leaves the change pending. The enumeration
  // below returns the connected word, clears the change word and stores the connected ports as the
  // previous ones.
  EXPECT_EQ(mask(0), 1u);
  EXPECT_EQ(mask(1), 1u);
  EXPECT_EQ(enumerate(), 1u);  // enumeration takes the change in
  EXPECT_EQ(mask(1), 0u);
  EXPECT_EQ(mask(2), 1u);
}

// With no mark_start, the first enumeration finds no start time, takes the current one and answers
// 0. The second comes exactly one delay later and sees port 0.
TEST_P(InputHooks, WithoutInputSetUpTheDelayStartsAtTheFirstQuery) {
  EXPECT_EQ(enumerate(), 0u);
  fake_ms += INPUT_CONNECT_DELAY_MS;
  EXPECT_EQ(enumerate(), 1u);
}

// Port 0 counts as connected without a controller, because the keyboard and mouse play there. The
// other ports need a pad.
TEST_P(InputHooks, WithoutControllersOnlyPortZeroOpens) {
  start_and_wait();
  EXPECT_EQ(enumerate(), 1u);
  uint32_t handle = open(0);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(open(0), handle) << "a later open hands the same record out";
  // Ports 1 to 3 exist but are empty, while 4 and 0xFFFFFFFF lie outside the four ports and must
  // be refused before they are used as an index.
  for (uint32_t port : {1u, 2u, 3u, 4u, 0xFFFFFFFFu}) EXPECT_EQ(open(port), 0u) << port;
  // The device type is recognised by the address of its record, so an address 4 bytes further on
  // is another type even though it lies right beside the real one.
  EXPECT_EQ(call(h.open, {h.pad_type + 4, 0, 0, 0}), 0u) << "another device type";
  EXPECT_EQ(call(h.get_devices, {h.pad_type + 4}), 0u);
  // The device record points to its status record, which says present.
  uint32_t status = guest_read32(handle);
  ASSERT_NE(status, 0u);
  EXPECT_EQ(guest_ptr(status, INPUT_STATUS_RECORD_BYTES) != nullptr, true);
  // The byte at status + 4 is 0 while the device is present. The unplugging test finds 2 there
  // after a removal.
  EXPECT_EQ(*(uint8_t *)guest_ptr(status + 4, 1), 0u);
  // Closing does not retire the record: the same handle still polls as connected afterwards.
  EXPECT_EQ(call(h.close, {handle}), 0u);
  EXPECT_EQ(call(h.poll, {handle}), 0u);
  // Three kinds of bad handle: null, an address inside a real device record but not at its start,
  // and one outside guest memory. The four hooks must turn them down without reading a record
  // through them.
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
  // SDL has to process the removal before the hooks can notice it. The next hook call, even one
  // for another port, then refreshes them all: the connected word falls from 7 to 3 and bit 2,
  // value 4, appears in the change word.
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
  // A port keeps its device record through the unplugging, so the game's stored handle stays valid
  // and open returns the same address instead of allocating again.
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
  // The packet number counts differences from the last state seen, not reads. It starts at 0, and
  // a pad with nothing pressed equals the empty state.
  EXPECT_EQ(guest_read32(kState), 0u) << "a neutral pad leaves the packet at 0";

  pad.button(SDL_CONTROLLER_BUTTON_A, true);
  pad.button(SDL_CONTROLLER_BUTTON_START, true);
  pad.axis(SDL_CONTROLLER_AXIS_LEFTY, -32768);  // full up
  pad.axis(SDL_CONTROLLER_AXIS_RIGHTX, 1234);
  pad.axis(SDL_CONTROLLER_AXIS_RIGHTY, 32767);  // full down
  EXPECT_EQ(get_state(handle), 0u);
  EXPECT_EQ(get_state(handle), 0u);
  EXPECT_EQ(guest_read32(kState), 1u) << "an unchanged pad keeps its packet number";
  // The layout is a 16-bit button word, eight analog bytes, then left X, left Y, right X and right
  // Y, low byte first. SDL's Y grows downward and the guest's grows upward, so Y is negated:
  // -32768 becomes 32768 and is clamped to 32767 (FF 7F), and 32767 becomes -32767 (01 80). X
  // passes unchanged, 1234 being 0x04D2.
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
    // The setting is a percentage held within 0 to 100, and the product is cut to a whole number:
    // 65535 * 50 / 100 gives 32767 and 32768 * 50 / 100 gives 16384. 250 acts as 100, so 1000 and
    // 2000 pass unchanged, and -5 acts as 0.
    int32_t rumble;
    uint16_t left, right, want_low, want_high;
  } cases[] = {{50, 65535, 65535, 32767, 32767}, {50, 65535, 32768, 32767, 16384}, {250, 1000, 2000, 1000, 2000},
               {-5, 65535, 65535, 0, 0}};
  for (const Case &c : cases) {
    settings_get()->rumble = c.rumble;
    // The status word starts as all ones, so the 0 checked after the call must have been written
    // by the hook. The word after it is the completion event, where 0 means none.
    guest_write32(kFeedback, 0xFFFFFFFF);
    guest_write32(kFeedback + 4, 0);
    // One 32-bit write fills both motor words: the low half is the left motor at +66 and the high
    // half the right motor at +68.
    guest_write32(kFeedback + 66, c.left | (uint32_t)c.right << 16);
    pad.rumbled = VirtualRumble{};
    EXPECT_EQ(call(h.set_state, {handle, kFeedback}), INPUT_IO_PENDING);
    EXPECT_EQ(pad.rumbled.low, c.want_low) << c.rumble;
    EXPECT_EQ(pad.rumbled.high, c.want_high) << c.rumble;
    EXPECT_EQ(guest_read32(kFeedback), 0u) << "status";
  }
  EXPECT_EQ(log.count_prefix("input: first XInputSetState, handle "), 1) << "logged at the first call only";
  EXPECT_EQ(log.count_prefix("input: rumble on port 1 (32767, 32767)"), 1);
  EXPECT_EQ(log.count_prefix("input: rumble on port"), 1) << "reported once";
  // The rumble lasts the hook's 1000 ms: SDL stops it itself once they are over.
  pad.rumbled = VirtualRumble{};
  settings_get()->rumble = 100;
  call(h.set_state, {handle, kFeedback});
  // This wait is in real time because SDL times the rumble with its own clock. The update after it
  // lets SDL notice the expiry and send the stop, which makes at least two calls to the pad: the
  // start and the stop.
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
  // The log counts ports from 1, so port 0 appears as port 1. The motor values are named even
  // though no pad is there to receive them.
  snprintf(want, sizeof want, "input: first XInputSetState, handle 0x%08x -> port 1 (7, 9), no controller open there",
           handle);
  EXPECT_TRUE(log.has(want)) << log.find("first XInputSetState");
}

TEST_P(InputHooks, CapabilitiesAreWrittenOnlyWhereTheRecordIs) {
  start_and_wait();
  enumerate();
  uint32_t handle = open(0);
  // The 0xAA filling shows how far the hook writes: 25 bytes must change and the one after them
  // must not.
  memset(guest_ptr(kCaps, 32), 0xAA, 32);
  EXPECT_EQ(call(h.get_capabilities, {handle, kCaps}), 0u);
  // After three leading bytes comes the shape of the state record with all its possible bits set:
  // the button word 0x00FF, eight analog bytes and four axes. Four more bytes of ones end it, so 3
  // + 18 + 4 = 25.
  const uint8_t want[25] = {1,    0,    0,    0xFF, 0x00, 255,  255,  255,  255,  255,  255,  255, 255,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(memcmp(guest_ptr(kCaps, 25), want, 25), 0);
  EXPECT_EQ(*(uint8_t *)guest_ptr(kCaps + 25, 1), 0xAA) << "nothing past the record";
  EXPECT_EQ(call(h.get_capabilities, {handle, 0}), 0u);
  EXPECT_EQ(call(h.get_capabilities, {handle, kUnmapped}), 0u);
  // This record begins inside guest memory but has room for 10 of its 25 bytes, so checking its
  // first address alone would not be enough.
  EXPECT_EQ(call(h.get_capabilities, {handle, (16u << 20) - 10}), 0u) << "a record running off guest memory";
}

TEST_P(InputHooks, AnExhaustedHeapOpensNothing) {
  // The heap now begins 64 bytes below the end of guest memory, too little for the records open
  // needs. It has to answer 0 instead of a handle to a record it could not allocate.
  xbox_HeapSetup((16u << 20) - 64, 16u << 20, false);
  start_and_wait();
  enumerate();
  EXPECT_EQ(open(0), 0u);
}

// The two programs keep their own ports: program 0's enumeration leaves program 1's record alone.
TEST_P(InputHooks, EachProgramKeepsItsOwnPorts) {
  const Hooks &other = programs[1 - GetParam()];
  // The fixture resets the program under test, not this one, which may still hold a start time
  // from an earlier test.
  other.reset();
  start_and_wait();
  EXPECT_EQ(enumerate(), 1u);
  EXPECT_EQ(guest_read32(other.pad_type), 0u);
  EXPECT_TRUE(call_hook(other.get_devices, KERNEL_TEST_STACK_TOP, KERNEL_TEST_RETURN, {other.pad_type}, 8, 0u))
      << "the other program's delay has not started";
  // The enumeration above was the other program's first query and so started its delay. Resetting
  // it keeps that start time out of later tests.
  other.reset();
}


// ---- reading a port: the controller through the bindings, and on port 0 keyboard and mouse ----

struct PortCase {
  // One row of the port table. The set function runs once the pads have their ports and just
  // before the read, and check gets the state that was read.
  const char *name;
  std::function<void(VirtualPad &)> set;  // the keys, buttons and axes of the case
  int port;
  std::function<void(const GamepadState &)> check;
};

const PortCase port_cases[] = {
    {"W and S together cancel and leave the pad's left Y",
     [](VirtualPad &pad) {
       pad.axis(SDL_CONTROLLER_AXIS_LEFTY, -20000);
       // Opposite keys add up to 0, which counts as no keyboard input on that axis, so the pad's
       // value stays. Its -20000 is upward in SDL and reads as 20000.
       fake.keys[SDL_SCANCODE_W] = fake.keys[SDL_SCANCODE_S] = 1;
     },
     0, [](const GamepadState &s) { EXPECT_EQ(s.left_y, 20000); }},
    {"W alone pushes the left stick full up over the pad",
     [](VirtualPad &pad) {
       // A keyboard axis other than 0 replaces the pad's value instead of adding to it: 20000 from
       // the pad gives way to 32767.
       pad.axis(SDL_CONTROLLER_AXIS_LEFTY, -20000);
       fake.keys[SDL_SCANCODE_W] = 1;
     },
     0, [](const GamepadState &s) { EXPECT_EQ(s.left_y, 32767); }},
    {"A, D, J, L, K and I drive both sticks",
     [](VirtualPad &) {
       fake.keys[SDL_SCANCODE_A] = fake.keys[SDL_SCANCODE_L] = fake.keys[SDL_SCANCODE_K] = 1;
     },
     0,
     [](const GamepadState &s) {
       EXPECT_EQ(s.left_x, -32767);
       EXPECT_EQ(s.right_x, 32767);
       EXPECT_EQ(s.right_y, -32767);
     }},
    {"Return presses START", [](VirtualPad &) { fake.keys[SDL_SCANCODE_RETURN] = 1; }, 0,
     [](const GamepadState &s) { EXPECT_EQ(s.buttons, 0x0010); }},
    {"Alt+Return presses nothing",
     [](VirtualPad &) {
       fake.keys[SDL_SCANCODE_RETURN] = 1;
       fake.modifiers = KMOD_LALT;
     },
     0, [](const GamepadState &s) { EXPECT_EQ(s.buttons, 0); }},
    {"a half-pulled trigger gives 127", [](VirtualPad &pad) { EXPECT_TRUE(pad.trigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 16384)) << "no raw value reads as 16384"; }, 0,
     [](const GamepadState &s) { EXPECT_EQ(s.analog[7], 127); }},
    {"the trigger's key wins over the half-pulled trigger",
     [](VirtualPad &pad) {
       // The pad alone would give 16384 * 255 / 32767 = 127.5, cut to 127. The helper looks for a
       // raw value that SDL reports as 16384, and the case fails if there is none.
       EXPECT_TRUE(pad.trigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 16384)) << "no raw value reads as 16384";
       fake.keys[SDL_SCANCODE_E] = 1;
     },
     0, [](const GamepadState &s) { EXPECT_EQ(s.analog[7], 255); }},
    {"a digital control on a trigger at 128 stays released",
     [](VirtualPad &pad) {
       // Control 8 is START, bound here to an axis; the base offset keeps axis codes apart from
       // button codes. The pull is scaled to a byte first: 16449 * 255 / 32767 is just over 128,
       // and a digital control needs more than 128.
       bindings_get()[8].pad = (int)BINDING_PAD_AXIS_BASE + (int)SDL_CONTROLLER_AXIS_TRIGGERLEFT;
       EXPECT_TRUE(pad.trigger(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 16449)) << "no raw value reads as 16449";
     },
     0, [](const GamepadState &s) { EXPECT_EQ(s.buttons, 0); }},
    {"a digital control on a trigger at 129 is pressed",
     [](VirtualPad &pad) {
       // 16577 * 255 / 32767 is just over 129, the first byte value that counts as pressed.
       bindings_get()[8].pad = (int)BINDING_PAD_AXIS_BASE + (int)SDL_CONTROLLER_AXIS_TRIGGERLEFT;
       EXPECT_TRUE(pad.trigger(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 16577)) << "no raw value reads as 16577";
     },
     0, [](const GamepadState &s) { EXPECT_EQ(s.buttons, 0x0010); }},
    {"full up on the pad is 32767", [](VirtualPad &pad) { pad.axis(SDL_CONTROLLER_AXIS_LEFTY, -32768); }, 0,
     [](const GamepadState &s) { EXPECT_EQ(s.left_y, 32767); }},
    {"pad buttons go through their bindings",
     [](VirtualPad &pad) {
       pad.button(SDL_CONTROLLER_BUTTON_B, true);
       pad.button(SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
       pad.button(SDL_CONTROLLER_BUTTON_RIGHTSTICK, true);
     },
     0,
     [](const GamepadState &s) {
       EXPECT_EQ(s.analog[1], 255);
       EXPECT_EQ(s.buttons, 0x0004 | 0x0080);
     }},
    {"the keyboard does not reach port 1",
     [](VirtualPad &) { fake.keys[SDL_SCANCODE_RETURN] = fake.keys[SDL_SCANCODE_W] = fake.keys[SDL_SCANCODE_SPACE] = 1; },
     1, [](const GamepadState &s) {
       GamepadState zero = {};
       EXPECT_EQ(memcmp(&s, &zero, sizeof s), 0);
     }},
};

TEST_P(InputHooks, PortsReadTheControllerKeyboardAndMouse) {
  for (const PortCase &c : port_cases) {
    SCOPED_TRACE(c.name);
    fake = FakeHost{};
    bindings_reset();
    // The reset frees the ports and the old pads go, so the pad attached next lands on port 0
    // again. Assign must come before the case's presses, since a pad without a port is not read.
    h.reset();
    for (VirtualPad &p : pads) p.detach();
    VirtualPad &pad = attach(0);
    if (c.port == 1) attach(1);
    h.assign();
    c.set(pad);
    GamepadState s;
    EXPECT_FALSE(h.read_port(c.port, &s));
    c.check(s);
  }
  fake = FakeHost{};
  fake.keys[SDL_SCANCODE_W] = 1;
  EXPECT_EQ(input_key_axis(fake.keys, SDL_NUM_SCANCODES, SDL_SCANCODE_S, SDL_SCANCODE_W), 32767);
  fake.keys[SDL_SCANCODE_S] = 1;
  EXPECT_EQ(input_key_axis(fake.keys, SDL_NUM_SCANCODES, SDL_SCANCODE_S, SDL_SCANCODE_W), 0);
  EXPECT_EQ(input_key_axis(fake.keys, 20, SDL_SCANCODE_S, SDL_SCANCODE_W), 0) << "keys past the array are up";
  // The upper clamp is what a fully raised stick meets: negating -32768 gives 32768, one more than
  // 16 bits can hold.
  EXPECT_EQ(input_clamp_axis(32768), 32767);
  EXPECT_EQ(input_clamp_axis(-40000), -32768);
}

// The click that captured the mouse never reaches the game: the buttons pass only after all were up.
TEST_P(InputHooks, MouseButtonsPassOnlyAfterAllWereUpOnce) {
  GamepadState s;
  // The steps form one sequence, each starting from the state the last one left. Arming makes the
  // buttons wait for a moment with none held; arming again while they pass does not restart the
  // wait, and switching off blocks them at once. The left button is bound to A, so the right one
  // leaves A at 0.
  struct Step {
    const char *what;
    int arm;  // -1 leave, 0 off, 1 on
    uint32_t held;
    uint8_t want_a;
  } steps[] = {{"not armed", -1, SDL_BUTTON_LMASK, 0},         {"armed with the capturing click held", 1, SDL_BUTTON_LMASK, 0},
               {"still held", -1, SDL_BUTTON_LMASK, 0},        {"all up", -1, 0, 0},
               {"pressed again", -1, SDL_BUTTON_LMASK, 255},   {"armed again: stays passing", 1, SDL_BUTTON_LMASK, 255},
               {"another button", -1, SDL_BUTTON_RMASK, 0},    {"off", 0, SDL_BUTTON_LMASK, 0}};
  for (const Step &st : steps) {
    if (st.arm >= 0) mouse_arm_buttons(st.arm == 1);
    fake.mouse = st.held;
    // The release is found by asking the host during a read. The step with all buttons up
    // therefore needs its own read, or the following press would still count as the capturing
    // click.
    h.read_port(0, &s);
    EXPECT_EQ(s.analog[0], st.want_a) << st.what;
  }
  float dx = 0, dy = 0;
  // Motions add up until they are taken, and taking them sets the sum back to 0: 1.5 + 2 = 3.5 and
  // -2 + 1 = -1, both exact in a float.
  mouse_add_motion(1.5f, -2);
  mouse_add_motion(2, 1);
  mouse_take_motion(&dx, &dy);
  EXPECT_EQ(dx, 3.5f);
  EXPECT_EQ(dy, -1.0f);
  mouse_take_motion(&dx, &dy);
  EXPECT_EQ(dx, 0.0f);
}

TEST_P(InputHooks, AnyButtonPressedLatchesUntilRelease) {
  VirtualPad &pad = attach(0);
  attach(1);
  h.assign();
  h.any_button();  // whatever a previous case left latched
  // The answer is true for the call that first finds a button down and false while one stays held.
  // The released step re-arms it, so the press on the second pad counts as new.
  const struct {
    const char *what;
    bool start_key, a_pad_one;
    bool want;
  } steps[] = {{"nothing", false, false, false},      {"START down", true, false, true},
               {"still down", true, false, false},    {"released", false, false, false},
               {"A on the second pad", false, true, true}, {"held", false, true, false}};
  for (const auto &st : steps) {
    fake.keys[SDL_SCANCODE_RETURN] = st.start_key;
    pads[1].button(SDL_CONTROLLER_BUTTON_A, st.a_pad_one);
    EXPECT_EQ(h.any_button(), st.want) << st.what;
  }
  (void)pad;
}

// The event pump adds motion on its thread while the guest thread takes it: nothing is lost.
TEST(MouseMotion, MotionAddedOnAnotherThreadIsTakenWhole) {
  // Earlier tests may have left motion behind, which would spoil the exact totals below.
  float dx = 0, dy = 0;
  mouse_take_motion(&dx, &dy);
  std::thread pump([] {
    for (int i = 0; i < 20000; i++) {
      mouse_add_motion(1, -2);
      // Arming flips back and forth while the other thread reads the buttons, so the button state
      // is shared under load as well as the motion.
      mouse_arm_buttons(i % 2 == 0);
    }
  });
  double sum_x = 0, sum_y = 0;
  for (int i = 0; i < 20000; i++) {
    mouse_take_motion(&dx, &dy);
    sum_x += dx, sum_y += dy;
    (void)mouse_buttons();
  }
  // The last motions may arrive after the loop's final take. Joining first and taking once more
  // collects them. The steps are whole numbers and the sums stay far below a float's exact range,
  // so the totals can be compared for equality.
  pump.join();
  mouse_take_motion(&dx, &dy);
  sum_x += dx, sum_y += dy;
  EXPECT_EQ(sum_x, 20000.0);
  EXPECT_EQ(sum_y, -40000.0);
  mouse_arm_buttons(false);
}

// ---- scripted presses on port 0 ----

TEST_P(InputHooks, ScriptsPressAtTheirFrames) {
  struct Case {
    const char *script;
    // An entry reads first frame, name, duration, and holds from its first frame up to but not
    // including first plus duration: 120:start:10 covers 120 to 129. An incomplete entry such as x
    // is dropped and those before it stay. The eight-letter name is refused, while an unknown
    // shorter one is counted but presses nothing.
    int entries;
    uint64_t frame;
    uint16_t buttons;
    uint8_t a;
    int16_t left_y;
  } cases[] = {
      {"120:start:10,200:a:1", 2, 119, 0, 0, -32767},      {"120:start:10,200:a:1", 2, 120, 0x0010, 0, -32767},
      {"120:start:10,200:a:1", 2, 129, 0x0010, 0, -32767}, {"120:start:10,200:a:1", 2, 130, 0, 0, -32767},
      {"120:start:10,200:a:1", 2, 200, 0, 255, -32767},    {"120:start:10,200:a:1", 2, 201, 0, 0, -32767},
      {"0:lsu:60", 1, 59, 0, 0, 32767},             {"0:lsu:60", 1, 60, 0, 0, -32767},  // the S key again
      {"5:a:3,x", 1, 6, 0, 255, -32767},            {"5:abcdefgh:3", 0, 6, 0, 0, -32767},
      {"5:nothing:3,6:lsd:1", 2, 6, 0, 0, -32767},  {"", 0, 0, 0, 0, -32767},
  };
  LogCapture log;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.script) + " at frame " + std::to_string(c.frame));
    EXPECT_EQ(h.parse_script(c.script), c.entries);
    fake_frame = c.frame;
    fake = FakeHost{};
    fake.keys[SDL_SCANCODE_S] = 1;  // the script wins over the keyboard
    GamepadState s;
    h.read_port(0, &s);
    EXPECT_EQ(s.buttons, c.buttons);
    EXPECT_EQ(s.analog[0], c.a);
    EXPECT_EQ(s.left_y, c.left_y);
  }
  EXPECT_TRUE(log.has("input: 2 scripted presses"));
  // At most 32 entries are kept.
  std::string many;
  for (int i = 0; i < 40; i++) many += std::to_string(i) + ":b:1,";
  EXPECT_EQ(h.parse_script(many.c_str()), INPUT_SCRIPT_MAX);
  // The script reaches port 0 only, and a duration up to the end of the counter does not wrap.
  h.parse_script("0:a:18446744073709551615");
  fake_frame = 1000;
  GamepadState s;
  h.read_port(0, &s);
  EXPECT_EQ(s.analog[0], 255);
  h.read_port(1, &s);
  EXPECT_EQ(s.analog[0], 0);
}

// Unparsed, the script comes from KVR_INPUT_SCRIPT at the first read.
TEST_P(InputHooks, TheScriptComesFromTheEnvironment) {
  h.reset();
  int count = 0;
  const InputScriptEntry *entries = GetParam() == 0 ? input_script_entries<0>(&count) : input_script_entries<1>(&count);
  (void)entries;
  // The variable is set just for the parse. The entries checked below therefore come from the
  // stored script, and later tests do not find the variable.
  setenv("KVR_INPUT_SCRIPT", "3:y:2", 1);
  if (GetParam() == 0) input_parse_script<0>(); else input_parse_script<1>();
  unsetenv("KVR_INPUT_SCRIPT");
  entries = GetParam() == 0 ? input_script_entries<0>(&count) : input_script_entries<1>(&count);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(entries[0].first, 3u);
  EXPECT_EQ(entries[0].duration, 2u);
  EXPECT_STREQ(entries[0].name, "y");
}

INSTANTIATE_TEST_SUITE_P(Programs, InputHooks, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int> &p) { return "Program" + std::to_string(p.param); });

}  // namespace
