// 3D sound and the listener, HRTF from the game's tables, the effects image and the I3DL2 hooks,
// in both programs' copies: what each hook hands the mixer, read back from the voice record.
#include <gtest/gtest.h>
#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dsound_fixture.h"

namespace {

using namespace dsound_fixture;

enum : uint32_t {
  BLOCK = 0x102000,     // a 3D buffer or listener parameter block
  SOURCE = 0x102100,    // an I3DL2 source block
  LISTENER = 0x102200,  // an I3DL2 listener block
  DATA = 0x103000,      // effect data the game writes or reads back
  DESC_3D = 0x10,
};

const uint32_t kHrtfIndex[2] = {0x2DE590, 0x249230};
const uint32_t kHrtfTaps[2] = {0x2CCFD0, 0x237C70};

uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

class Dsound3dTest : public DsoundTest {
 protected:
  void SetUp() override {
    DsoundTest::SetUp();
    hrtf = 0;
    mixer_test_setenv("KVR_HRTF", nullptr);
  }
  void TearDown() override {
    mixer_test_setenv("KVR_HRTF", nullptr);
    DsoundTest::TearDown();
  }
  uint32_t create_3d_buffer() {
    describe(DESC_3D, 1000, 0, 0);
    EXPECT_EQ(call("dsound_hook_CreateSoundBuffer", {0, DESC, OUT + 0x40, 0}), 0u);
    return word(OUT + 0x40);
  }
  void position(uint32_t buffer, float x, float y, float z) {
    EXPECT_EQ(call("dsound_hook_SetPosition", {buffer, bits(x), bits(y), bits(z), 0}), 0u);
  }
  void distances(uint32_t buffer, float min, float max) {
    EXPECT_EQ(call("dsound_hook_set_min_distance", {buffer, bits(min), 0}), 0u);
    EXPECT_EQ(call("dsound_hook_set_max_distance", {buffer, bits(max), 0}), 0u);
  }
  void put_float(uint32_t va, float f) { guest_write32(va, bits(f)); }
  void put_vec(uint32_t va, const float v[3]) {
    for (int i = 0; i < 3; i++) put_float(va + 4 * i, v[i]);
  }
  // The listener through its parameter block.
  void listener(const float pos[3], const float front[3], const float top[3], float rolloff) {
    put_vec(BLOCK + 4, pos);
    put_vec(BLOCK + 28, front);
    put_vec(BLOCK + 40, top);
    put_float(BLOCK + 56, rolloff);
    EXPECT_EQ(call("dsound_hook_listener_set_parameters", {0, BLOCK, 0}), 0u);
  }
};

INSTANTIATE_TEST_SUITE_P(Programs, Dsound3dTest, ::testing::Values(0, 1));

// ---- distance gains and pans ----

struct GainCase {
  const char *what;
  float min, max;  // NAN: not set
  uint32_t mode;
  float x, y, z;
  float rolloff;  // NAN: left at 1
  float send, left, right;
};

TEST_P(Dsound3dTest, DistanceGainsAndSpeakerPans) {
  const float h = std::sqrt(0.5f);
  const GainCase cases[] = {
      {"distance 10 in 1..100", 1, 100, 0, 0, 0, 10, NAN, 0.1f, 0.1f * h, 0.1f * h},
      {"distance 0.5 in 1..100", 1, 100, 0, 0, 0, 0.5f, NAN, 1, h, h},
      {"distance 1000 in 1..100", 1, 100, 0, 0, 0, 1000, NAN, 0.01f, 0.01f * h, 0.01f * h},
      {"never set: min 1", NAN, NAN, 0, 0, 0, 10, NAN, 0.1f, 0.1f * h, 0.1f * h},
      {"never set: max 1e9", NAN, NAN, 0, 0, 0, 2e9f, NAN, 1e-9f, 1e-9f * h, 1e-9f * h},
      {"max not above min", 4, 2, 0, 0, 0, 8, NAN, 0.5f, 0.5f * h, 0.5f * h},
      {"fully right", NAN, NAN, 0, 1, 0, 0, NAN, 1, 0, 1},
      {"fully left at distance 2", NAN, NAN, 0, -2, 0, 0, NAN, 0.5f, 0.5f, 0},
      {"mode 2: no 3D processing", 1, 100, 2, 50, 0, 0, NAN, 1, 1, 1},
      {"rolloff 2", NAN, NAN, 0, 0, 0, 3, 2, 0.2f, 0.2f * h, 0.2f * h},
      {"negative rolloff counts as 0", NAN, NAN, 0, 0, 0, 3, -1, 1, h, h},
      {"rolloff -1 at the point where the denominator was 0", NAN, NAN, 0, 0, 0, 2, -1, 1, h, h},
      {"infinite rolloff counts as 1", NAN, NAN, 0, 0, 0, 10, INFINITY, 0.1f, 0.1f * h, 0.1f * h},
      {"NaN position counts as 0: at the listener", NAN, NAN, 0, NAN, NAN, NAN, NAN, 1, h, h},
      {"infinite distances count as unset", INFINITY, -INFINITY, 0, 0, 0, 10, NAN, 0.1f, 0.1f * h, 0.1f * h},
      {"a distance past the float range: at the maximum", NAN, NAN, 0, 3e38f, 3e38f, 0, NAN, 1e-9f, 1e-9f * h, 1e-9f * h},
  };
  for (const GainCase &c : cases) {
    dsound_test_reset(program());
    uint32_t buffer = create_3d_buffer();
    if (!std::isnan(c.rolloff)) {
      EXPECT_EQ(call("dsound_hook_listener_set_rolloff", {0, bits(c.rolloff), 0}), 0u);
    }
    if (!std::isnan(c.min)) distances(buffer, c.min, c.max);
    EXPECT_EQ(call("dsound_hook_set_3d_mode", {buffer, c.mode, 0}), 0u);
    position(buffer, c.x, c.y, c.z);
    MixerVoice v = voice_of(buffer);
    EXPECT_NEAR(v.send_gain, c.send, c.send * 1e-5f) << c.what;
    EXPECT_NEAR(v.pan_left, c.left, 1e-6f + c.left * 1e-5f) << c.what;
    EXPECT_NEAR(v.pan_right, c.right, 1e-6f + c.right * 1e-5f) << c.what;
    EXPECT_TRUE(std::isfinite(v.send_gain) && std::isfinite(v.pan_left) && std::isfinite(v.pan_right)) << c.what;
    EXPECT_EQ(v.itd_mode | v.hrtf_mode | v.surround_mode, 0) << c.what;
    call("dsound_hook_Release", {buffer});
  }
}

TEST_P(Dsound3dTest, TheParameterBlockSetsPositionRangeAndMode) {
  uint32_t buffer = create_3d_buffer();
  const float pos[3] = {0, 0, 10};
  put_vec(BLOCK + 4, pos);
  put_float(BLOCK + 52, 1);
  put_float(BLOCK + 56, 100);
  guest_write32(BLOCK + 60, 0);
  EXPECT_EQ(call("dsound_hook_set_3d_parameters", {buffer, BLOCK, 0}), 0u);
  EXPECT_NEAR(voice_of(buffer).send_gain, 0.1f, 1e-6f);
  // A block address of 0 changes nothing, but the voice is updated all the same.
  EXPECT_EQ(call("dsound_hook_set_3d_parameters", {buffer, 0, 0}), 0u);
  const Voice3d &r = dsound_state[program()].voices_3d[dsound_buffer_voice_of(buffer) - 1];
  EXPECT_EQ(r.position[2], 10.0f);
  EXPECT_EQ(r.max_distance, 100.0f);
  // Mode 2 from the block.
  guest_write32(BLOCK + 60, 2);
  EXPECT_EQ(call("dsound_hook_set_3d_parameters", {buffer, BLOCK, 0}), 0u);
  EXPECT_EQ(voice_of(buffer).send_gain, 1.0f);
}

// Headphones take the stereo-3D path, surround the 5.1 pan; both with the distance gain.
TEST_P(Dsound3dTest, HeadphonesAndSurroundTakeTheirPaths) {
  uint32_t buffer = create_3d_buffer();
  audio_3d = 1;
  position(buffer, 2, 0, 0);
  MixerVoice v = voice_of(buffer);
  EXPECT_EQ(v.itd_mode, 1);
  EXPECT_GT(v.delay_target[0], 0.0f);  // the left ear hears a source on the right later
  EXPECT_EQ(v.delay_target[1], 0.0f);
  EXPECT_NEAR(v.send_gain, 0.5f, 1e-6f);
  audio_3d = 2;
  position(buffer, 0, 0, -1);  // straight behind: both back speakers
  v = voice_of(buffer);
  EXPECT_EQ(v.surround_mode, 1);
  EXPECT_NEAR(v.speaker_gains[4], v.speaker_gains[5], 1e-6f);
  EXPECT_GT(v.speaker_gains[4], 0.5f);
  EXPECT_EQ(v.speaker_gains[0] + v.speaker_gains[1], 0.0f);
}

// Head-relative positions ignore the listener: the gains of mode 0 with the listener at its start.
TEST_P(Dsound3dTest, HeadRelativeGainsAreTheSameUnderAnyListenerPose) {
  uint32_t reference = create_3d_buffer(), relative = create_3d_buffer();
  const float x = 3, y = 1, z = -2;
  position(reference, x, y, z);
  MixerVoice want = voice_of(reference);
  call("dsound_hook_Release", {reference});
  EXPECT_EQ(call("dsound_hook_set_3d_mode", {relative, 1, 0}), 0u);
  position(relative, x, y, z);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-50, 50);
  for (int i = 0; i < 20; i++) {
    const float pos[3] = {u(rng), u(rng), u(rng)}, front[3] = {u(rng), u(rng), u(rng)}, top[3] = {u(rng), u(rng), u(rng)};
    listener(pos, front, top, 1);
    MixerVoice got = voice_of(relative);
    EXPECT_FLOAT_EQ(got.send_gain, want.send_gain) << i;
    EXPECT_FLOAT_EQ(got.pan_left, want.pan_left) << i;
    EXPECT_FLOAT_EQ(got.pan_right, want.pan_right) << i;
  }
}

