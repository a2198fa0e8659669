// Mouse aim and dual-stick aiming. Program 0 keeps a player record with an aim (pitch and yaw in
// degrees) and an on-screen reticle: with mouse aim the mouse turns that aim directly (relative
// motion, or toward the pointer as a lightgun), otherwise mouse motion tilts the left stick; with
// dual stick the right stick turns the aim while the left one flies, the game's yaw limits are
// lifted around its aim update and its camera follows the aim. Program 1 has no player record: its
// mouse motion always tilts the stick.
//
// Everything here runs on the guest thread inside the XInput hooks or the hooked game routines,
// holding the guest CPU lock. Every guest word is read and written through checked accessors: the
// player's fields reach 1864 bytes past an address that may lie just under the end of memory.
#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/crash.h"
#include "app/input.h"
#include "app/input_guest.h"
#include "app/settings.h"
#include "gfx/gfx.h"
#include "guest/guest_state.h"
#include "guest/hooked.h"
#include "guest/report.h"
#include "guest/stand_in.h"
#include "host/clock.h"

namespace {

// Program 0's guest data: offsets into the player record, its aim object and its camera, and a
// few globals.
enum : uint32_t {
  PLAYER_RECORD_A = 20,  // a pointer the aim search samples
  PLAYER_AIM_OBJECT = 176,
  PLAYER_RETICLE_X = 184,
  PLAYER_RETICLE_Y = 188,
  PLAYER_RATE_PITCH = 216,
  PLAYER_RATE_YAW = 220,
  PLAYER_PITCH = 248,
  PLAYER_YAW = 252,
  PLAYER_CAMERA = 976,
  PLAYER_RECORD_B = 980,  // another pointer the aim search samples
  PLAYER_TURN = 984,
  PLAYER_FLAGS = 1016,
  PLAYER_DRAGON = 1856,
  AIM_ZERO_A = 40,  // two floats set to 0 around the dual-stick frame
  AIM_ZERO_B = 44,
  AIM_LOWER_OBJECT = 144,  // the limit objects, whose float at +4 is the limit
  AIM_UPPER_OBJECT = 256,
  AIM_LOWER = AIM_LOWER_OBJECT + 4,
  AIM_UPPER = AIM_UPPER_OBJECT + 4,
  CAMERA_NEAR = 16,
  CAMERA_PITCH = 192,
  CAMERA_YAW = 196,
  CAMERA_VEL_A = 304,
  CAMERA_VEL_B = 308,
  CAMERA_LEAN = 560,
  FOLLOW_A = 0x35F838,  // two guest floats held at 0 while the camera follows the aim
  FOLLOW_B = 0x35F840,
  LIGHTGUN_DIVISOR_X = 0x41A13C,
  LIGHTGUN_DIVISOR_Y = 0x41A140,
  FRAME_FLAG_BITS = 0x3C000,  // the flags the dual-stick frame masks
};

enum : uint16_t { BUTTON_START = 0x0010, BUTTON_BACK = 0x0020 };
enum : int { ANALOG_A = 0, ANALOG_Y = 3, ANALOG_LT = 6, ANALOG_RT = 7 };

constexpr uint64_t kMs = 1000000, kSecond = 1000 * kMs;
constexpr float kDegrees = 57.29578f;

struct AimState {
  float prev_dx = 0, prev_dy = 0;  // the previous relative motion (the last two are averaged)
  bool mouse_active = false;       // the mouse has taken the aim
  float last_gx = -1e9f, last_gy = -1e9f;  // the last lightgun pointer position
  uint32_t reads = 0, reads_per_second = 0;
  uint64_t window_start = 0, mouse_trace_at = 0;
  uint64_t dual_prev = 0, dual_trace_at = 0;
  bool dual_was_on = false;  // dual stick was active in play
  uint64_t dual_off_at = 0, dual_off_trace_at = 0;
  float saved_lower = 0, saved_upper = 0;
  bool lower_saved = false, upper_saved = false;
  uint32_t aim_object = 0;  // the aim object the dual-stick frame is running, 0 when none
  uint32_t frame_trace_lines = 0;
  uint64_t frame_trace_at = 0;
};

template <int Program>
AimState aim_state;

bool renderer_pointer(float *x, float *y) { return gfx_window_to_game(x, y); }
std::atomic<InputPointerSource> pointer_source{renderer_pointer};
std::atomic<InputClockNs> fine_clock{host_clock_ns};

bool player_valid(uint32_t player) { return player >= INPUT_PLAYER_MIN && player <= INPUT_PLAYER_MAX; }

template <int Program>
uint32_t current_player(void) {
  return Program == 0 ? input_guest_u32(INPUT_PLAYER_POINTER) : 0;
}

bool outside_rest(int16_t axis) { return axis < -8000 || axis > 8000; }

bool trace_on(const char *name) {
  const char *v = getenv(name);
  return v && v[0] == '1';
}

// Whether `interval` passed since *at (never before: 0); when it did, *at becomes now.
bool due(uint64_t *at, uint64_t now, uint64_t interval) {
  if (*at && now - *at <= interval) return false;
  *at = now;
  return true;
}

float lightgun_divisor(uint32_t va) {
  float s = std::fabs(input_guest_f32(va));
  return s > 1 && s < 100000 ? s : 300;
}

// ---- the routines the hooks wrap ----

enum : int { WRAP_AIM_LIMITS, WRAP_DUAL_CAMERA, WRAP_DUAL_FRAME, WRAP_COUNT };
const StandInHook wrapped[WRAP_COUNT] = {
    {"patch_aim_limits", {0x0677B0, 0}, STAND_IN_ARGS_UNKNOWN},
    {"patch_dual_stick_camera", {0x07B5D0, 0}, STAND_IN_ARGS_UNKNOWN},
    {"patch_dual_stick_frame", {0x07E6A0, 0}, STAND_IN_ARGS_UNKNOWN},
};
ReportCounter wrapped_missing[2][WRAP_COUNT];

void log_missing(const char *name) { SDL_Log("input: %s has no translation of the routine it wraps", name); }

// Runs the game's routine under the hook, which pops its own arguments.
template <int Program>
void call_routine(int which) {
  if (GuestFn fn = hooked_translation<Program>(wrapped[which].va[Program])) return fn();
  stand_in_return(&wrapped[which], &wrapped_missing[Program][which], log_missing);
}

// ---- the aim search's samples ----

enum : int {
  SEARCH_PLAYER_WORDS = 1024,
  SEARCH_A_WORDS = 256,
  SEARCH_B_WORDS = 256,
  SEARCH_CAMERA_WORDS = 1024,
  SEARCH_WORDS = SEARCH_PLAYER_WORDS + SEARCH_A_WORDS + SEARCH_B_WORDS + SEARCH_CAMERA_WORDS,
  SEARCH_RING = 240,
  SEARCH_KEPT = 6,
  SEARCH_RETICLE_WORD = PLAYER_RETICLE_X / 4,  // player words 46 and 47
};

struct SearchRegion {
  const char *name;
  uint32_t pointer_offset;  // where the region's address is kept in the player record; 0: the record
  int words;
};
const SearchRegion search_regions[] = {
    {"player", 0, SEARCH_PLAYER_WORDS},
    {"[player+0x14]", PLAYER_RECORD_A, SEARCH_A_WORDS},
    {"[player+0x3D4]", PLAYER_RECORD_B, SEARCH_B_WORDS},
    {"[player+0x3D0]", PLAYER_CAMERA, SEARCH_CAMERA_WORDS},
};

struct AimSearch {
  uint64_t sampled_at = 0, reported_at = 0;
  uint32_t bases[4] = {};  // the player and the three pointers of the ring's samples
  int count = 0, next = 0;
  std::vector<float> words;  // SEARCH_RING samples of SEARCH_WORDS
  float reticle[2][SEARCH_RING] = {};
};

template <int Program>
AimSearch aim_search;

float search_word(uint32_t va) {
  if (va < INPUT_PLAYER_MIN || va > INPUT_PLAYER_MAX - 3) return 0;
  float v = input_guest_f32(va);
  return std::isnan(v) || v < -1e7f || v > 1e7f ? 0 : v;
}

}  // namespace

