// Mouse aim and dual-stick aiming on a synthetic player record, camera and aim object in guest
// memory, with a clock the tests move, a pointer they place, and stand-in game routines bound as
// the hooked translations the hooks call.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <algorithm>
#include <string>

#include <SDL2/SDL.h>

#include "app/input.h"
#include "app/settings.h"
#include "guest/guest_access.h"
#include "guest/hooked.h"
#include "support/hook_call.h"
#include "support/kernel_call.h"
#include "support/log_capture.h"

namespace {

constexpr uint32_t kPlayer = 0x00200000;
constexpr uint32_t kCamera = 0x00210000;
constexpr uint32_t kAim = kPlayer + 176;  // the player's aim object
constexpr uint32_t kPitch = kPlayer + 248, kYaw = kPlayer + 252;
constexpr uint32_t kRetX = kPlayer + 184, kRetY = kPlayer + 188;
constexpr uint32_t kRatePitch = kPlayer + 216, kRateYaw = kPlayer + 220;
constexpr uint32_t kFlags = kPlayer + 1016;
constexpr uint32_t kFrameVa = 0x07E6A0, kLimitsVa = 0x0677B0, kCameraVa = 0x07B5D0;
constexpr uint32_t kReturn = 0x0011C0DE;

uint64_t fake_ns = 0;
uint64_t fake_clock_ns(void) { return fake_ns; }
bool pointer_ok = false;
float pointer_x = 0, pointer_y = 0;
bool fake_pointer(float *x, float *y) {
  if (!pointer_ok) return false;
  *x = pointer_x, *y = pointer_y;
  return true;
}

GamepadState sticks(int16_t lx, int16_t ly, int16_t rx = 0, int16_t ry = 0, uint16_t buttons = 0) {
  GamepadState s = {};
  s.buttons = buttons;
  s.left_x = lx, s.left_y = ly, s.right_x = rx, s.right_y = ry;
  return s;
}
GamepadState with_analog(GamepadState s, std::initializer_list<uint8_t> analog) {
  std::copy(analog.begin(), analog.end(), s.analog);
  return s;
}

float f32(uint32_t va) { return guest_read_f32(va); }
void put_f32(uint32_t va, float v) { guest_write_f32(va, v); }

class Aim : public KernelCallFixture {
 protected:
  void SetUp() override {
    KernelCallFixture::SetUp();
    input_aim_reset<0>();
    input_aim_reset<1>();
    input_set_clock_ns(fake_clock_ns);
    input_set_pointer_source(fake_pointer);
    fake_ns = 5'000'000'000ull;
    pointer_ok = false;
    float dx, dy;
    mouse_take_motion(&dx, &dy);
    Settings *s = settings_get();
    saved = *s;
    s->mouse_aim = 1;
    s->mouse_speed = 100;
    s->dual_stick = 0;
    guest_write32(INPUT_PLAYER_POINTER, kPlayer);
    guest_write32(kPlayer + 976, kCamera);
    put_f32(kPitch, 0);
    put_f32(kYaw, 10);
    put_f32(kRetX, 320);
    put_f32(kRetY, 240);
  }
  void TearDown() override {
    *settings_get() = saved;
    input_set_clock_ns(nullptr);
    input_set_pointer_source(nullptr);
    hooked_bind<0>(nullptr, 0);
    KernelCallFixture::TearDown();
  }
  // One port-0 mouse step with the motion (dx, dy) handed over first.
  GamepadState mouse(float dx, float dy, GamepadState s = {}, int16_t kx = 0, int16_t ky = 0, int program = 0) {
    mouse_add_motion(dx, dy);
    if (program == 0)
      input_mouse_section<0>(&s, kx, ky);
    else
      input_mouse_section<1>(&s, kx, ky);
    return s;
  }
  GamepadState dual(GamepadState s, uint64_t after_ns) {
    fake_ns += after_ns;
    input_dual_stick<0>(&s);
    return s;
  }
  Settings saved;
};

// ---- mouse aim ----

TEST_F(Aim, RelativeMotionTurnsTheAimByTheAverageOfTheLastTwoSamples) {
  put_f32(kRatePitch, 3);
  put_f32(kRateYaw, 4);
  GamepadState s = mouse(0, 0);
  EXPECT_FLOAT_EQ(f32(kYaw), 10);  // no motion yet: the mouse has not taken the aim
  s = mouse(10, 0, sticks(5000, -3000));
  EXPECT_FLOAT_EQ(f32(kYaw), 10.25f);
  EXPECT_EQ(s.left_x, 0);  // the mouse holds the aim
  EXPECT_EQ(s.left_y, 0);
  EXPECT_FLOAT_EQ(f32(kRatePitch), 0);
  EXPECT_FLOAT_EQ(f32(kRateYaw), 0);
  mouse(10, 0);
  EXPECT_FLOAT_EQ(f32(kYaw), 10.75f);
  mouse(0, 4);  // half of the last sample still turns, and vertical motion turns the pitch
  EXPECT_FLOAT_EQ(f32(kYaw), 11.0f);
  EXPECT_FLOAT_EQ(f32(kPitch), 0.1f);
  settings_get()->mouse_speed = 200;
  mouse(0, 4);
  EXPECT_FLOAT_EQ(f32(kPitch), 0.1f + 0.4f);
}

TEST_F(Aim, AStickPastItsRestOrAKeyboardAxisDropsTheMotion) {
  // After a read of dx 10 (yaw 10.25), a read of dx 10 with the case's state, then one of dx 10 alone.
  struct Case {
    const char *what;
    GamepadState s;
    int16_t kx, ky;
    float want, want_next;
  } cases[] = {
      // The aim is not touched, and the average starts again with the next sample.
      {"left X past 8000", sticks(8001, 0), 0, 0, 10.25f, 10.5f},
      {"left Y past -8000", sticks(0, -8001), 0, 0, 10.25f, 10.5f},
      {"a keyboard axis", GamepadState{}, 0, 32767, 10.25f, 10.5f},
      // START and BACK drop the earlier sample: the read turns by its own sample alone.
      {"START", sticks(0, 0, 0, 0, 0x0010), 0, 0, 10.5f, 11.0f},
      {"BACK", sticks(0, 0, 0, 0, 0x0020), 0, 0, 10.5f, 11.0f},
      {"left X at 8000 is at rest", sticks(8000, 0), 0, 0, 10.75f, 11.25f},
  };
  for (const Case &c : cases) {
    mouse(0, 0);
    mouse(0, 0);  // the previous sample back to 0
    put_f32(kYaw, 10);
    mouse(10, 0);
    ASSERT_FLOAT_EQ(f32(kYaw), 10.25f) << c.what;
    mouse(10, 0, c.s, c.kx, c.ky);
    EXPECT_FLOAT_EQ(f32(kYaw), c.want) << c.what;
    mouse(10, 0);
    EXPECT_FLOAT_EQ(f32(kYaw), c.want_next) << c.what;
  }
}

TEST_F(Aim, WithoutAPlayerOrWithMouseAimOffMotionTiltsTheLeftStick) {
  struct Case {
    const char *what;
    uint32_t player;
    int32_t mode, speed, program;
    float dx, dy;
    int16_t want_x, want_y;
  } cases[] = {
      {"no player: 15 px is a full deflection", 0, 1, 100, 0, 15, 0, 32767, 0},
      {"motion down tilts the stick down", 0, 1, 100, 0, 0, 15, 0, -32767},
      {"beyond full deflection the direction is kept", 0, 1, 100, 0, 30, 30, 23169, -23169},
      {"speed 50 halves it", 0, 1, 50, 0, 15, 0, 16383, 0},
      {"a player below the valid range", 0xFFFF, 1, 100, 0, -15, 0, -32767, 0},
      {"mouse aim off", kPlayer, 0, 100, 0, 7.5f, 0, 16383, 0},
      {"program 1 always tilts", kPlayer, 1, 100, 1, 15, 0, 32767, 0},
  };
  for (const Case &c : cases) {
    guest_write32(INPUT_PLAYER_POINTER, c.player);
    settings_get()->mouse_aim = c.mode;
    settings_get()->mouse_speed = c.speed;
    put_f32(kYaw, 10);
    GamepadState s = mouse(c.dx, c.dy, sticks(100, 200), 0, 0, c.program);
    EXPECT_EQ(s.left_x, c.want_x) << c.what;
    EXPECT_EQ(s.left_y, c.want_y) << c.what;
    EXPECT_FLOAT_EQ(f32(kYaw), 10) << c.what;
  }
  // No motion: the state is left alone.
  GamepadState s = mouse(0, 0, sticks(100, 200));
  EXPECT_EQ(s.left_x, 100);
  EXPECT_EQ(s.left_y, 200);
}

TEST_F(Aim, AnAimThatIsNotANumberIsNotWritten) {
  put_f32(kPitch, NAN);
  GamepadState s = mouse(10, 0, sticks(300, 0));
  EXPECT_FLOAT_EQ(f32(kYaw), 10);
  EXPECT_TRUE(std::isnan(f32(kPitch)));
  EXPECT_EQ(s.left_x, 0);
}

TEST_F(Aim, TheLightgunTurnsTowardThePointerFromItsSecondPosition) {
  settings_get()->mouse_aim = 2;
  pointer_ok = true;
  pointer_x = 420, pointer_y = 240;
  mouse(0, 0);
  EXPECT_FLOAT_EQ(f32(kYaw), 10) << "the first position only records";
  mouse(0, 0);
  EXPECT_FLOAT_EQ(f32(kYaw), 10) << "an unchanged pointer does not take the aim";
  pointer_x = 440, pointer_y = 270;
  mouse(0, 0);
  // Divisors of 0 at 0x41A13C / 0x41A140 are out of range: 300 each.
  EXPECT_NEAR(f32(kYaw), 10 + std::atan(120.0 / 300) * 0.6 * 57.29578, 1e-4);
  EXPECT_NEAR(f32(kPitch), std::atan(30.0 / 300) * 0.6 * 57.29578, 1e-4);
  put_f32(0x41A13C, -120);  // the absolute value counts
  put_f32(kYaw, 10);
  pointer_x = 441;
  mouse(0, 0);
  EXPECT_NEAR(f32(kYaw), 10 + std::atan(121.0 / 120) * 0.6 * 57.29578, 1e-4);
  // A pointer outside 0..1000 turns nothing, but the mouse keeps the aim and the stick.
  put_f32(kYaw, 10);
  pointer_x = 1001;
  GamepadState s = mouse(0, 0, sticks(400, 0));
  EXPECT_FLOAT_EQ(f32(kYaw), 10);
  EXPECT_EQ(s.left_x, 0);
}

TEST_F(Aim, APlayerNearTheEndOfMemoryIsNeverFollowedPastIt) {
  // The fixture backs 16 MiB: the player's aim fields lie past the end.
  const uint32_t near_end = 0x00FFFF80;
  guest_write32(INPUT_PLAYER_POINTER, near_end);
  settings_get()->dual_stick = 1;
  mouse(10, 0);
  GamepadState s = dual(sticks(0, 0, 32767), 0);
  s = dual(sticks(0, 0, 32767), 16'000'000);
  EXPECT_EQ(s.right_x, 0);
  guest_state().ecx = near_end + 176;
  hook_stack(KERNEL_TEST_STACK_TOP, kReturn, {});
  patch_dual_stick_frame<0>();  // no translation bound: it returns as the routine would
  EXPECT_EQ(guest_state().esp, KERNEL_TEST_STACK_TOP);
}

TEST_F(Aim, TheMouseTraceSaysWhatTheMouseDid) {
  LogCapture log;
  setenv("KVR_MOUSE_TRACE", "1", 1);
  mouse(10, 0);
  guest_write32(INPUT_PLAYER_POINTER, 0);
  fake_ns += 300'000'000;
  mouse(0, -15);
  fake_ns += 100'000'000;
  mouse(0, -15);  // within 250 ms of the last line
  unsetenv("KVR_MOUSE_TRACE");
  fake_ns += 300'000'000;
  mouse(0, -15);
  EXPECT_EQ(log.count_prefix("mouse: "), 2);
  EXPECT_TRUE(log.has("mouse: 1 reads a second, motion +10 +0, stick     +0     +0, aim +0.00 +10.25 (mouse), "
                      "reticle 320.0 240.0"));
  EXPECT_TRUE(log.has("mouse: 1 reads a second, motion +0 -15, stick     +0 +32767, aim +0.00 +0.00, reticle 0.0 0.0 "
                      "(no reticle: tilting as it moves)"));
}

// Port 0's read: the mouse step after the keyboard's left stick, the dual-stick step after its
// right stick.
struct Keys {
  uint8_t down[SDL_NUM_SCANCODES] = {};
};
Keys keys;
const uint8_t *key_state(int *count) {
  *count = SDL_NUM_SCANCODES;
  return keys.down;
}
uint32_t no_bits(void) { return 0; }
const InputHost key_host = {key_state, no_bits, no_bits};

TEST_F(Aim, PortZerosReadRunsTheMouseAndDualStickStepsInItsOrder) {
  input_set_host(&key_host);
  keys = Keys{};
  GamepadState s;
  mouse_add_motion(10, 0);
  input_read_port<0>(0, &s);
  EXPECT_FLOAT_EQ(f32(kYaw), 10.25f);
  keys.down[SDL_SCANCODE_D] = 1;  // a keyboard left stick: the motion tilts the stick instead
  mouse_add_motion(15, 0);
  input_read_port<0>(0, &s);
  EXPECT_FLOAT_EQ(f32(kYaw), 10.25f);
  EXPECT_EQ(s.left_x, 32767);
  keys = Keys{};
  settings_get()->dual_stick = 1;
  keys.down[SDL_SCANCODE_L] = 1;  // the keyboard's right stick turns the aim in dual stick
  input_read_port<0>(0, &s);
  fake_ns += 16'000'000;
  input_read_port<0>(0, &s);
  EXPECT_NEAR(f32(kYaw), 13.45f, 1e-3);
  EXPECT_EQ(s.right_x, 0);
  input_set_host(nullptr);
}

// ---- dual stick ----

TEST_F(Aim, TheRightStickTurnsTheAimAtItsRatesPastTheDeadZone) {
  settings_get()->dual_stick = 1;
  GamepadState s = dual(with_analog(sticks(0, 0, 32767), {10, 0, 0, 20, 0, 0, 90, 200}), 0);
  // The triggers act as A and Y, and the game never sees the right stick.
  EXPECT_EQ(s.analog[0], 200);
  EXPECT_EQ(s.analog[3], 90);
  EXPECT_EQ(s.analog[6], 0);
  EXPECT_EQ(s.analog[7], 0);
  EXPECT_EQ(s.right_x, 0);
  EXPECT_FLOAT_EQ(f32(kYaw), 10) << "the first call has no time step";

  struct Case {
    const char *what;
    int16_t rx, ry;
    uint64_t after_ms;
    float yaw, pitch, want_yaw, want_pitch;
  } cases[] = {
      {"full right for 16 ms", 32767, 0, 16, 10, 0, 13.2f, 0},
      {"full up for 50 ms", 0, 32767, 50, 10, 0, 10, -6},
      {"a step is at most 50 ms", 32767, 0, 1000, 10, 0, 20, 0},
      {"0.15 is inside the dead zone", 4915, 0, 16, 10, 0, 10, 0},
      {"half way: a quarter of the response past the zone", 16384, 0, 50, 0, 0,
       (float)(std::pow((0.5 - 0.15) / 0.85, 2) * 200 * 0.05), 0},
      {"179 plus 3 wraps to -178", 32767, 0, 15, 179, 0, -178, 0},
      {"the pitch stays within 40", 0, -32767, 50, 0, 39, 0, 40},
      {"and -40", 0, 32767, 50, 0, -39, 0, -40},
  };
  for (const Case &c : cases) {
    put_f32(kYaw, c.yaw);
    put_f32(kPitch, c.pitch);
    dual(sticks(0, 0, c.rx, c.ry), c.after_ms * 1'000'000);
    EXPECT_NEAR(f32(kYaw), c.want_yaw, 1e-3) << c.what;
    EXPECT_NEAR(f32(kPitch), c.want_pitch, 1e-3) << c.what;
  }
}

TEST_F(Aim, TheStepsLeaveTheStateAloneWhileTheirFeaturesAreOff) {
  const GamepadState in = with_analog(sticks(100, -200, 30000, -30000, 0x0001), {1, 2, 3, 4, 5, 6, 7, 8});
  GamepadState s = in;
  input_mouse_section<0>(&s, 0, 0);
  input_dual_stick<0>(&s);
  fake_ns += 16'000'000;
  input_dual_stick<0>(&s);
  EXPECT_EQ(memcmp(&s, &in, sizeof s), 0);
  EXPECT_FLOAT_EQ(f32(kYaw), 10);
  // Program 1 only keeps the clock, dual stick or not.
  settings_get()->dual_stick = 1;
  input_dual_stick<1>(&s);
  fake_ns += 16'000'000;
  input_dual_stick<1>(&s);
  EXPECT_EQ(memcmp(&s, &in, sizeof s), 0);
}

// ---- the hooks on the game's aiming routines ----

// The game's routines as the tests give them: each pops its return address as a method without
// stack arguments does.
struct Seen {
  uint32_t flags_in_frame = 0;
  float lower_after_limits = 0, upper_after_limits = 0;
  float follow_a = -1, follow_b = -1;
  int frames = 0, limits = 0, cameras = 0;
};
Seen seen;

void call_guest(GuestFn fn, uint32_t self) {
  GuestState &g = guest_state();
  g.esp -= 4;
  guest_write32(g.esp, kReturn);
  g.ecx = self;
  fn();
}

void stub_limits(void) {
  // The game computes the limit into its object's +4.
  uint32_t self = guest_state().ecx;
  put_f32(self + 4, self == kAim + 144 ? -60.0f : 60.0f);
  seen.limits++;
  guest_state().esp += 4;
}

void stub_frame(void) {
  seen.frames++;
  seen.flags_in_frame = guest_read32(kFlags);
  call_guest(patch_aim_limits<0>, kAim + 144);
  seen.lower_after_limits = f32(kAim + 148);
  call_guest(patch_aim_limits<0>, kAim + 256);
  seen.upper_after_limits = f32(kAim + 260);
  call_guest(patch_aim_limits<0>, kAim + 512);  // another limit object keeps its limit
  guest_write32(kFlags, 0x00001234);           // the routine changes some flags
  put_f32(kAim + 40, 7);
  guest_state().esp += 4;
}

void stub_camera(void) {
  seen.cameras++;
  seen.follow_a = f32(0x35F838);
  seen.follow_b = f32(0x35F840);
  put_f32(kCamera + 196, 99);  // the game moves its camera
  guest_state().esp += 4;
}

class AimHooks : public Aim {
 protected:
  void SetUp() override {
    Aim::SetUp();
    seen = Seen{};
    static const HookedRow rows[] = {{kFrameVa, stub_frame}, {kLimitsVa, stub_limits}, {kCameraVa, stub_camera}};
    ASSERT_TRUE(hooked_bind<0>(rows, 3));
    settings_get()->dual_stick = 1;
    guest_write32(kFlags, 0x0003C0F0);
    put_f32(kAim + 148, -25);
    put_f32(kAim + 260, 25);
  }
  // Calls the hook as a caller of the game's method does: `this` in ECX, the return address at [ESP].
  void call(GuestFn hook, uint32_t self) {
    hook_stack(KERNEL_TEST_STACK_TOP, kReturn, {});
    guest_state().ecx = self;
    hook();
    EXPECT_EQ(guest_state().esp, KERNEL_TEST_STACK_TOP) << "the routine's return";
  }
};

TEST_F(AimHooks, TheDualStickFrameLiftsTheYawLimitsAndMasksItsFlagsForTheRoutineOnly) {
  call(patch_dual_stick_frame<0>, kAim);
  EXPECT_EQ(seen.frames, 1);
  EXPECT_EQ(seen.limits, 3);
  EXPECT_EQ(seen.flags_in_frame, 0x000000F0u) << "bits 0x3C000 cleared while the routine runs";
  EXPECT_FLOAT_EQ(seen.lower_after_limits, -1e9f);
  EXPECT_FLOAT_EQ(seen.upper_after_limits, 1e9f);
  // Afterwards the limits the routine computed are back, the masked bits come from before, the
  // other bits are the routine's, and the two floats are 0.
  EXPECT_FLOAT_EQ(f32(kAim + 148), -60);
  EXPECT_FLOAT_EQ(f32(kAim + 260), 60);
  EXPECT_FLOAT_EQ(f32(kAim + 512 + 4), 60);
  EXPECT_EQ(guest_read32(kFlags), 0x0003D234u);
  EXPECT_FLOAT_EQ(f32(kAim + 40), 0);
  EXPECT_FLOAT_EQ(f32(kAim + 44), 0);

  // Limits outside the frame are the game's own.
  call(patch_aim_limits<0>, kAim + 144);
  EXPECT_FLOAT_EQ(f32(kAim + 148), -60);
}

TEST_F(AimHooks, WithoutDualStickOrForAnotherObjectTheRoutinesRunAsTheyAre) {
  struct Case {
    const char *what;
    bool dual;
    uint32_t self;
  } cases[] = {{"dual stick off", false, kAim}, {"another aim object", true, kAim + 4}};
  for (const Case &c : cases) {
    seen = Seen{};
    settings_get()->dual_stick = c.dual;
    guest_write32(kFlags, 0x0003C0F0);
    call(patch_dual_stick_frame<0>, c.self);
    EXPECT_EQ(seen.frames, 1) << c.what;
    EXPECT_EQ(seen.flags_in_frame, 0x0003C0F0u) << c.what;
    EXPECT_EQ(guest_read32(kFlags), 0x00001234u) << c.what;
    EXPECT_FLOAT_EQ(seen.lower_after_limits, -60) << c.what;
  }
}

TEST_F(AimHooks, TheCameraFollowsTheAimAndComesBackToTheMiddleOnceWhenSwitchedOff) {
  LogCapture log;
  put_f32(kPitch, 12);
  put_f32(kYaw, 34);
  put_f32(0x35F838, 1.5f);
  put_f32(0x35F840, 2.5f);
  put_f32(kCamera + 304, 8);
  call(patch_dual_stick_camera<0>, kCamera);
  EXPECT_EQ(seen.cameras, 1);
  EXPECT_FLOAT_EQ(seen.follow_a, 0);
  EXPECT_FLOAT_EQ(seen.follow_b, 0);
  EXPECT_FLOAT_EQ(f32(0x35F838), 1.5f);
  EXPECT_FLOAT_EQ(f32(0x35F840), 2.5f);
  EXPECT_FLOAT_EQ(f32(kCamera + 192), 12);
  EXPECT_FLOAT_EQ(f32(kCamera + 196), 34) << "the aim's yaw again after the routine";
  EXPECT_FLOAT_EQ(f32(kCamera + 304), 0);

  // Another camera, or no player: the routine alone.
  seen = Seen{};
  call(patch_dual_stick_camera<0>, kCamera + 0x100);
  EXPECT_EQ(seen.cameras, 1);
  EXPECT_FLOAT_EQ(seen.follow_a, 1.5f);

  // Switched off in play: the view goes back to the middle of the yaw limits, once.
  settings_get()->dual_stick = 0;
  put_f32(kAim + 148, -30);
  put_f32(kAim + 260, 50);
  put_f32(kRateYaw, 3);
  call(patch_dual_stick_camera<0>, kCamera);
  EXPECT_FLOAT_EQ(f32(kYaw), 10);
  EXPECT_FLOAT_EQ(f32(kPitch), 0);
  EXPECT_FLOAT_EQ(f32(kRateYaw), 0);
  EXPECT_FLOAT_EQ(f32(kCamera + 192), 0);
  EXPECT_FLOAT_EQ(f32(kCamera + 196), 99) << "the routine runs after the re-centre";
  put_f32(kYaw, 20);
  call(patch_dual_stick_camera<0>, kCamera);
  EXPECT_FLOAT_EQ(f32(kYaw), 20);
  EXPECT_EQ(log.count("dual-stick: off in play"), 1);
  EXPECT_TRUE(log.has("dual-stick: off in play, the view back to 10.0"));

  // Limits a full turn apart give the straight view.
  settings_get()->dual_stick = 1;
  call(patch_dual_stick_camera<0>, kCamera);
  settings_get()->dual_stick = 0;
  put_f32(kAim + 148, -180);
  put_f32(kAim + 260, 180);
  call(patch_dual_stick_camera<0>, kCamera);
  EXPECT_FLOAT_EQ(f32(kYaw), 0);
  EXPECT_TRUE(log.has("dual-stick: off in play, the view back to 0.0"));
}

TEST_F(AimHooks, AHookWithoutItsRoutineReturnsAndSaysSoOnce) {
  LogCapture log;
  hooked_bind<0>(nullptr, 0);
  call(patch_aim_limits<0>, kAim + 144);
  call(patch_aim_limits<0>, kAim + 144);
  EXPECT_EQ(log.count("input: patch_aim_limits has no translation of the routine it wraps"), 1);
}

// ---- the aim search ----

TEST_F(Aim, TheAimSearchFindsTheWordTheReticleFollows) {
  LogCapture log;
  for (int n = 0; n < 240; n++) {
    float v = (float)(n % 37);
    put_f32(kPlayer + 0xF0, v);                      // the reticle follows this word, 2 px a unit
    put_f32(kPlayer + 0x100, (float)((n * 7) % 11));  // noise
    put_f32(kRetX, 100 + 2 * v);
    fake_ns += 16'000'000;
    input_aim_search<0>(kPlayer);
  }
  EXPECT_TRUE(log.has("aim search: reticle x follows player+0x0F0 (correlation +1.0000, 2.000 px a unit, at 0: "
                      "100.0, now 17.0000)"))
      << (log.lines().empty() ? "" : log.lines()[0]);
  EXPECT_EQ(log.count("aim search: reticle y"), 0) << "the reticle's y did not move";
}

}  // namespace
