/*
 * Checks the reverb in two ways: by the coefficients derived from a listener block, and by its
 * output for an impulse or noise fed in chunks of up to 256 frames at 48 kHz. reverb_set_listener
 * hands over the parameters and reverb_process works with them, so a test calls them in that
 * order. Both act on one shared state whose delay lines keep ringing between calls, so tests that
 * compare several runs reset it before each run.
 */
#include <cfloat>
#include <cmath>
#include <random>

#include "audio/mixer_fixture.h"

namespace {

// Baseline with the reflections silent at -10000 mB and the late reverb at full level, so a test
// hears the tail alone unless it changes them.
I3dl2Listener listener(float decay = 1.49f, float hf_ratio = 1.0f) {
  I3dl2Listener p{};
  p.room = 0;
  p.room_hf = 0;
  p.decay_time = decay;
  p.decay_hf_ratio = hf_ratio;
  p.reflections = -10000;
  p.reflections_delay = 0.007f;
  p.reverb = 0;
  p.reverb_delay = 0.011f;
  p.diffusion = 100.0f;
  p.density = 100.0f;
  p.hf_reference = 5000.0f;
  return p;
}

const ReverbState &derive(const I3dl2Listener &p) {
  reverb_set_listener(&p);
  // Zero frames make this call update the coefficients without touching a buffer, hence the null
  // pointers. The reference returned is to the shared state: the next derive overwrites it, so a
  // caller that needs two results must copy the first.
  reverb_process(nullptr, nullptr, 0, 48000);
  return *reverb_state();
}

// Stereo output for an impulse followed by silence (or for the given input).
std::vector<float> respond(size_t frames, const std::vector<float> &input = {1.0f}) {
  std::vector<float> send(frames, 0.0f), out(frames * 2, 0.0f);
  for (size_t i = 0; i < input.size() && i < frames; i++) send[i] = input[i];
  for (size_t at = 0; at < frames; at += 256) {
    int32_t n = (int32_t)std::min<size_t>(256, frames - at);
    reverb_process(send.data() + at, out.data() + 2 * at, n, 48000);
  }
  return out;
}

// Decay time from the Schroeder integral of the response's energy, fitted from -5 to -25 dB.
double rt60(const std::vector<float> &out) {
  size_t n = out.size() / 2;
  std::vector<double> edc(n + 1, 0.0);
  // edc[i] is the energy from frame i to the end, summed backwards. Frame 0 lies at 0 dB, so index
  // 0 can stand for "not found yet" below. The response must hold some energy, since edc[0] is the
  // divisor.
  for (size_t i = n; i-- > 0;) edc[i] = edc[i + 1] + (double)out[2 * i] * out[2 * i] + (double)out[2 * i + 1] * out[2 * i + 1];
  size_t a = 0, b = 0;
  for (size_t i = 0; i < n; i++) {
    double db = 10.0 * std::log10(edc[i] / edc[0]);
    if (!a && db <= -5.0) a = i;
    if (!b && db <= -25.0) b = i;
  }
  // The 20 dB between the two marks are scaled to 60: 24000 frames apart is 0.5 s and gives 1.5 s.
  return 60.0 * (double)(b - a) / 48000.0 / 20.0;
}

}  // namespace

TEST_F(MixerTest, ReverbDerivationClampsItsParameters) {
  I3dl2Listener p = listener(0.1f, 1.0f);
  p.density = 100.0f;
  // A copy, not a reference; otherwise both sides of the checks would be the same object. The
  // second set must act as decay 0.1 s, ratio 1 and density 100.
  ReverbState ref = derive(p);
  p.decay_time = 0.05f;
  p.decay_hf_ratio = 2.0f;
  p.density = 150.0f;
  const ReverbState &s = derive(p);
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(s.line_lengths[i], ref.line_lengths[i]);
    EXPECT_EQ(s.line_gains[i], ref.line_gains[i]);
    EXPECT_EQ(s.line_filters[i], ref.line_filters[i]);
  }
}

TEST_F(MixerTest, ReverbLineLengthsFollowTheDensity) {
  const int32_t full[8] = {1427, 1777, 1973, 2099, 2297, 2557, 2879, 3221};
  // At density 0 the lines shrink to 0.6 of their full length, rounded down: 1973 x 0.6 = 1183.8
  // gives 1183.
  const int32_t none[8] = {856, 1066, 1183, 1259, 1378, 1534, 1727, 1932};
  I3dl2Listener p = listener();
  for (int i = 0; i < 8; i++) EXPECT_EQ(derive(p).line_lengths[i], full[i]);
  p.density = 0.0f;
  for (int i = 0; i < 8; i++) EXPECT_EQ(derive(p).line_lengths[i], none[i]);
}