// The listener's turn and position move every 3D voice; voices that are not 3D stay as they were.
TEST_P(Dsound3dTest, ListenerChangesUpdateOnly3dVoices) {
  uint32_t plain = create_buffer(), buffer = create_3d_buffer();
  position(buffer, 0, 0, 1);
  // Turned to face +x, the source ahead is now on the left.
  EXPECT_EQ(call("dsound_hook_listener_set_orientation", {0, bits(1), 0, 0, 0, bits(1), 0, 0}), 0u);
  MixerVoice v = voice_of(buffer);
  EXPECT_NEAR(v.pan_left, 1.0f, 1e-6f);
  EXPECT_NEAR(v.pan_right, 0.0f, 1e-6f);
  EXPECT_EQ(call("dsound_hook_listener_SetPosition", {0, bits(0), 0, bits(5), 0}), 0u);
  EXPECT_NEAR(voice_of(buffer).send_gain, 0.25f, 1e-6f);  // 4 behind, to the right
  EXPECT_NEAR(voice_of(buffer).pan_right, 0.25f, 1e-6f);
  MixerVoice p = voice_of(plain);
  EXPECT_EQ(p.send_gain, 1.0f);
  EXPECT_EQ(p.pan_left, 1.0f);
  EXPECT_EQ(p.pan_right, 1.0f);
  // Setters on a buffer that is not 3D, or not a buffer, change nothing and answer 0.
  position(plain, 100, 0, 0);
  EXPECT_EQ(dsound_state[program()].voices_3d[dsound_buffer_voice_of(plain) - 1].position[0], 0.0f);
  EXPECT_EQ(call("dsound_hook_set_min_distance", {BLOCK, bits(5), 0}), 0u);
}