void input_set_pointer_source(InputPointerSource source) { pointer_source.store(source ? source : renderer_pointer); }
void input_set_clock_ns(InputClockNs clock) { fine_clock.store(clock ? clock : host_clock_ns); }
uint64_t input_now_ns(void) { return fine_clock.load()(); }

template <int Program>
void input_aim_reset(void) {
  aim_state<Program> = AimState{};
  aim_search<Program> = AimSearch{};
  for (ReportCounter &r : wrapped_missing[Program]) report_reset(&r);
}

template <int Program>
void input_mouse_section(GamepadState *s, int16_t kx, int16_t ky) {
  AimState &a = aim_state<Program>;
  const Settings *settings = settings_get();
  int32_t mode = settings->mouse_aim;
  float gx = 0, gy = 0;
  bool ok = mode == 2 && pointer_source.load()(&gx, &gy);
  float c = (float)settings->mouse_speed / 100.0f;
  bool stick = outside_rest(s->left_x) || outside_rest(s->left_y);
  uint32_t player = current_player<Program>();
  bool has_player = player_valid(player);
  float dx, dy;
  mouse_take_motion(&dx, &dy);

  if (!has_player || stick || kx || ky || (s->buttons & (BUTTON_START | BUTTON_BACK))) {
    a.prev_dx = a.prev_dy = 0;
    a.mouse_active = false;
  }
  bool moved = dx != 0 || dy != 0;
  if (ok && (gx != a.last_gx || gy != a.last_gy)) {
    moved = a.last_gx > -1e8f;  // the first position after start only records
    a.last_gx = gx;
    a.last_gy = gy;
  }

  if (has_player && !stick && !kx && !ky && mode != 0) {
    if (moved) a.mouse_active = true;
    if (a.mouse_active) {
      float pitch = input_guest_f32(player + PLAYER_PITCH), yaw = input_guest_f32(player + PLAYER_YAW);
      if (!std::isnan(pitch) && !std::isnan(yaw)) {
        if (mode == 2) {
          float sx = lightgun_divisor(LIGHTGUN_DIVISOR_X), sy = lightgun_divisor(LIGHTGUN_DIVISOR_Y);
          float rx = input_guest_f32(player + PLAYER_RETICLE_X), ry = input_guest_f32(player + PLAYER_RETICLE_Y);
          if (ok && !std::isnan(rx) && !std::isnan(ry) && gx >= 0 && gx <= 1000 && gy >= 0 && gy <= 1000) {
            yaw += std::atan((gx - rx) / sx) * 0.6f * kDegrees;
            pitch += std::atan((gy - ry) / sy) * 0.6f * kDegrees;
          }
        } else {
          yaw += (a.prev_dx + dx) * 0.5f * c * 0.05f;
          pitch += (a.prev_dy + dy) * 0.5f * c * 0.05f;
          a.prev_dx = dx;
          a.prev_dy = dy;
        }
        input_guest_put_f32(player + PLAYER_YAW, yaw);
        input_guest_put_f32(player + PLAYER_PITCH, pitch);
        input_guest_put_f32(player + PLAYER_RATE_PITCH, 0);
        input_guest_put_f32(player + PLAYER_RATE_YAW, 0);
      }
      s->left_x = s->left_y = 0;  // the mouse holds the aim
    }
  } else if (dx != 0 || dy != 0) {
    // The stick form: 15 pixels of motion at speed 100 are a full deflection.
    float sx = dx * c / 15, sy = -dy * c / 15;
    float m = std::sqrt(sx * sx + sy * sy);
    if (m > 1) sx /= m, sy /= m;
    s->left_x = input_clamp_axis((int)std::trunc(sx * 32767));
    s->left_y = input_clamp_axis((int)std::trunc(sy * 32767));
  }

  if (has_player) {
    if (const char *w = getenv("KVR_WATCH_RETICLE")) {
      unsigned long o = strtoul(w, nullptr, 0);
      if (o < 4 || o > 8191) o = PLAYER_RETICLE_X;
      if (void *p = guest_ptr(player + (uint32_t)o, 8)) watch_arm(p, 8);
    }
    if (Program == 0 && getenv("KVR_AIM_SEARCH")) input_aim_search<Program>(player);
  }

  uint64_t now = input_now_ns();
  a.reads++;
  if (now - a.window_start >= kSecond) {
    a.reads_per_second = a.reads;
    a.reads = 0;
    a.window_start = now;
  }
  if (trace_on("KVR_MOUSE_TRACE") && (dx != 0 || dy != 0 || has_player) && due(&a.mouse_trace_at, now, 250 * kMs)) {
    float pitch = 0, yaw = 0, rx = 0, ry = 0;
    if (has_player) {
      pitch = input_guest_f32(player + PLAYER_PITCH);
      yaw = input_guest_f32(player + PLAYER_YAW);
      rx = input_guest_f32(player + PLAYER_RETICLE_X);
      ry = input_guest_f32(player + PLAYER_RETICLE_Y);
    }
    SDL_Log("mouse: %d reads a second, motion %+.0f %+.0f, stick %+6d %+6d, aim %+.2f %+.2f%s, reticle %.1f %.1f%s",
            (int)a.reads_per_second, dx, dy, s->left_x, s->left_y, pitch, yaw, a.mouse_active ? " (mouse)" : "", rx, ry,
            has_player ? "" : " (no reticle: tilting as it moves)");
  }
}

