/*
 * Tests how a voice is placed around the listener: ear delays, head shadow filters, HRTF filters,
 * speaker panning, and the gains that lead into the bins. Most tests set a position on a record
 * and inspect its fields, or push samples through mixer_voice_spatialize one at a time. The last
 * two go through mixer_mix_buffer_voice to check that block rendering agrees with that and that
 * the reverb is fed from the dry signal.
 */
#include <cmath>
#include <random>

#include "audio/mixer_fixture.h"
#include "audio/mixer_internal.h"

namespace {
// Creates a mono voice routed to bins 0 and 1; the zeroed format already holds the pair for bin 0.
// Returns the record for direct access and, if asked, the number that the mixer_voice_set_
// functions take.
MixerVoice *mono(int32_t *number = nullptr) {
  VoiceFormat f{};
  f.format = 1;
  f.channels = 1;
  f.sample_rate = 48000;
  f.bin_count = 2;
  f.bins[1] = {1, 0};
  int32_t v = mixer_voice_create(&f);
  if (number) *number = v;
  return &g_mixer_voices[v - 1];
}
}  // namespace

// With the source fully to one side, the far ear lags by 12.2449 x (pi/2 + 1) = 31.48 samples. The
// first setting takes effect at once, but later ones move in small steps, since a sudden jump in
// delay would be heard as a click.
TEST_F(MixerTest, InterauralDelayFollowsWoodworthAndGlides) {
  MixerVoice *v = mono();
  mixer_voice_stereo_3d(v, 1.0f, 1.0f, 0.0f);
  EXPECT_NEAR(v->delay_target[0], 31.48f, 0.01f);
  EXPECT_EQ(v->delay_target[1], 0.0f);
  EXPECT_EQ(v->delay_current[0], v->delay_target[0]) << "first setting jumps";
  mixer_voice_stereo_3d(v, 1.0f, 0.0f, 0.0f);
  EXPECT_EQ(v->delay_target[0], 0.0f);
  EXPECT_NEAR(v->delay_current[0], 31.48f, 0.01f) << "an update while on glides";
  // From 0 towards 31.48 at 0.05 per sample: 630 samples.
  v->delay_current[0] = 0.0f;
  mixer_voice_stereo_3d(v, 1.0f, 1.0f, 0.0f);
  float l, r;
  // After 629 steps the delay is about 31.45, still short of the target. The next step would
  // overshoot, so it must land on the target exactly.
  for (int i = 0; i < 629; i++) mixer_voice_spatialize(v, 0.0f, &l, &r);
  EXPECT_LT(v->delay_current[0], v->delay_target[0]);
  mixer_voice_spatialize(v, 0.0f, &l, &r);
  EXPECT_EQ(v->delay_current[0], v->delay_target[0]);
}

// With k = 12.2449, b0 is (1 + alpha x k) / (1 + k) and b1 is (1 - alpha x k) / (1 + k). Alpha 2
// gives 25.49 / 13.2449 = 1.9245. Alpha is the gain at high frequencies, while low ones pass
// unchanged.
TEST_F(MixerTest, HeadShadowCoefficientsAndUnityDcGain) {
  MixerVoice *v = mono();
  mixer_head_shadow(v, 0, 1.0f);
  EXPECT_NEAR(v->shadow_b0[0], 1.9245f, 1e-4);
  EXPECT_NEAR(v->shadow_b1[0], -1.7735f, 1e-4);
  mixer_head_shadow(v, 1, -1.0f);
  // Solves the b0 formula backwards for alpha x k, so that the far ear's alpha can be compared.
  const float k = v->shadow_b0[1] * 13.244898f - 1.0f;  // alpha x 12.244898
  EXPECT_NEAR(k / 12.244898f, 0.2814f, 1e-4);
  for (int ear = 0; ear < 2; ear++)
    EXPECT_NEAR((v->shadow_b0[ear] + v->shadow_b1[ear]) / (1.0f + v->shadow_a1[ear]), 1.0f, 1e-5);
  // A constant passes unchanged through either ear.
  mixer_voice_stereo_3d(v, 1.0f, 1.0f, 1.0f);
  float l = 0, r = 0;
  // Long enough for the delay line to fill and the filters to settle.
  for (int i = 0; i < 4000; i++) mixer_voice_spatialize(v, 0.5f, &l, &r);
  EXPECT_NEAR(l, 0.5f, 1e-4);
  EXPECT_NEAR(r, 0.5f, 1e-4);
}

// Only sources behind the listener count, at half their backward component: front -0.5 gives 0.25.
TEST_F(MixerTest, RearMixGrowsBehindTheListener) {
  MixerVoice *v = mono();
  struct Row {
    float front, rear_mix;
  } rows[] = {{-1.0f, 0.5f}, {-0.5f, 0.25f}, {0.0f, 0.0f}, {1.0f, 0.0f}};
  for (const Row &r : rows) {
    mixer_voice_stereo_3d(v, 1.0f, 0.0f, r.front);
    EXPECT_FLOAT_EQ(v->rear_mix, r.rear_mix) << r.front;
  }
}