TEST_P(Dsound3dTest, AListenerChangeWithNo3dVoiceOnlyStores) {
  uint32_t plain = create_buffer();
  MixerVoice before = voice_of(plain);
  const float pos[3] = {1, 2, 3}, front[3] = {1, 0, 0}, top[3] = {0, 0, 1};
  listener(pos, front, top, 3);
  EXPECT_EQ(call("dsound_hook_listener_set_rolloff", {0, bits(0.5f), 0}), 0u);
  const ListenerState &l = dsound_state[program()].listener;
  EXPECT_EQ(l.position[2], 3.0f);
  EXPECT_EQ(l.front[0], 1.0f);
  EXPECT_EQ(l.top[2], 1.0f);
  EXPECT_EQ(l.rolloff, 0.5f);
  MixerVoice after = voice_of(plain);
  EXPECT_EQ(std::memcmp(before.gain_rows, after.gain_rows, sizeof before.gain_rows), 0);
  // A block address of 0 changes nothing.
  EXPECT_EQ(call("dsound_hook_listener_set_parameters", {0, 0, 0}), 0u);
  EXPECT_EQ(l.rolloff, 0.5f);
}

TEST_P(Dsound3dTest, TracesNameTheValues) {
  mixer_test_setenv("KVR_DSOUND_TRACE", "1");
  uint32_t buffer = create_3d_buffer();
  position(buffer, 1, 2, 3);
  EXPECT_EQ(call("dsound_hook_listener_SetPosition", {0, bits(4), bits(5), bits(6), 0}), 0u);
  mixer_test_setenv("KVR_DSOUND_TRACE", nullptr);
  char want[96];
  std::snprintf(want, sizeof want, "dsound: 3D 0x%08x SetPosition 1 2 3 apply 0", buffer);
  EXPECT_TRUE(log.has(want)) << want;
  EXPECT_TRUE(log.has("dsound: listener SetPosition 4 5 6"));
}