template <int Program>
void input_dual_stick(GamepadState *s) {
  AimState &a = aim_state<Program>;
  uint64_t now = input_now_ns();
  double dt = a.dual_prev ? (double)(now - a.dual_prev) / (double)kSecond : 0;
  a.dual_prev = now;
  if (Program != 0) return;
  uint32_t player = current_player<Program>();
  if (!settings_get()->dual_stick || !player_valid(player)) return;

  s->analog[ANALOG_A] = std::max(s->analog[ANALOG_A], s->analog[ANALOG_RT]);
  s->analog[ANALOG_RT] = 0;
  s->analog[ANALOG_Y] = std::max(s->analog[ANALOG_Y], s->analog[ANALOG_LT]);
  s->analog[ANALOG_LT] = 0;
  float rx = (float)s->right_x / 32767.0f, ry = (float)s->right_y / 32767.0f;
  s->right_x = s->right_y = 0;  // the game never sees the right stick

  float pitch = input_guest_f32(player + PLAYER_PITCH), yaw = input_guest_f32(player + PLAYER_YAW);
  uint32_t camera = input_guest_u32(player + PLAYER_CAMERA);
  if (trace_on("KVR_DUAL_TRACE") && player_valid(camera) && due(&a.dual_trace_at, now, 200 * kMs))
    SDL_Log("dual: right %+.2f %+.2f left %+6d %+6d, aim pitch %+.1f yaw %+.1f, camera %+.1f %+.1f, rates %+.2f %+.2f, "
            "reticle %.0f %.0f",
            rx, ry, s->left_x, s->left_y, pitch, yaw, input_guest_f32(camera + CAMERA_PITCH),
            input_guest_f32(camera + CAMERA_YAW), input_guest_f32(player + PLAYER_RATE_PITCH),
            input_guest_f32(player + PLAYER_RATE_YAW), input_guest_f32(player + PLAYER_RETICLE_X),
            input_guest_f32(player + PLAYER_RETICLE_Y));

  // 200 and 120 degrees a second at full deflection, growing with the square of the deflection
  // past a 0.15 radial dead zone.
  float r = std::sqrt(rx * rx + ry * ry);
  if (r <= 0.15f || dt <= 0) return;
  float f = r > 1 ? 1 : (r - 0.15f) / 0.85f;
  float k = f * f / r;
  float step = (float)std::min(0.05, dt);
  if (std::isnan(pitch) || std::isnan(yaw) || std::fabs(yaw) > 100000) return;
  yaw += k * rx * 200 * step;
  pitch -= k * ry * 120 * step;
  if (yaw > 180 || yaw < -180) yaw -= std::floor((yaw + 180) / 360) * 360;
  input_guest_put_f32(player + PLAYER_YAW, yaw);
  input_guest_put_f32(player + PLAYER_PITCH, std::clamp(pitch, -40.0f, 40.0f));
}