// A source hard left goes mostly to the back left speaker, 0.924 against 0.383 in front. The
// squares add up to 1, so loudness holds while the source moves, and the distance gain of 2 scales
// both. A source with no direction falls to the front pair.
TEST_F(MixerTest, SurroundPanSharesBetweenTheNearestSpeakers) {
  const float h = 0.70710677f, c8 = std::cos(3.14159265f / 8), s8 = std::sin(3.14159265f / 8);
  struct Row {
    float lateral, front;
    float gains[6];
  } rows[] = {
      {0, 1, {h, h, 0, 0, 0, 0}},    {0, 0, {h, h, 0, 0, 0, 0}},  {-1, 0, {s8, 0, 0, 0, c8, 0}},
      {1, 0, {0, s8, 0, 0, 0, c8}},  {0, -1, {0, 0, 0, 0, h, h}},
  };
  MixerVoice *v = mono();
  for (const Row &r : rows) {
    mixer_voice_surround_pan(v, 2.0f, r.lateral, r.front);
    EXPECT_TRUE(v->surround_mode);
    for (int k = 0; k < 6; k++) EXPECT_NEAR(v->speaker_gains[k], 2.0f * r.gains[k], 1e-5) << r.lateral << "," << r.front << " speaker " << k;
  }
}

// Stereo data is panned by gain alone, without ear delays. At lateral 0.5 the shares are 0.5 and
// 0.866, whose squares add up to 1, and the gain of 2 doubles both.
TEST_F(MixerTest, StereoVoicesGetAConstantPowerPan) {
  VoiceFormat f = format(1, 2, 0x1000, 400);
  MixerVoice *v = &g_mixer_voices[mixer_voice_create(&f) - 1];
  mixer_voice_stereo_3d(v, 2.0f, 0.5f, 1.0f);
  EXPECT_NEAR(v->pan_left, 1.0f, 1e-6);
  EXPECT_NEAR(v->pan_right, 2.0f * 0.8660254f, 1e-6);
  EXPECT_FALSE(v->itd_mode);
}

TEST_F(MixerTest, HrtfFiltersEqualANaiveConvolutionAfterTheirDelays) {
  MixerVoice *v = mono();
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // 31 taps for each ear, with the second ear starting at index 31.
  float taps[62];
  for (float &t : taps) t = u(rng) * 0.2f;
  const float delays[2] = {3.0f, 120.0f};  // up to 127 samples must be reachable
  mixer_voice_hrtf(v, 1.0f, taps, delays, 1.0f, 0.0f);
  std::vector<float> in(2000);
  for (float &s : in) s = u(rng);
  for (size_t n = 0; n < in.size(); n++) {
    float out[2];
    mixer_voice_spatialize(v, in[n], &out[0], &out[1]);
    for (int e = 0; e < 2; e++) {
      double y = 0.0;
      for (int i = 0; i < 31; i++) {
        // Whole-number delays need no interpolation, so the reference simply reads earlier inputs.
        // Samples before the start count as silence.
        long k = (long)n - (long)delays[e] - i;
        if (k >= 0) y += (double)taps[e * 31 + i] * in[(size_t)k];
      }
      ASSERT_NEAR(out[e], y, 1e-6) << "ear " << e << " sample " << n;
    }
  }
}

TEST_F(MixerTest, HrtfDelaysJumpFromTheHeadShadowAndGlideBetweenUpdates) {
  MixerVoice *v = mono();
  float taps[62] = {1.0f};
  mixer_voice_stereo_3d(v, 1.0f, 1.0f, 0.0f);
  float d1[2] = {10.0f, 20.0f};
  mixer_voice_hrtf(v, 1.0f, taps, d1, 1.0f, 0.0f);
  // The delays left by the head shadow mode mean nothing to the filters, so the first HRTF setting
  // replaces them instead of gliding.
  EXPECT_EQ(v->delay_current[0], 10.0f);
  EXPECT_EQ(v->delay_current[1], 20.0f);
  float d2[2] = {30.0f, 1000.0f};
  mixer_voice_hrtf(v, 1.0f, taps, d2, 1.0f, 0.0f);
  EXPECT_EQ(v->delay_current[0], 10.0f);
  EXPECT_EQ(v->delay_target[1], (float)MIXER_MAX_DELAY) << "clamped to the ring's reach";
  // Non-finite delays become 0; a NaN would otherwise slip through ordinary comparisons and end up
  // as a ring index.
  float nan_delays[2] = {NAN, INFINITY};
  mixer_voice_hrtf(v, 1.0f, taps, nan_delays, 1.0f, 0.0f);
  EXPECT_EQ(v->delay_target[0], 0.0f);
  EXPECT_EQ(v->delay_target[1], 0.0f);
}