// ---- HRTF from the game's tables ----

// Record r of the synthetic tables: tap 0 = r % 128, tap 1 = -(r / 128), taps 2..30 = j, and a
// delay of r % 100 with bit 7 set (which the delay ignores).
void write_hrtf_tables(GuestMemoryFixture &memory, int program) {
  for (uint32_t f = 0; f <= 180; f += 3)
    for (int32_t e = -90; e <= 90; e += 6) {
      uint32_t k = (f / 3) * 31 + (uint32_t)(e + 90) / 6;
      uint16_t entry = (uint16_t)k;
      std::memcpy(memory.host(kHrtfIndex[program] + 2 * k), &entry, 2);
    }
  for (uint32_t r = 0; r <= 61 * 31; r++) {
    uint8_t *p = memory.host(kHrtfTaps[program] + 32 * r);
    p[0] = (uint8_t)(r % 128);
    p[1] = (uint8_t)(0x80 | (r / 128));
    for (int j = 2; j < 31; j++) p[j] = (uint8_t)j;
    p[31] = (uint8_t)(0x80 | (r % 100));
  }
}

// The record an ear's taps came from, or -1 when they are not one of the synthetic records.
int record_of(const float *taps, float scale) {
  for (int j = 2; j < 31; j++)
    if (std::fabs(taps[j] * scale - (float)j) > 1e-3f) return -1;
  return (int)std::lround(taps[0] * scale) - 128 * (int)std::lround(taps[1] * scale);
}

struct HrtfCase {
  const char *what;
  float azimuth, elevation;
  int32_t output;
  int record;    // record k of the chosen index entry (the ear away from the source)
  int far_ear;   // 0 left, 1 right
  float front, back;
};

TEST_P(Dsound3dTest, HrtfTakesItsRecordsFromTheGamesTables) {
  write_hrtf_tables(memory_, program());
  hrtf = 1;
  const float s = std::sqrt(0.5f);
  const HrtfCase cases[] = {
      {"right, level", 90, 0, 0, 30 * 31 + 15, 0, 1, 0},
      {"left, level: the ears swap", -90, 0, 0, 30 * 31 + 15, 1, 1, 0},
      {"azimuth 40 in steps of 3", 40, 0, 1, 13 * 31 + 15, 0, 1, 0},
      {"elevation 70: steps of 12", 40, 70, 0, 12 * 31 + 27, 0, 1, 0},
      {"elevation 42: steps of 6", 40, 42, 0, 14 * 31 + 22, 0, 1, 0},
      {"elevation 90: the azimuth-0 row", 130, 90, 0, 30, 0, 1, 0},
      {"behind with 5.1: folded to the front, on the back speakers", 180, 0, 2, 15, 0, 0, 1},
      {"at the side with 5.1: half on each pair", 90, 0, 2, 30 * 31 + 15, 0, s, s},
  };
  for (const HrtfCase &c : cases) {
    audio_3d = c.output;
    uint32_t buffer = create_3d_buffer();
    const float az = c.azimuth / 57.29578f, el = c.elevation / 57.29578f, d = 2;
    // Components that are only rounding (straight behind, straight up) are made exactly 0.
    auto exact = [](float x) { return std::fabs(x) < 1e-5f ? 0.0f : x; };
    position(buffer, exact(d * std::sin(az) * std::cos(el)), exact(d * std::sin(el)),
             exact(d * std::cos(az) * std::cos(el)));
    MixerVoice v = voice_of(buffer);
    ASSERT_EQ(v.hrtf_mode, 1) << c.what;
    const int near_ear = 1 - c.far_ear;
    EXPECT_EQ(record_of(v.hrtf_taps[c.far_ear], 512), c.record) << c.what;
    EXPECT_EQ(record_of(v.hrtf_taps[near_ear], 512), c.record + 1) << c.what;
    EXPECT_EQ(v.hrtf_taps[c.far_ear][1], -(float)(c.record / 128) / 512) << c.what << ": a negative tap";
    EXPECT_EQ(v.delay_target[c.far_ear], (float)(c.record % 100)) << c.what << ": bit 7 of the delay is not used";
    EXPECT_EQ(v.delay_target[near_ear], 0.0f) << c.what;
    EXPECT_NEAR(v.hrtf_front, c.front, 1e-6f) << c.what;
    EXPECT_NEAR(v.hrtf_back, c.back, 1e-6f) << c.what;
    EXPECT_NEAR(v.pan_left, 0.5f, 1e-6f) << c.what;  // the distance gain of distance 2
    call("dsound_hook_Release", {buffer});
  }
}

