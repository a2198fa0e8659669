// 3D sound: the buffers' positions and distance ranges and the listener's position, orientation
// and rolloff, kept on the host. After every change the affected voices get a distance gain and a
// direction in the form the output needs: a constant-power pan for speakers, an interaural delay
// with head shadow for headphones, a 5.1 pan for surround, or HRTF filters taken from the game's
// own coefficient tables when HRTF is on.
//
// Positions, distances and the rolloff are guest floats: a non-finite one counts as its neutral
// value (0 for a coordinate or an unset distance, 1 for the rolloff) and a negative rolloff as 0,
// so every gain handed to the mixer is finite.
#include <SDL2/SDL.h>

#include <cmath>
#include <cstdlib>

#include "audio/audio_callbacks.h"
#include "audio/dsound_internal.h"

enum : uint32_t {
  BLOCK_3D_BYTES = 64,        // 3D buffer parameters: +4 position, +52 min, +56 max, +60 mode
  BLOCK_LISTENER_BYTES = 60,  // listener parameters: +4 position, +28 front, +40 top, +56 rolloff
  HRTF_ROWS = 61,
  HRTF_COLUMNS = 31,
  HRTF_RECORD = 32,
};

// The game's HRTF tables in each program's image.
static const uint32_t kHrtfIndex[2] = {0x2DE590, 0x249230};
static const uint32_t kHrtfTaps[2] = {0x2CCFD0, 0x237C70};

static const float kEpsilon = 1e-6f;
static const float kDegrees = 57.29578f;

static float finite_or(float x, float neutral) { return std::isfinite(x) ? x : neutral; }
static float clampf(float x, float lo, float hi) { return x < lo ? lo : (x > hi ? hi : x); }

struct Vec3 {
  float x, y, z;
};
static Vec3 vec(const float v[3], float neutral) {
  return {finite_or(v[0], neutral), finite_or(v[1], neutral), finite_or(v[2], neutral)};
}
static float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
static float length(Vec3 a) { return std::sqrt(dot(a, a)); }
// The cosine of the angle between r (of length dist) and the axis; 0 for a degenerate pair.
static float component(Vec3 r, float dist, Vec3 axis) {
  const float n = length(axis);
  if (dist <= kEpsilon || n <= kEpsilon) return 0.0f;
  const float c = dot(r, axis) / (n * dist);
  return std::isfinite(c) ? clampf(c, -1.0f, 1.0f) : 0.0f;
}

static int32_t setting_3d(void) {
  const int32_t *p = audio_callbacks()->audio_3d;
  return p ? *p : 0;
}
static bool setting_hrtf(void) {
  const uint8_t *p = audio_callbacks()->audio_hrtf;
  return p && *p;
}

// ---- HRTF tables ----

float dsound_hrtf_taps(int program) {
  DsoundState &s = dsound_state[program & 1];
  if (s.hrtf_scale >= 0.0f) return s.hrtf_scale;
  const char *v = SDL_getenv("KVR_HRTF");
  if (!v) return s.hrtf_scale = 512.0f;
  int n = std::atoi(v);
  s.hrtf_scale = n < 1 ? 0.0f : (float)n;
  SDL_Log("dsound: KVR_HRTF: %s %g", s.hrtf_scale > 0.0f ? "HRTF taps /" : "off,", (double)s.hrtf_scale);
  return s.hrtf_scale;
}

float dsound_surround_weight(float azimuth, float elevation, float distance) {
  float w = clampf((1.0f - std::fabs(elevation) / 90.0f) * (std::fabs(azimuth) / 90.0f - 1.0f) + 0.5f, 0.0f, 1.0f);
  if (distance < 0.5f) w = (w - 0.5f) * distance * 0.5f + 0.5f;
  return w;
}

bool dsound_hrtf_coefficients(int program, float azimuth, float elevation, float scale, bool surround,
                              float taps[62], float delays[2]) {
  int32_t e = dsound_round_to_step(finite_or(elevation, 0.0f), 6), f = 0;
  if (e > 90) e = 90;
  if (e < -90) e = -90;
  if (e != 90 && e != -90) {
    const int32_t a = std::abs(e), step = a > 60 ? 12 : a > 30 ? 6 : 3;
    f = dsound_round_to_step(std::fabs(finite_or(azimuth, 0.0f)), step);
    if (f > 180) f = 180;
    if (surround && f > 90) f = 180 - f;
  }
  // The index word and the record pair it names are guest data: both must lie in guest memory.
  const uint32_t entry = kHrtfIndex[program & 1] + 2 * (uint32_t)((f / 3) * HRTF_COLUMNS + (e + 90) / 6);
  const uint8_t *index = (const uint8_t *)guest_ptr(entry, 2);
  if (!index) return false;
  const uint32_t k = guest_load16(index);
  const uint8_t *records = (const uint8_t *)guest_ptr(kHrtfTaps[program & 1] + HRTF_RECORD * k, 2 * HRTF_RECORD);
  if (!records) return false;
  const int ear_far = azimuth >= 0.0f ? 0 : 1, ear_near = 1 - ear_far;
  for (int j = 0; j < MIXER_HRTF_TAPS; j++) {
    const uint8_t far = records[j], near = records[HRTF_RECORD + j];
    taps[MIXER_HRTF_TAPS * ear_far + j] = (far & 0x80 ? -(float)(far & 0x7F) : (float)(far & 0x7F)) / scale;
    taps[MIXER_HRTF_TAPS * ear_near + j] = (near & 0x80 ? -(float)(near & 0x7F) : (float)(near & 0x7F)) / scale;
  }
  delays[ear_far] = (float)(records[31] & 0x7F);
  delays[ear_near] = 0.0f;
  return true;
}

