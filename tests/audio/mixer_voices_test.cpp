/*
 * Exercises the mixer's voice calls: a test fills a VoiceFormat, creates a voice from it, changes
 * the voice by its number and checks the captured log or the state that snap returns. Voice
 * numbers start at 1, and 0 is the answer to a refused creation. No test here mixes audio, so the
 * checks cover the bookkeeping: numbers, gains, offsets, flags and the packet queue.
 */
#include <cmath>

#include "audio/mixer_fixture.h"

TEST_F(MixerTest, CreatesVoicesInOrderRefusesThe513thAndReusesFreedNumbers) {
  VoiceFormat f = format(1, 1, 0x1000, 200);
  for (int32_t i = 1; i <= MIXER_VOICE_COUNT; i++) ASSERT_EQ(mixer_voice_create(&f), i);
  EXPECT_EQ(mixer_voice_create(&f), 0);
  EXPECT_EQ(log.count("audio: out of voices"), 1);
  mixer_voice_release(7);
  EXPECT_EQ(mixer_voice_create(&f), 7);
}

TEST_F(MixerTest, MillibelsBecomeGains) {
  // Gain is 10^(mB / 2000): -600 mB gives 10^-0.3, about 0.501. From -10000 mB down the result is
  // exactly zero, while -9999 still yields about 0.00001; the tolerance is relative so that this
  // tiny gain is really tested.
  struct Row {
    int32_t mb;
    double gain;
  } rows[] = {{-10000, 0.0}, {-20000, 0.0}, {-9999, std::pow(10.0, -4.9995)}, {0, 1.0}, {-600, std::pow(10.0, -0.3)},
              {600, std::pow(10.0, 0.3)}};
  for (const Row &r : rows) {
    if (r.gain == 0.0) EXPECT_EQ(mixer_millibels_to_gain(r.mb), 0.0f) << r.mb;
    else EXPECT_NEAR(mixer_millibels_to_gain(r.mb), r.gain, r.gain * 1e-6) << r.mb;
  }
  EXPECT_TRUE(std::isfinite(mixer_millibels_to_gain(INT32_MAX)));
  VoiceFormat f = format(1, 1, 0x1000, 200);
  int32_t v = mixer_voice_create(&f);
  // Headroom is taken away, so 600 mB becomes a gain of 10^-0.3. INT32_MIN below is the edge case
  // of that sign change, as its negation does not fit in 32 bits.
  mixer_voice_set_headroom(v, 600);
  EXPECT_NEAR(snap(v).headroom_gain, std::pow(10.0, -0.3), 1e-6);
  mixer_voice_set_headroom(v, INT32_MIN);
  EXPECT_TRUE(std::isfinite(snap(v).headroom_gain));
}

// One routing and the gains it must give: a row for each source channel, columns 0 to 5 for
// speaker bins and column 6 for the send. A mono voice leaves row 1 at zero.
struct RowCase {
  const char *name;
  int32_t channels;
  uint8_t is_3d;
  std::vector<MixerBinPair> pairs;
  bool surround;
  float expect[2][7];
};