// The last two arguments weight the front and back bins. With 0.6 and 0.8 the squares add up to 1.
TEST_F(MixerTest, HrtfBackWeightRoutesTheFrontPairsBackwards) {
  int32_t n;
  MixerVoice *v = mono(&n);
  float taps[62] = {1.0f};
  float delays[2] = {0, 0};
  mixer_voice_hrtf(v, 1.0f, taps, delays, 0.6f, 0.8f);
  EXPECT_NEAR(v->gain_rows[0][0], 0.6f, 1e-6);
  EXPECT_NEAR(v->gain_rows[0][4], 0.8f, 1e-6);
  EXPECT_NEAR(v->gain_rows[0][5], 0.8f, 1e-6);
  // A plain pan leaves both spatial modes and must rebuild the gains, or the back bins would keep
  // sounding.
  mixer_voice_set_pan(n, 1.0f, 1.0f);
  EXPECT_FALSE(v->itd_mode || v->hrtf_mode);
  EXPECT_EQ(v->gain_rows[0][4], 0.0f);
}

TEST_F(MixerTest, NonFiniteSpatialInputsGiveFiniteGains) {
  MixerVoice *v = mono();
  mixer_voice_stereo_3d(v, INFINITY, NAN, NAN);
  for (float g : v->gain_rows[0]) EXPECT_TRUE(std::isfinite(g));
  mixer_voice_surround_pan(v, NAN, INFINITY, 1.0f);
  for (float g : v->gain_rows[0]) EXPECT_TRUE(std::isfinite(g));
  mixer_voice_stereo_3d(v, 1e38f, 0.0f, 1.0f);  // finite but absurd: capped
  EXPECT_LE(v->pan_left, 10000.0f);
}

// Two identical voices are rendered, one in blocks and one sample by sample. The uneven blocks of
// 56 and 144 frames make the delay ring and filter state carry across block borders, and the
// fractional delays exercise interpolation. Results must match to the last bit.
TEST_F(MixerTest, BlockRenderingSpatialisesExactlyAsSampleBySample) {
  std::mt19937 rng(9);
  for (int i = 0; i < 600; i++) put_s16(0x1000, i, (int16_t)(rng() & 0xFFFF));
  float taps[62];
  std::uniform_real_distribution<float> u(-0.3f, 0.3f);
  for (float &t : taps) t = u(rng);
  const float delays[2] = {4.5f, 77.25f};
  for (bool hrtf : {true, false}) {
    int32_t a, b;
    mono(&a);
    mono(&b);
    for (int32_t n : {a, b}) {
      mixer_voice_set_buffer(n, 0x1000, 1200);
      if (hrtf) mixer_voice_set_hrtf(n, 0.9f, taps, delays, 1.0f, 0.0f);
      else mixer_voice_set_stereo_3d(n, 0.9f, -0.6f, -0.4f);
      mixer_voice_play(n, false);
    }
    std::vector<float> bins(600 * MIXER_BIN_STRIDE, 0.0f);
    for (int at = 0; at < 600; at += 200) {
      mixer_mix_buffer_voice(&g_mixer_voices[a - 1], bins.data() + at * MIXER_BIN_STRIDE, 56);
      mixer_mix_buffer_voice(&g_mixer_voices[a - 1], bins.data() + (at + 56) * MIXER_BIN_STRIDE, 144);
    }
    MixerVoice *vb = &g_mixer_voices[b - 1];
    for (int f = 0; f < 600; f++) {
      float l, r;
      mixer_voice_spatialize(vb, mixer_voice_sample(vb, 0, (uint32_t)f), &l, &r);
      ASSERT_EQ(bins[f * MIXER_BIN_STRIDE + 0], l * vb->gain_rows[0][0]) << hrtf << " frame " << f;
      ASSERT_EQ(bins[f * MIXER_BIN_STRIDE + 1], r * vb->gain_rows[0][1]) << hrtf << " frame " << f;
    }
    mixer_voice_release(a);
    mixer_voice_release(b);
  }
}

TEST_F(MixerTest, TheReverbSendTakesTheDrySampleOfSpatialisedVoices) {
  for (int i = 0; i < 64; i++) put_s16(0x1000, i, 16384);
  VoiceFormat f = format(1, 1, 0x1000, 128);
  f.is_3d = 1;
  int32_t n = mixer_voice_create(&f);
  mixer_voice_set_stereo_3d(n, 0.5f, 1.0f, -1.0f);
  mixer_voice_play(n, true);
  MixerVoice *v = &g_mixer_voices[n - 1];
  std::vector<float> bins(64 * MIXER_BIN_STRIDE, 0.0f);
  mixer_mix_buffer_voice(v, bins.data(), 64);
  ASSERT_GT(v->gain_rows[0][6], 0.0f);
  // Bin 6 takes the plain sample, 16384 / 32768 = 0.5, from the first frame on, with no ear delay
  // or filter.
  for (int frame = 0; frame < 64; frame++) EXPECT_EQ(bins[frame * MIXER_BIN_STRIDE + 6], 0.5f * v->gain_rows[0][6]);
  // At frame 5 the ear delayed by about 31 samples is still silent while the other already hears
  // the voice.
  EXPECT_NE(bins[5 * MIXER_BIN_STRIDE + 0], bins[5 * MIXER_BIN_STRIDE + 1]) << "the ears differ";
}