// ---- updates ----

void dsound_update_voice_3d(int program, int32_t n) {
  DsoundState &s = dsound_state[program & 1];
  if (n < 1 || n > MIXER_VOICE_COUNT || !s.voices_3d[n - 1].is_3d) return;
  const Voice3d &v = s.voices_3d[n - 1];
  const ListenerState &l = s.listener;
  if (v.mode == 2) {
    mixer_voice_set_send(n, 1.0f);
    mixer_voice_set_pan(n, 1.0f, 1.0f);
    return;
  }
  const bool relative = v.mode == 1;
  const Vec3 p = vec(v.position, 0.0f), lp = vec(l.position, 0.0f);
  const Vec3 r = relative ? p : Vec3{p.x - lp.x, p.y - lp.y, p.z - lp.z};
  const float dist = length(r);

  const float min_distance = finite_or(v.min_distance, 0.0f), max_distance = finite_or(v.max_distance, 0.0f);
  const float min_d = min_distance > 0.0f ? min_distance : 1.0f;
  const float max_d = max_distance > min_d ? max_distance : 1e9f;
  const float d = min_d > dist ? min_d : std::fmin(max_d, dist);  // fmin: an overflowed dist is max_d
  const float rolloff = std::fmax(finite_or(l.rolloff, 1.0f), 0.0f);
  const float g = min_d / ((d - min_d) * rolloff + min_d);
  mixer_voice_set_send(n, g);

  const Vec3 front = relative ? Vec3{0, 0, 1} : vec(l.front, 0.0f), top = relative ? Vec3{0, 1, 0} : vec(l.top, 0.0f);
  const Vec3 right = relative ? Vec3{1, 0, 0}
                              : Vec3{front.z * top.y - front.y * top.z, front.x * top.z - front.z * top.x,
                                     front.y * top.x - front.x * top.y};
  const float lateral = component(r, dist, right), ahead = component(r, dist, front);
  const int32_t output = setting_3d();

  if (setting_hrtf()) {
    const float scale = dsound_hrtf_taps(program);
    if (scale > 0.0f) {
      const float up = component(r, dist, top);
      const float azimuth = std::atan2(lateral, ahead) * kDegrees;
      const float elevation = std::asin(up) * kDegrees;
      const float w = output == 2 ? dsound_surround_weight(azimuth, elevation, dist) : 0.0f;
      float taps[2 * MIXER_HRTF_TAPS], delays[2];
      if (dsound_hrtf_coefficients(program, azimuth, elevation, scale, output == 2, taps, delays)) {
        mixer_voice_set_hrtf(n, g, taps, delays, std::sqrt(1.0f - w), std::sqrt(w));
        return;
      }
      // Tables outside guest memory: the path of the same output without HRTF.
    }
  }
  if (output == 2) {
    mixer_voice_set_surround_pan(n, g, lateral, ahead);
  } else if (output != 0) {
    mixer_voice_set_stereo_3d(n, g, lateral, ahead);
  } else {
    mixer_voice_set_pan(n, g * std::sqrt((1.0f - lateral) * 0.5f), g * std::sqrt((lateral + 1.0f) * 0.5f));
  }
}

void dsound_update_all_3d(int program) {
  DsoundState &s = dsound_state[program & 1];
  for (int32_t n = 1; n <= MIXER_VOICE_COUNT; n++)
    if (s.voices_3d[n - 1].is_3d) dsound_update_voice_3d(program, n);
}

void dsound_voice_3d_reset(int program, int32_t voice, bool is_3d) {
  if (voice < 1 || voice > MIXER_VOICE_COUNT) return;
  dsound_state[program & 1].voices_3d[voice - 1] = Voice3d{is_3d ? 1u : 0u, {0, 0, 0}, 0, 0, 0};
}

int32_t dsound_voice_3d_of(int program, uint32_t buffer) {
  const uint32_t voice = dsound_buffer_voice_of(buffer);
  if (voice < 1 || voice > MIXER_VOICE_COUNT) return 0;
  return dsound_state[program & 1].voices_3d[voice - 1].is_3d ? (int32_t)voice : 0;
}

static void read_vec(uint32_t va, float out[3]) {
  for (int i = 0; i < 3; i++) out[i] = dsound_read_guest_float(va + 4 * (uint32_t)i);
}
static void arg_vec(int first, float out[3]) {
  for (int i = 0; i < 3; i++) out[i] = dsound_bits_to_float(dsound_arg(first + i));
}