TEST_F(MixerTest, ReverbDelaysFiltersAndActivity) {
  I3dl2Listener p = listener();
  p.reflections_delay = 0.0f;
  EXPECT_EQ(derive(p).early_delays[0], 1);
  p.reflections_delay = 1e30f;  // far beyond the line: clamped, no overflow
  EXPECT_EQ(derive(p).early_delays[5], 32767);
  EXPECT_EQ(derive(p).room_filter, 0.0f) << "room_hf 0 mB: unfiltered";
  p.room_hf = -1200;
  // 21600 Hz is 0.45 of the 48000 Hz rate; a higher reference must give the same filter as this
  // one.
  p.hf_reference = 21600.0f;
  float at_limit = derive(p).room_filter;
  p.hf_reference = 30000.0f;
  EXPECT_EQ(derive(p).room_filter, at_limit);
  EXPECT_GT(at_limit, 0.0f);

  // Active needs the room level and at least one of the other two above -10000 mB.
  struct Row {
    int32_t room, reflections, reverb;
    bool active;
  } rows[] = {{0, -10000, -10000, false}, {-10000, 0, 0, false}, {0, 0, -10000, true}, {0, -10000, 0, true}};
  for (const Row &r : rows) {
    p.room = r.room;
    p.reflections = r.reflections;
    p.reverb = r.reverb;
    EXPECT_EQ((bool)derive(p).active, r.active) << r.room << " " << r.reflections << " " << r.reverb;
  }
}

TEST_F(MixerTest, ReverbLateGainNeverExceedsItsLevel) {
  I3dl2Listener p = listener();
  p.reverb = -600;
  const float level = mixer_millibels_to_gain(-600);
  for (float decay : {0.1f, 0.5f, 1.0f, 5.0f, 20.0f}) {
    p.decay_time = decay;
    EXPECT_LE(derive(p).late_gain, level) << decay;
  }
  p.decay_time = 1e6f;
  EXPECT_NEAR(derive(p).late_gain, 0.01f * level, 0.001f * level);
}

TEST_F(MixerTest, ReverbIsSilentBeforeAListenerBlock) {
  for (float s : respond(4000)) ASSERT_EQ(s, 0.0f);
}

TEST_F(MixerTest, ReverbWithoutLateLevelGivesExactlyTheSixEarlyTaps) {
  I3dl2Listener p = listener();
  p.reverb = -10000;
  p.reflections = 0;
  p.reflections_delay = 0.01f;
  reverb_set_listener(&p);
  std::vector<float> out = respond(2000);
  // Each side carries three taps, scaled by 1/sqrt(3). The first falls at 0.01 s x 48000 = 480,
  // and 2000 frames take in the last at 1627.
  const float g = 1.0f / std::sqrt(3.0f);
  struct Tap {
    size_t at;
    int side;
    float weight;
  } taps[] = {{480, 0, 1.0f}, {686, 1, 0.84f}, {859, 0, 0.71f}, {1060, 1, 0.6f}, {1310, 0, 0.5f}, {1627, 1, 0.42f}};
  std::vector<float> expect(out.size(), 0.0f);
  for (const Tap &t : taps) expect[2 * t.at + t.side] = t.weight * g;
  for (size_t i = 0; i < out.size(); i++) ASSERT_FLOAT_EQ(out[i], expect[i]) << "sample " << i / 2 << " side " << i % 2;
}

TEST_F(MixerTest, ReverbTailDecaysInTheDecayTime) {
  for (float decay : {0.5f, 1.0f, 2.0f, 5.0f}) {
    reverb_reset();
    I3dl2Listener p = listener(decay);
    reverb_set_listener(&p);
    // The response runs somewhat past the decay time, 1.4 s for 1 s, so cutting it off hardly
    // moves the -25 dB mark.
    double measured = rt60(respond((size_t)(48000 * (decay * 1.2f + 0.2f))));
    EXPECT_NEAR(measured, decay, 0.1 * decay) << decay;
  }
}