template <int Program>
void input_aim_search(uint32_t player) {
  AimSearch &as = aim_search<Program>;
  uint64_t now = input_now_ns();
  if (as.sampled_at && now - as.sampled_at < 15 * kMs) return;
  as.sampled_at = now;
  uint32_t bases[4] = {player};
  for (int r = 1; r < 4; r++) bases[r] = input_guest_u32(player + search_regions[r].pointer_offset);
  if (memcmp(bases, as.bases, sizeof bases) != 0) {
    memcpy(as.bases, bases, sizeof bases);
    as.count = as.next = 0;
  }
  if (as.words.empty()) as.words.resize((size_t)SEARCH_RING * SEARCH_WORDS);
  float *sample = &as.words[(size_t)as.next * SEARCH_WORDS];
  int w = 0;
  for (int r = 0; r < 4; r++)
    for (int i = 0; i < search_regions[r].words; i++) sample[w++] = search_word(bases[r] + 4 * (uint32_t)i);
  as.reticle[0][as.next] = input_guest_f32(player + PLAYER_RETICLE_X);
  as.reticle[1][as.next] = input_guest_f32(player + PLAYER_RETICLE_Y);
  as.next = (as.next + 1) % SEARCH_RING;
  if (as.count < SEARCH_RING) as.count++;
  if (as.count < SEARCH_RING || (as.reported_at && now - as.reported_at < 4 * kSecond)) return;
  as.reported_at = now;

  for (int axis = 0; axis < 2; axis++) {
    const float *ret = as.reticle[axis];
    double mean = 0;
    for (int n = 0; n < SEARCH_RING; n++) mean += ret[n];
    mean /= (double)SEARCH_RING;
    double ret_var = 0;
    for (int n = 0; n < SEARCH_RING; n++) ret_var += (ret[n] - mean) * (ret[n] - mean);
    if (ret_var < 100) continue;  // it hardly moved
    struct Kept {
      int word;
      double corr, slope, intercept;
    } kept[SEARCH_KEPT] = {};
    int kept_count = 0;
    for (int word = 0; word < SEARCH_WORDS; word++) {
      if (word == SEARCH_RETICLE_WORD || word == SEARCH_RETICLE_WORD + 1) continue;
      double wmean = 0;
      for (int n = 0; n < SEARCH_RING; n++) wmean += as.words[(size_t)n * SEARCH_WORDS + word];
      wmean /= (double)SEARCH_RING;
      double cov = 0, var = 0;
      for (int n = 0; n < SEARCH_RING; n++) {
        double d = as.words[(size_t)n * SEARCH_WORDS + word] - wmean;
        cov += d * (ret[n] - mean);
        var += d * d;
      }
      if (var <= 1e-12) continue;
      Kept k = {word, cov / std::sqrt(var * ret_var), cov / var, 0};
      k.intercept = mean - k.slope * wmean;
      // A later candidate of equal strength ranks below the earlier one.
      int at = kept_count;
      while (at > 0 && std::fabs(kept[at - 1].corr) < std::fabs(k.corr)) at--;
      if (at >= SEARCH_KEPT) continue;
      for (int j = std::min(kept_count, SEARCH_KEPT - 1); j > at; j--) kept[j] = kept[j - 1];
      kept[at] = k;
      if (kept_count < SEARCH_KEPT) kept_count++;
    }
    const float *latest = &as.words[(size_t)((as.next + SEARCH_RING - 1) % SEARCH_RING) * SEARCH_WORDS];
    for (int j = 0; j < kept_count && kept[j].corr != 0; j++) {
      int word = kept[j].word, region = 0;
      while (word >= search_regions[region].words) word -= search_regions[region++].words;
      SDL_Log("aim search: reticle %s follows %s+0x%03X (correlation %+.4f, %.3f px a unit, at 0: %.1f, now %.4f)",
              axis ? "y" : "x", search_regions[region].name, (unsigned)(4 * word), kept[j].corr, kept[j].slope,
              kept[j].intercept, latest[kept[j].word]);
    }
  }
}