TEST_F(MixerTest, GainRowsFollowTheRouting) {
  const float h = 0.70710677f;
  // Stereo pairs alternate between the channels: pair 0 feeds row 0, pair 1 row 1, pair 2 row 0
  // again. Mono pairs all land in row 0. Bin 10 goes to the send column, while bins 30 and 40 add
  // no gain.
  const RowCase cases[] = {
      {"mono default", 1, 0, {{0, 0}, {1, 0}}, false, {{1, 1, 0, 0, 0, 0, 0}, {0}}},
      // surround: the 3D pan decides the speakers; two pairs do not add up
      {"mono surround", 1, 0, {{0, 0}, {1, 0}}, true, {{h, h, 0, 0, 0, 0, 0}, {0}}},
      {"stereo three pairs", 2, 0, {{0, 0}, {1, 0}, {2, 0}}, false, {{1, 0, 1, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 0}}},
      {"non-3D no send", 2, 0, {{0, 0}, {1, 0}}, false, {{1, 0, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 0}}},
      {"3D default send", 2, 1, {{0, 0}, {1, 0}}, false, {{1, 0, 0, 0, 0, 0, 0.25f}, {0, 1, 0, 0, 0, 0, 0.25f}}},
      {"explicit send", 1, 0, {{0, 0}, {10, -600}}, false, {{1, 0, 0, 0, 0, 0, 0.5011872f}, {0}}},
      {"effect and high bins", 1, 0, {{0, 0}, {30, 0}, {40, 0}}, false, {{1, 0, 0, 0, 0, 0, 0}, {0}}},
  };
  for (const RowCase &c : cases) {
    VoiceFormat f = format(1, c.channels, 0x1000, 400);
    f.is_3d = c.is_3d;
    f.bin_count = (int32_t)c.pairs.size();
    for (size_t i = 0; i < c.pairs.size(); i++) f.bins[i] = c.pairs[i];
    int32_t v = mixer_voice_create(&f);
    if (c.is_3d) {
      mixer_voice_set_send(v, 0.5f);  // row 6 = send 0.5 x room 1 / 2 channels
    }
    if (c.surround) mixer_voice_set_surround_pan(v, 1.0f, 0.0f, 1.0f);
    MixerVoice s = snap(v);
    for (int r = 0; r < 2; r++)
      for (int k = 0; k < 7; k++) EXPECT_NEAR(s.gain_rows[r][k], c.expect[r][k], 1e-6) << c.name << " row " << r << " bin " << k;
    mixer_voice_release(v);
  }
}

TEST_F(MixerTest, EffectSendBinsAreReportedOnceAndHighBinsNever) {
  VoiceFormat f = format(1, 1, 0x1000, 400);
  f.bin_count = 2;
  f.bins[0] = {7, 0};
  f.bins[1] = {40, 0};
  for (int i = 0; i < 5; i++) mixer_voice_create(&f);
  EXPECT_EQ(log.count("audio: mixbin 7 (effect send) not mixed yet"), 1);
  EXPECT_EQ(log.count("mixbin 40"), 0);
}

TEST_F(MixerTest, MixbinsAreCutToEightPairsAndNegativeCountsToNone) {
  VoiceFormat f = format(1, 1, 0x1000, 400);
  int32_t v = mixer_voice_create(&f);
  MixerBinPair pairs[9];
  for (int i = 0; i < 9; i++) pairs[i] = {(uint32_t)(i % 6), 0};
  mixer_voice_set_mixbins(v, pairs, 9);
  EXPECT_EQ(snap(v).fmt.bin_count, 8);
  mixer_voice_set_mixbins(v, pairs, -3);
  EXPECT_EQ(snap(v).fmt.bin_count, 0);
  f.bin_count = -1;
  EXPECT_EQ(snap(mixer_voice_create(&f)).fmt.bin_count, 0);
}

TEST_F(MixerTest, MissingVoicesGiveNeutralResults) {
  VoiceFormat f = format(1, 1, 0x1000, 400);
  int32_t freed = mixer_voice_create(&f);
  mixer_voice_release(freed);
  for (int32_t v : {0, -1, 513, freed}) {
    mixer_voice_play(v, true);
    bool looping = true;
    EXPECT_FALSE(mixer_voice_status(v, &looping));
    EXPECT_EQ(mixer_voice_position(v), 0u);
    EXPECT_EQ(mixer_voice_queued(v), 0);
    EXPECT_FALSE(mixer_voice_submit(v, 0x1000, 100, 1));
    // One, not zero, so a caller can divide by the block size even when the voice is gone.
    EXPECT_EQ(mixer_voice_block_bytes(v), 1u);
  }
}