// ---- 3D buffer hooks: each acts on a 3D buffer only, applies at once and answers 0 ----

template <int Program>
void dsound_hook_set_3d_parameters(void) {
  const uint32_t buffer = dsound_arg(0), block = dsound_arg(1);
  const int32_t voice = dsound_voice_3d_of(Program, buffer);
  if (voice && block && guest_ptr(block, BLOCK_3D_BYTES)) {
    Voice3d &v = dsound_state[Program].voices_3d[voice - 1];
    read_vec(block + 4, v.position);
    v.min_distance = dsound_read_guest_float(block + 52);
    v.max_distance = dsound_read_guest_float(block + 56);
    v.mode = dsound_peek32(block + 60);
    if (dsound_trace_enabled(Program))
      SDL_Log("dsound: 3D 0x%08x pos %g %g %g dist %g-%g mode %u", buffer, (double)v.position[0],
              (double)v.position[1], (double)v.position[2], (double)v.min_distance, (double)v.max_distance, v.mode);
  }
  if (voice) dsound_update_voice_3d(Program, voice);
  dsound_return(3, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_set_3d_parameters)

template <int Program>
void dsound_hook_SetPosition(void) {
  const uint32_t buffer = dsound_arg(0);
  if (int32_t voice = dsound_voice_3d_of(Program, buffer)) {
    Voice3d &v = dsound_state[Program].voices_3d[voice - 1];
    arg_vec(1, v.position);
    if (dsound_trace_enabled(Program))
      SDL_Log("dsound: 3D 0x%08x SetPosition %g %g %g apply %u", buffer, (double)v.position[0],
              (double)v.position[1], (double)v.position[2], dsound_arg(4));
    dsound_update_voice_3d(Program, voice);
  }
  dsound_return(5, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_SetPosition)

// One field of a 3D buffer's record from the second argument.
template <int Program>
static void dsound_set_3d_field(void (*set)(Voice3d &, uint32_t)) {
  if (int32_t voice = dsound_voice_3d_of(Program, dsound_arg(0))) {
    set(dsound_state[Program].voices_3d[voice - 1], dsound_arg(1));
    dsound_update_voice_3d(Program, voice);
  }
  dsound_return(3, DSOUND_OK);
}

template <int Program>
void dsound_hook_set_min_distance(void) {
  dsound_set_3d_field<Program>([](Voice3d &v, uint32_t bits) { v.min_distance = dsound_bits_to_float(bits); });
}
DSOUND_INSTANTIATE(dsound_hook_set_min_distance)

template <int Program>
void dsound_hook_set_max_distance(void) {
  dsound_set_3d_field<Program>([](Voice3d &v, uint32_t bits) { v.max_distance = dsound_bits_to_float(bits); });
}
DSOUND_INSTANTIATE(dsound_hook_set_max_distance)

template <int Program>
void dsound_hook_set_3d_mode(void) {
  dsound_set_3d_field<Program>([](Voice3d &v, uint32_t mode) { v.mode = mode; });
}
DSOUND_INSTANTIATE(dsound_hook_set_3d_mode)

// ---- listener hooks: the first argument is the DirectSound object, not examined ----

template <int Program>
void dsound_hook_listener_set_parameters(void) {
  const uint32_t block = dsound_arg(1);
  if (block && guest_ptr(block, BLOCK_LISTENER_BYTES)) {
    ListenerState &l = dsound_state[Program].listener;
    read_vec(block + 4, l.position);
    read_vec(block + 28, l.front);
    read_vec(block + 40, l.top);
    l.rolloff = dsound_read_guest_float(block + 56);
    if (dsound_trace_enabled(Program))
      SDL_Log("dsound: listener pos %g %g %g front %g %g %g rolloff %g", (double)l.position[0],
              (double)l.position[1], (double)l.position[2], (double)l.front[0], (double)l.front[1],
              (double)l.front[2], (double)l.rolloff);
    dsound_update_all_3d(Program);
  }
  dsound_return(3, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_listener_set_parameters)

template <int Program>
void dsound_hook_listener_set_orientation(void) {
  ListenerState &l = dsound_state[Program].listener;
  arg_vec(1, l.front);
  arg_vec(4, l.top);
  dsound_update_all_3d(Program);
  dsound_return(8, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_listener_set_orientation)

template <int Program>
void dsound_hook_listener_SetPosition(void) {
  ListenerState &l = dsound_state[Program].listener;
  arg_vec(1, l.position);
  if (dsound_trace_enabled(Program))
    SDL_Log("dsound: listener SetPosition %g %g %g", (double)l.position[0], (double)l.position[1],
            (double)l.position[2]);
  dsound_update_all_3d(Program);
  dsound_return(5, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_listener_SetPosition)

template <int Program>
void dsound_hook_listener_set_rolloff(void) {
  dsound_state[Program].listener.rolloff = dsound_bits_to_float(dsound_arg(1));
  dsound_update_all_3d(Program);
  dsound_return(3, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_listener_set_rolloff)