// ---- the hooks on program 0's aiming routines ----

template <int Program>
void patch_aim_limits(void) {
  AimState &a = aim_state<Program>;
  uint32_t self = guest_state().ecx;
  call_routine<Program>(WRAP_AIM_LIMITS);
  // While the dual-stick frame runs its aim object, the yaw limits it computes are lifted.
  if (!a.aim_object) return;
  if (self == a.aim_object + AIM_LOWER_OBJECT) {
    a.saved_lower = input_guest_f32(self + 4);
    a.lower_saved = true;
    input_guest_put_f32(self + 4, -1e9f);
  } else if (self == a.aim_object + AIM_UPPER_OBJECT) {
    a.saved_upper = input_guest_f32(self + 4);
    a.upper_saved = true;
    input_guest_put_f32(self + 4, 1e9f);
  }
}

template <int Program>
void patch_dual_stick_frame(void) {
  AimState &a = aim_state<Program>;
  uint32_t self = guest_state().ecx;
  uint32_t player = current_player<Program>();
  if (!settings_get()->dual_stick || !player_valid(player) || self != player + PLAYER_AIM_OBJECT)
    return call_routine<Program>(WRAP_DUAL_FRAME);

  uint32_t camera = input_guest_u32(player + PLAYER_CAMERA);
  if (trace_on("KVR_DUAL_TRACE") && player_valid(camera) && a.frame_trace_lines < 2000) {
    uint64_t now = input_now_ns();
    float pitch = input_guest_f32(player + PLAYER_PITCH), yaw = input_guest_f32(player + PLAYER_YAW);
    float cam_pitch = input_guest_f32(camera + CAMERA_PITCH), cam_yaw = input_guest_f32(camera + CAMERA_YAW);
    float rx = input_guest_f32(player + PLAYER_RETICLE_X), ry = input_guest_f32(player + PLAYER_RETICLE_Y);
    bool off = std::fabs(yaw - cam_yaw) > 20 || std::fabs(pitch - cam_pitch) > 20 || !(rx >= 0 && rx <= 640) ||
               !(ry >= 0 && ry <= 480);
    if (off || due(&a.frame_trace_at, now, 150 * kMs)) {
      if (off) a.frame_trace_at = now;
      a.frame_trace_lines++;
      float near_[5], lean[3], dragon[3];
      for (int i = 0; i < 5; i++) near_[i] = input_guest_f32(camera + CAMERA_NEAR + 4 * (uint32_t)i);
      for (int i = 0; i < 3; i++) lean[i] = input_guest_f32(camera + CAMERA_LEAN + 4 * (uint32_t)i);
      for (int i = 0; i < 3; i++) dragon[i] = input_guest_f32(player + PLAYER_DRAGON + 4 * (uint32_t)i);
      SDL_Log("dual frame%s: aim %+.1f %+.1f camera %+.1f %+.1f reticle %.0f %.0f | limits %+.1f %+.1f turn %u "
              "flags %08x | cam10 %+.1f %+.1f %+.1f %+.1f %+.1f | cam230 %+.2f %+.2f %+.2f | dragon %+.1f %+.1f %+.1f",
              off ? " OFF" : "", pitch, yaw, cam_pitch, cam_yaw, rx, ry, input_guest_f32(self + AIM_LOWER),
              input_guest_f32(self + AIM_UPPER), input_guest_u32(player + PLAYER_TURN),
              input_guest_u32(player + PLAYER_FLAGS), near_[0], near_[1], near_[2], near_[3], near_[4], lean[0], lean[1],
              lean[2], dragon[0], dragon[1], dragon[2]);
    }
  }

  uint32_t kept = input_guest_u32(player + PLAYER_FLAGS);
  input_guest_put_u32(player + PLAYER_FLAGS, kept & ~(uint32_t)FRAME_FLAG_BITS);
  a.aim_object = self;
  a.lower_saved = a.upper_saved = false;
  input_guest_put_f32(self + AIM_ZERO_A, 0);
  input_guest_put_f32(self + AIM_ZERO_B, 0);
  call_routine<Program>(WRAP_DUAL_FRAME);
  a.aim_object = 0;
  if (a.lower_saved) input_guest_put_f32(self + AIM_LOWER, a.saved_lower);
  if (a.upper_saved) input_guest_put_f32(self + AIM_UPPER, a.saved_upper);
  uint32_t left = input_guest_u32(player + PLAYER_FLAGS);
  input_guest_put_u32(player + PLAYER_FLAGS, (left & ~(uint32_t)FRAME_FLAG_BITS) | (kept & FRAME_FLAG_BITS));
  input_guest_put_f32(self + AIM_ZERO_A, 0);
  input_guest_put_f32(self + AIM_ZERO_B, 0);
}