TEST_F(MixerTest, PlayStopAndPauseFollowTheirStates) {
  VoiceFormat f = format(1, 1, 0x1000, 400);
  int32_t v = mixer_voice_create(&f);
  mixer_voice_pause(v, true);  // not playing: nothing happens
  EXPECT_FALSE(snap(v).paused);
  mixer_voice_play(v, true);
  bool looping = false;
  EXPECT_TRUE(mixer_voice_status(v, &looping));
  EXPECT_TRUE(looping);
  mixer_voice_pause(v, true);
  // A paused voice reports not playing but keeps its play request, so lifting the pause resumes it
  // without another play.
  EXPECT_FALSE(mixer_voice_status(v, nullptr));
  EXPECT_TRUE(snap(v).paused);
  mixer_voice_pause(v, false);
  EXPECT_TRUE(mixer_voice_status(v, nullptr));
  mixer_voice_stop(v);
  EXPECT_FALSE(snap(v).playing || snap(v).paused);
}

TEST_F(MixerTest, The65thPacketIsRefused) {
  VoiceFormat f = format(1, 1, 0, 0);
  int32_t v = mixer_voice_create(&f);
  for (int i = 0; i < 64; i++) ASSERT_TRUE(mixer_voice_submit(v, 0x1000, 100, (uint32_t)i));
  EXPECT_FALSE(mixer_voice_submit(v, 0x1000, 100, 64));
  EXPECT_EQ(mixer_voice_queued(v), 64);
}

TEST_F(MixerTest, ByteOffsetsConvertToFramesByFormat) {
  VoiceFormat adpcm = format(2, 1, 0x1000, 36 * 10);
  adpcm.block_samples = 64;
  int32_t v = mixer_voice_create(&adpcm);
  // A block is 36 bytes for 64 frames: byte 100 lies in the third block, so the position drops to
  // its start, 2 x 64 = 128 frames, which reads back as 2 x 36 = 72 bytes.
  mixer_voice_set_position(v, 100);
  EXPECT_EQ(snap(v).position, 128.0);
  EXPECT_EQ(mixer_voice_position(v), 72u);
  EXPECT_EQ(mixer_voice_block_bytes(v), 36u);
  adpcm.block_samples = 0;  // stands for 64; no division by zero
  v = mixer_voice_create(&adpcm);
  mixer_voice_set_position(v, 100);
  EXPECT_EQ(snap(v).position, 128.0);
  // PCM offsets divide by the frame size and round down: 4 bytes for 16-bit stereo, so 10 becomes
  // 2, and 2 bytes for 8-bit stereo, so 10 and 20 become 5 and 10.
  VoiceFormat s16 = format(1, 2, 0x1000, 400);
  v = mixer_voice_create(&s16);
  mixer_voice_set_position(v, 10);
  EXPECT_EQ(snap(v).position, 2.0);
  VoiceFormat u8 = format(0, 2, 0x1000, 400);
  v = mixer_voice_create(&u8);
  mixer_voice_set_loop_region(v, 10, 20);
  EXPECT_EQ(snap(v).loop_start, 5u);
  EXPECT_EQ(snap(v).loop_length, 10u);
}

TEST_F(MixerTest, OversizedAdpcmBlocksAreClampedAndOddChannelCountsRefused) {
  VoiceFormat f = format(2, 1, 0x1000, 36 * 4);
  f.block_samples = 200;
  int32_t v = mixer_voice_create(&f);
  ASSERT_NE(v, 0);
  EXPECT_EQ(snap(v).fmt.block_samples, 65);
  EXPECT_EQ(log.count("audio: ADPCM block of 200 samples clamped to 65"), 1);
  f.block_samples = -5;
  MixerVoice negative = snap(mixer_voice_create(&f));
  EXPECT_EQ(mixer_adpcm_block_samples(&negative), 64);
  f.channels = 3;
  EXPECT_EQ(mixer_voice_create(&f), 0);
  EXPECT_EQ(log.count("audio: voice of 3 channels refused"), 1);
}