TEST(DsoundSurroundWeight, AheadBehindSideAndNear) {
  EXPECT_EQ(dsound_surround_weight(0, 0, 2), 0.0f);
  EXPECT_EQ(dsound_surround_weight(180, 0, 2), 1.0f);
  EXPECT_EQ(dsound_surround_weight(-90, 0, 2), 0.5f);
  EXPECT_NEAR(dsound_surround_weight(135, 45, 2), 0.75f, 1e-6f);  // drawn towards 0.5 as it rises
  EXPECT_NEAR(dsound_surround_weight(180, 0, 0.2f), 0.55f, 1e-6f);  // near the head: towards 0.5
}

// An index word that names records outside guest memory: that voice takes the path of its
// output without HRTF.
TEST_P(Dsound3dTest, HrtfRecordsOutsideGuestMemoryFallBackToThePlainPath) {
  write_hrtf_tables(memory_, program());
  hrtf = 1;
  const uint16_t far_away = 0xFFFF;  // records at base + 32 * 65535, in the gap below
  std::memcpy(memory_.host(kHrtfIndex[program()] + 2 * (30 * 31 + 15)), &far_away, 2);
  const uint32_t gap = (kHrtfTaps[program()] + 32u * 0xFFFF) & ~0xFFFFu;
  guest_windows_clear();
  ASSERT_TRUE(guest_window_add(0, gap, nullptr));
  ASSERT_TRUE(guest_window_add(gap + 0x20000, (16u << 20) - gap - 0x20000, nullptr));
  uint32_t buffer = create_3d_buffer();
  for (int32_t output : {0, 1}) {
    audio_3d = output;
    position(buffer, 1, 0, 0);
    MixerVoice v = voice_of(buffer);
    EXPECT_EQ(v.hrtf_mode, 0) << output;
    EXPECT_EQ(v.itd_mode, output == 1 ? 1 : 0) << output;
    if (output == 0) {
      EXPECT_EQ(v.pan_left, 0.0f);
    }
    position(buffer, 0, 0, 1);  // ahead: a record in guest memory
    EXPECT_EQ(voice_of(buffer).hrtf_mode, 1) << output;
  }
}

TEST_P(Dsound3dTest, KvrHrtfSetsTheDivisorOrSwitchesHrtfOff) {
  write_hrtf_tables(memory_, program());
  hrtf = 1;
  struct {
    const char *value;  // null: unset
    float scale;
    const char *line;   // null: no line
  } cases[] = {
      {nullptr, 512, nullptr},
      {"256", 256, "dsound: KVR_HRTF: HRTF taps / 256"},
      {"0", 0, "dsound: KVR_HRTF: off, 0"},
      {"-5", 0, "dsound: KVR_HRTF: off, 0"},
  };
  for (const auto &c : cases) {
    dsound_test_reset(program());
    log.clear();
    if (c.value)
      mixer_test_setenv("KVR_HRTF", c.value);
    else
      mixer_test_setenv("KVR_HRTF", nullptr);
    uint32_t buffer = create_3d_buffer();
    position(buffer, 1, 0, 0);
    EXPECT_EQ(dsound_hrtf_taps(program()), c.scale) << (c.value ? c.value : "unset");
    EXPECT_EQ(log.count_prefix("dsound: KVR_HRTF"), c.line ? 1 : 0);
    if (c.line) {
      EXPECT_TRUE(log.has(c.line)) << c.line;
    }
    MixerVoice v = voice_of(buffer);
    EXPECT_EQ(v.hrtf_mode, c.scale > 0 ? 1 : 0);
    if (c.scale > 0) {
      EXPECT_EQ(record_of(v.hrtf_taps[0], c.scale), 30 * 31 + 15);
    }
    call("dsound_hook_Release", {buffer});
  }
}