template <int Program>
void patch_dual_stick_camera(void) {
  AimState &a = aim_state<Program>;
  uint32_t self = guest_state().ecx;
  uint32_t player = current_player<Program>();
  if (!player_valid(player) || self < INPUT_PLAYER_MIN || self != input_guest_u32(player + PLAYER_CAMERA))
    return call_routine<Program>(WRAP_DUAL_CAMERA);

  float pitch = input_guest_f32(player + PLAYER_PITCH), yaw = input_guest_f32(player + PLAYER_YAW);
  if (settings_get()->dual_stick) {
    // The camera follows the aim.
    a.dual_was_on = true;
    if (std::isnan(pitch) || std::isnan(yaw)) return call_routine<Program>(WRAP_DUAL_CAMERA);
    input_guest_put_f32(self + CAMERA_PITCH, pitch);
    input_guest_put_f32(self + CAMERA_YAW, yaw);
    input_guest_put_f32(self + CAMERA_VEL_A, 0);
    input_guest_put_f32(self + CAMERA_VEL_B, 0);
    float follow_a = input_guest_f32(FOLLOW_A), follow_b = input_guest_f32(FOLLOW_B);
    input_guest_put_f32(FOLLOW_B, 0);
    input_guest_put_f32(FOLLOW_A, 0);
    call_routine<Program>(WRAP_DUAL_CAMERA);
    input_guest_put_f32(FOLLOW_B, follow_b);
    input_guest_put_f32(FOLLOW_A, follow_a);
    input_guest_put_f32(self + CAMERA_YAW, yaw);
    input_guest_put_f32(self + CAMERA_VEL_A, 0);
    input_guest_put_f32(self + CAMERA_VEL_B, 0);
    return;
  }

  if (a.dual_was_on) {
    // Switched off in play: the view goes back to the middle of the game's yaw limits, once.
    uint32_t aim = player + PLAYER_AIM_OBJECT;
    float lower = input_guest_f32(aim + AIM_LOWER), upper = input_guest_f32(aim + AIM_UPPER);
    float view = !std::isnan(lower) && !std::isnan(upper) && lower < upper && upper - lower < 360 ? (lower + upper) / 2 : 0;
    input_guest_put_f32(player + PLAYER_YAW, view);
    input_guest_put_f32(player + PLAYER_PITCH, 0);
    input_guest_put_f32(player + PLAYER_RATE_PITCH, 0);
    input_guest_put_f32(player + PLAYER_RATE_YAW, 0);
    input_guest_put_f32(self + CAMERA_YAW, view);
    input_guest_put_f32(self + CAMERA_PITCH, 0);
    input_guest_put_f32(self + CAMERA_VEL_A, 0);
    input_guest_put_f32(self + CAMERA_VEL_B, 0);
    a.dual_off_at = input_now_ns();
    SDL_Log("dual-stick: off in play, the view back to %.1f", view);
  }
  a.dual_was_on = false;
  call_routine<Program>(WRAP_DUAL_CAMERA);
  uint64_t now = input_now_ns();
  if (a.dual_off_at && now - a.dual_off_at < 4 * kSecond && getenv("KVR_DUAL_TRACE") &&
      due(&a.dual_off_trace_at, now, 100 * kMs))
    SDL_Log("dual off: aim %+.1f %+.1f camera %+.1f %+.1f (vel %+.2f %+.2f) lean %+.2f %+.2f reticle %.0f %.0f turn %u",
            input_guest_f32(player + PLAYER_PITCH), input_guest_f32(player + PLAYER_YAW),
            input_guest_f32(self + CAMERA_PITCH), input_guest_f32(self + CAMERA_YAW),
            input_guest_f32(self + CAMERA_VEL_A), input_guest_f32(self + CAMERA_VEL_B),
            input_guest_f32(self + CAMERA_LEAN), input_guest_f32(self + CAMERA_LEAN + 4),
            input_guest_f32(player + PLAYER_RETICLE_X), input_guest_f32(player + PLAYER_RETICLE_Y),
            input_guest_u32(player + PLAYER_TURN));
}

#define INPUT_AIM_PROGRAM(P)                                       \
  template void input_aim_reset<P>(void);                          \
  template void input_mouse_section<P>(GamepadState *, int16_t, int16_t); \
  template void input_dual_stick<P>(GamepadState *);               \
  template void input_aim_search<P>(uint32_t);                     \
  template void patch_aim_limits<P>(void);                         \
  template void patch_dual_stick_frame<P>(void);                   \
  template void patch_dual_stick_camera<P>(void);
INPUT_AIM_PROGRAM(0)
INPUT_AIM_PROGRAM(1)