TEST_F(MixerTest, ReverbHighsDecayFasterWithALowHfRatio) {
  auto hf_share = [](float ratio) {
    reverb_reset();
    I3dl2Listener p = listener(2.0f, ratio);
    reverb_set_listener(&p);
    std::vector<float> out = respond(48000);
    double total = 0, diff = 0;
    for (size_t i = 24000; i < 48000; i++) {
      // The energy of the sample-to-sample difference grows with frequency; dividing by the total
      // removes the loudness and leaves the share of highs.
      total += (double)out[2 * i] * out[2 * i];
      double d = out[2 * i] - out[2 * i - 2];
      diff += d * d;
    }
    return diff / total;
  };
  EXPECT_LT(hf_share(0.5f), 0.7 * hf_share(1.0f));
}

TEST_F(MixerTest, ReverbRoomCutStopsInputButTheTailGoesOn) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> noise(9600);
  for (float &s : noise) s = u(rng);
  // Both runs excite the reverb alike, then cut the room level, and differ only in what follows,
  // so equal output proves that the later input is ignored.
  auto run = [&](bool feed_after) {
    reverb_reset();
    I3dl2Listener p = listener(2.0f);
    reverb_set_listener(&p);
    respond(4800, noise);
    p.room = -10000;
    reverb_set_listener(&p);
    return respond(9600, feed_after ? noise : std::vector<float>{0.0f});
  };
  std::vector<float> fed = run(true), quiet = run(false);
  EXPECT_EQ(fed, quiet);
  double energy = 0;
  for (size_t i = 9000; i < 19200; i++) energy += (double)quiet[i] * quiet[i];
  EXPECT_GT(energy, 1e-6);
}

TEST_F(MixerTest, ReverbStaysBoundedWithAnEndlessDecay) {
  I3dl2Listener p = listener(1e6f);
  reverb_set_listener(&p);
  std::vector<float> out = respond(60 * 48000);
  float peak = 0;
  for (float s : out) {
    ASSERT_TRUE(std::isfinite(s));
    peak = std::max(peak, std::fabs(s));
  }
  EXPECT_LT(peak, 1.0f);
}

TEST_F(MixerTest, ReverbStatesReturnExactlyToZeroAfterSilence) {
  I3dl2Listener p = listener(0.5f, 0.5f);
  p.reflections = 0;
  p.room_hf = -600;
  reverb_set_listener(&p);
  // 15 s is thirty decay times, nominally 1800 dB down and far below the smallest float, so
  // anything still nonzero would be a value stuck in a feedback path.
  respond(15 * 48000);
  const ReverbState &s = *reverb_state();
  auto all_zero = [](const float *x, size_t n) {
    for (size_t i = 0; i < n; i++)
      if (x[i] != 0.0f) return false;
    return true;
  };
  EXPECT_EQ(s.input_state, 0.0f);
  EXPECT_TRUE(all_zero(s.input_line, 32768));
  EXPECT_TRUE(all_zero(&s.allpass[0][0], 4 * 512));
  EXPECT_TRUE(all_zero(&s.lines[0][0], 8 * 4096));
  EXPECT_TRUE(all_zero(s.line_state, 8));
}

TEST_F(MixerTest, ReverbNeverSeesDenormalsOnTheWayDown) {
  I3dl2Listener p = listener(0.3f, 0.3f);
  reverb_set_listener(&p);
  std::vector<float> out = respond(6 * 48000);
  // A nonzero value under FLT_MIN is denormal, which many processors handle slowly.
  for (float x : out) ASSERT_FALSE(x != 0.0f && std::fabs(x) < FLT_MIN);
  const ReverbState &s = *reverb_state();
  for (int k = 0; k < 8; k++)
    for (float x : s.lines[k]) ASSERT_FALSE(x != 0.0f && std::fabs(x) < FLT_MIN);
}

TEST_F(MixerTest, NonFiniteListenerFloatsCannotPoisonTheReverb) {
  I3dl2Listener p = listener();
  // Comparisons with NaN are false, so a plain clamp can let it pass, and in a feedback line it
  // would keep circulating.
  p.decay_time = p.decay_hf_ratio = p.reflections_delay = p.reverb_delay = NAN;
  p.diffusion = INFINITY;
  p.density = -INFINITY;
  p.hf_reference = NAN;
  p.reflections = 0;
  reverb_set_listener(&p);
  std::vector<float> out = respond(48000, std::vector<float>(4800, 0.5f));
  for (float s : out) ASSERT_TRUE(std::isfinite(s));
  const ReverbState &s = *reverb_state();
  EXPECT_TRUE(std::isfinite(s.late_gain));
  EXPECT_TRUE(std::isfinite(s.room_filter));
}