// ---- the effects image ----

TEST_P(Dsound3dTest, EffectDataRefusedBeforeADownload) {
  EXPECT_EQ(call("dsound_hook_get_effect_data", {0, 0, 0, DATA, 4}), DSOUND_INVALID_CALL);
  EXPECT_EQ(call("dsound_hook_SetEffectData", {0, 0, 0, DATA, 4, 0}), DSOUND_INVALID_CALL);
}

TEST_P(Dsound3dTest, EffectDataBoundsAndRoundTrip) {
  if (!row_of("dsound_hook_DownloadEffectsImage")->va[program()]) {
    // Program 1 has no download: its effect data stays refused.
    EXPECT_EQ(call("dsound_hook_SetEffectData", {0, 31, 4080, DATA, 16, 0}), DSOUND_INVALID_CALL);
    return;
  }
  EXPECT_EQ(call("dsound_hook_DownloadEffectsImage", {0, 0x200000, 5000, 0, OUT}), 0u);
  const uint32_t descriptor = word(OUT);
  ASSERT_NE(descriptor, 0u);
  EXPECT_EQ(word(descriptor), 32u);
  EXPECT_EQ(word(descriptor + 8 + 32 * 31 + 12), 4096u);
  struct {
    uint32_t effect, offset, size, eax;
  } cases[] = {
      {31, 4080, 16, DSOUND_OK},
      {31, 4080, 17, DSOUND_INVALID_CALL},
      {32, 0, 4, DSOUND_INVALID_CALL},
      {0, 4096, 0, DSOUND_OK},
      {0, 4097, 0, DSOUND_INVALID_CALL},
      {0, 0, 4096, DSOUND_OK},
      {0, 0xFFFFFFF0, 32, DSOUND_INVALID_CALL},  // no wrap past the end
  };
  for (const auto &c : cases) {
    for (uint32_t i = 0; i < c.size && i < 64; i++) guest_write8(DATA + i, (uint8_t)(c.effect + c.offset + i));
    EXPECT_EQ(call("dsound_hook_SetEffectData", {0, c.effect, c.offset, DATA, c.size, 0}), c.eax)
        << c.effect << " " << c.offset << " " << c.size;
    std::vector<uint8_t> sent(memory_.host(DATA), memory_.host(DATA) + std::min(c.size, 64u));
    std::memset(memory_.host(DATA), 0, 64);
    EXPECT_EQ(call("dsound_hook_get_effect_data", {0, c.effect, c.offset, DATA, c.size}), c.eax);
    if (c.eax == DSOUND_OK) {
      EXPECT_EQ(std::vector<uint8_t>(memory_.host(DATA), memory_.host(DATA) + sent.size()), sent);
    }
  }
  // A null buffer is refused; a second download gives the same descriptor, its data kept.
  EXPECT_EQ(call("dsound_hook_get_effect_data", {0, 31, 4080, 0, 16}), DSOUND_INVALID_CALL);
  guest_write32(OUT, 0);
  EXPECT_EQ(call("dsound_hook_DownloadEffectsImage", {0, 0x200000, 5000, 0, OUT}), 0u);
  EXPECT_EQ(word(OUT), descriptor);
  EXPECT_EQ(call("dsound_hook_get_effect_data", {0, 31, 4080, DATA, 16}), 0u);
  EXPECT_EQ(guest_read8(DATA), (uint8_t)(31 + 4080));
  EXPECT_EQ(log.count("DSP effects image (reverb) used by the game"), 1);
}

// A heap too small for all 32 blocks: the descriptor is made, and an effect without a block is
// refused. A heap with no room for the descriptor: out of memory, and a later download tries again.
TEST_P(Dsound3dTest, FailedAllocationsRefuseTheirEffects) {
  if (!row_of("dsound_hook_DownloadEffectsImage")->va[program()]) return;
  xbox_HeapSetup(HEAP_START, HEAP_START, true);
  EXPECT_EQ(call("dsound_hook_DownloadEffectsImage", {0, 0, 0, 0, OUT}), DSOUND_OUT_OF_MEMORY);
  xbox_HeapSetup(HEAP_START, HEAP_START + 0x8000, true);
  guest_write32(OUT, 0);
  EXPECT_EQ(call("dsound_hook_DownloadEffectsImage", {0, 0, 0, 0, OUT}), 0u);
  const uint32_t descriptor = word(OUT);
  ASSERT_NE(descriptor, 0u);
  int with = 0, without = 0;
  for (uint32_t i = 0; i < 32; i++) {
    const bool block = word(descriptor + 8 + 32 * i + 8) != 0;
    (block ? with : without)++;
    EXPECT_EQ(call("dsound_hook_SetEffectData", {0, i, 0, DATA, 4, 0}), block ? DSOUND_OK : DSOUND_INVALID_CALL) << i;
  }
  EXPECT_GT(with, 0);
  EXPECT_GT(without, 0);
}

// ---- I3DL2 ----

TEST_P(Dsound3dTest, TheI3dl2ListenerBlockReachesTheReverb) {
  reverb_reset();
  const I3dl2Listener block = {-1000, -100, 0, 2.0f, 0.83f, -2602, 0.007f, 200, 0.011f, 100, 100, 5000};
  std::memcpy(memory_.host(LISTENER), &block, sizeof block);
  EXPECT_EQ(call("dsound_hook_SetI3DL2Listener", {0, LISTENER, 0}), 0u);
  const ReverbState *r = reverb_state();
  EXPECT_EQ(r->listener_set, 1);
  EXPECT_EQ(r->params.room, -1000);
  EXPECT_EQ(r->params.decay_time, 2.0f);
  EXPECT_EQ(r->params.reverb, 200);
  EXPECT_EQ(r->params.hf_reference, 5000.0f);
  reverb_reset();
  EXPECT_EQ(call("dsound_hook_SetI3DL2Listener", {0, 0, 0}), 0u);
  EXPECT_EQ(reverb_state()->listener_set, 0);
}

TEST_P(Dsound3dTest, I3dl2SourceLevelsOfBuffersAndStreams) {
  mixer_test_setenv("KVR_DSOUND_TRACE", "1");
  uint32_t buffer = create_buffer();
  const int32_t source[9] = {-10000, -50, -2000, 0, 0, 0, 0, 0, 0};
  std::memcpy(memory_.host(SOURCE), source, sizeof source);
  EXPECT_EQ(call("dsound_hook_buffer_SetI3DL2Source", {buffer, SOURCE, 0}), 0u);
  MixerVoice v = voice_of(buffer);
  EXPECT_EQ(v.direct_gain, 0.0f);
  EXPECT_FLOAT_EQ(v.room_gain, 0.1f);
  EXPECT_EQ(log.count("buffer SetI3DL2Source"), 1);
  // Block 0: nothing changes and nothing is logged.
  EXPECT_EQ(call("dsound_hook_buffer_SetI3DL2Source", {buffer, 0, 0}), 0u);
  EXPECT_EQ(log.count("SetI3DL2Source"), 1);

  guest_write32(DESC, 24);
  guest_write32(DESC + 4, 4);
  for (uint32_t w = 8; w < 24; w += 4) guest_write32(DESC + w, 0);
  ASSERT_EQ(call("dsound_hook_create_stream", {DESC, OUT + 0x80}), 0u);
  const uint32_t stream = word(OUT + 0x80);
  const int32_t levels[9] = {-2000, 0, -10000, 0, 0, 0, 0, 0, 0};
  std::memcpy(memory_.host(SOURCE), levels, sizeof levels);
  EXPECT_EQ(call("dsound_hook_stream_SetI3DL2Source", {stream, SOURCE, 0}), 0u);
  MixerVoice s{};
  ASSERT_TRUE(mixer_voice_snapshot((int32_t)guest_read32(stream + 8), &s));
  EXPECT_FLOAT_EQ(s.direct_gain, 0.1f);
  EXPECT_EQ(s.room_gain, 0.0f);
  EXPECT_EQ(log.count("stream SetI3DL2Source"), 1);
  // A stale stream changes no voice.
  EXPECT_EQ(call("dsound_hook_stream_SetI3DL2Source", {BLOCK, SOURCE, 0}), 0u);
  mixer_test_setenv("KVR_DSOUND_TRACE", nullptr);
}

}  // namespace
