/*
 * Tests how single voices read their data: sample scaling, ADPCM decoding, resampling, loops,
 * stream packets and refused memory ranges. No test starts the mixer, so all rendering happens on
 * the test thread, and records in g_mixer_voices can be read or changed directly. Most tests write
 * samples to g_guest, create a voice, play it and compare bin 0 with values worked out from the
 * source frames. Stream tests register on_packet, which logs each retired packet along with the
 * output frame at which it left.
 */
#include <cmath>
#include <random>

#include "audio/mixer_fixture.h"
#include "audio/mixer_internal.h"

namespace {

// Bin 0 of each output frame for a mono voice with the default routing.
std::vector<float> render(int32_t voice, int32_t frames, bool stream = false) {
  // Renders one frame per call, so position and decoder state must carry over between calls. The
  // bins are read before the output stage, so full scale is 1.0 here and not halved as it is after
  // mixer_mix.
  std::vector<float> bins((size_t)frames * MIXER_BIN_STRIDE, 0.0f), out;
  // Voice numbers start at 1, while the record array starts at 0.
  MixerVoice *v = &g_mixer_voices[voice - 1];
  for (int32_t f = 0; f < frames; f++) {
    float *b = bins.data() + (size_t)f * MIXER_BIN_STRIDE;
    if (stream) mixer_mix_stream_voice(v, b, 1);
    else mixer_mix_buffer_voice(v, b, 1);
    out.push_back(b[0]);
  }
  return out;
}

// A 16-bit mono ramp: frame i holds i * 100.
int32_t ramp_voice(uint32_t address, int32_t frames) {
  for (int32_t i = 0; i < frames; i++) {
    // The value fits in 16 bits up to frame 327 (32700), so a ramp can be at most 328 frames long.
    int16_t value = (int16_t)(i * 100);
    std::memcpy(g_guest + address + 2 * i, &value, 2);
  }
  VoiceFormat f{};
  f.format = 1;
  f.channels = 1;
  f.sample_rate = 48000;
  f.data_address = address;
  f.data_size = (uint32_t)frames * 2;
  f.bin_count = 1;
  f.bins[0] = {0, 0};
  return mixer_voice_create(&f);
}

// The expected value at a source frame, fractions included: a ramp is a straight line, so linear
// interpolation at frame 1.5 gives 150 / 32768.
float ramp(double frame) { return (float)(frame * 100.0 / 32768.0); }

}  // namespace

// Unsigned 8-bit data is centred on 0x80 and divided by 128, so 0xFF gives 127 / 128 = 0.9921875.
// 16-bit data is divided by 32768. The second argument of mixer_voice_sample is the channel and
// the third the frame.
TEST_F(MixerTest, PcmSamplesReadAtTheirScale) {
  g_guest[0x100] = 0x80;
  g_guest[0x101] = 0x00;
  g_guest[0x102] = 0xFF;
  VoiceFormat u8 = format(0, 1, 0x100, 3);
  MixerVoice *v = &g_mixer_voices[mixer_voice_create(&u8) - 1];
  EXPECT_EQ(mixer_voice_sample(v, 0, 0), 0.0f);
  EXPECT_EQ(mixer_voice_sample(v, 0, 1), -1.0f);
  EXPECT_EQ(mixer_voice_sample(v, 0, 2), 0.9921875f);
  put_s16(0x200, 0, -32768);
  put_s16(0x200, 1, 16384);
  VoiceFormat s16 = format(1, 2, 0x200, 4);
  v = &g_mixer_voices[mixer_voice_create(&s16) - 1];
  EXPECT_EQ(mixer_voice_sample(v, 0, 0), -1.0f);
  EXPECT_EQ(mixer_voice_sample(v, 1, 0), 0.5f);
  // An unknown format must read as silence even though the memory behind it is not zero.
  VoiceFormat other = format(7, 1, 0x200, 4);
  v = &g_mixer_voices[mixer_voice_create(&other) - 1];
  EXPECT_EQ(mixer_voice_sample(v, 0, 0), 0.0f);
}

// A 36-byte block is a 4-byte header and 32 bytes of codes, 64 codes in all. The header sample
// comes first, so a 64-sample block uses 63 codes and a 65-sample block uses all 64.
TEST_F(MixerTest, AdpcmBlockDecodesByHand) {
  // Header: sample 1000, step index 100 (counts as 88). First codes 7 then 0xF (low nibble first).
  uint8_t *b = g_guest + 0x400;
  b[0] = 1000 & 0xFF;
  b[1] = 1000 >> 8;
  b[2] = 100;
  b[4] = 0xF7;
  b[4 + 31] = 0x70;  // the 64th code: used only with 65-sample blocks
  for (int32_t samples : {64, 65}) {
    VoiceFormat f = format(2, 1, 0x400, 36);
    f.block_samples = samples;
    MixerVoice *v = &g_mixer_voices[mixer_voice_create(&f) - 1];
    mixer_decode_adpcm_block(v, 0);
    EXPECT_EQ(v->adpcm_block, 0);
    EXPECT_EQ(v->adpcm_cache[0], 1000);
    // Code 7 adds the step, its half, quarter and eighth: 32767 + 16383 + 8191 + 4095 = 61436.
    // Code 0xF subtracts the same amount.
    EXPECT_EQ(v->adpcm_cache[1], 32767);   // step 32767: 1000 + 61436, clamped
    EXPECT_EQ(v->adpcm_cache[2], -28669);  // 32767 - 61436
    EXPECT_EQ(mixer_voice_length_frames(v), (uint32_t)samples);
    if (samples == 64) EXPECT_EQ(v->adpcm_cache[64], 0) << "the last code is not decoded";
    else EXPECT_NE(v->adpcm_cache[64], v->adpcm_cache[63]);
    EXPECT_NEAR(mixer_voice_sample(v, 0, 2), -28669.0f / 32768.0f, 1e-9);
  }
}

// The step is the frequency over 48000, so output n lies at source frame n x step. At step 2 the
// 50 outputs end at frame 98, well inside the 200 frames of data.
TEST_F(MixerTest, ResamplingInterpolatesLinearly) {
  for (double step : {0.5, 1.0, 2.0}) {
    int32_t v = ramp_voice(0x1000, 200);
    mixer_voice_set_frequency(v, (uint32_t)(48000 * step));
    mixer_voice_play(v, false);
    std::vector<float> out = render(v, 50);
    for (int32_t n = 0; n < 50; n++) EXPECT_NEAR(out[n], ramp(n * step), 1e-6) << "step " << step << " frame " << n;
    mixer_voice_release(v);
  }
}

TEST_F(MixerTest, LoopRegionRepeatsAndWrapsItsInterpolation) {
  int32_t v = ramp_voice(0x1000, 100);
  // The region is given in bytes, as start and length: 40 / 2 = 20 and 100 / 2 = 50 frames.
  mixer_voice_set_loop_region(v, 40, 100);  // frames 20..69
  mixer_voice_play(v, true);
  std::vector<float> out = render(v, 170);
  for (int32_t n = 0; n < 170; n++) {
    // The first pass runs from frame 0 to 69, and from then on only the region repeats: output 70
    // is frame 20, and output 120 is frame 20 again.
    int32_t frame = n < 70 ? n : 20 + (n - 70) % 50;
    EXPECT_NEAR(out[n], ramp(frame), 1e-6) << n;
  }
  // Halfway between frame 69 and its partner, frame 20.
  mixer_voice_set_position(v, 138);
  // The setter takes bytes, where 138 is frame 69, so the half frame has to be written into the
  // record directly.
  g_mixer_voices[v - 1].position = 69.5;
  std::vector<float> mid = render(v, 1);
  EXPECT_NEAR(mid[0], (ramp(69) + ramp(20)) / 2, 1e-6);
}

TEST_F(MixerTest, LoopRegionsOutsideTheDataLoopTheWholeData) {
  int32_t v = ramp_voice(0x1000, 10);
  // Byte 40 is frame 20, but the data has only 10 frames. The voice then loops frames 0 to 9.
  mixer_voice_set_loop_region(v, 40, 0);  // start beyond the end
  mixer_voice_play(v, true);
  std::vector<float> out = render(v, 25);
  for (int32_t n = 0; n < 25; n++) EXPECT_NEAR(out[n], ramp(n % 10), 1e-6) << n;
  // A position set far past the end wraps into the region instead of reading beyond it.
  g_mixer_voices[v - 1].position = 1e6 + 3;
  // 1000003 modulo the 10-frame region is 3.
  EXPECT_NEAR(render(v, 1)[0], ramp(3), 1e-6);
}

// At half step, 10 source frames last 20 outputs. The position is then already 10.0, but the end
// is noticed only when another frame is due, so the voice still reports playing until the 21st.
TEST_F(MixerTest, OneShotVoiceAtHalfStepPlaysTwiceItsLengthThenStops) {
  int32_t v = ramp_voice(0x1000, 10);
  mixer_voice_set_frequency(v, 24000);
  mixer_voice_play(v, false);
  render(v, 20);
  EXPECT_TRUE(mixer_voice_status(v, nullptr));
  render(v, 1);
  EXPECT_FALSE(mixer_voice_status(v, nullptr));
  EXPECT_EQ(snap(v).position, 10.0);
}

namespace {
// One entry per packet callback. current_address is the voice's data address during the callback,
// which shows whether the next packet was already in place.
struct Retired {
  int32_t frame;
  uint32_t context;
  bool flushed;
  uint32_t current_address;
};
std::vector<Retired> g_retired;
// Tests using on_packet must set g_voice before a packet can retire, because the callback looks up
// the record through it. g_frame is the output frame being rendered.
int32_t g_frame, g_voice;
void on_packet(void *, uint32_t context, bool flushed) {
  g_retired.push_back({g_frame, context, flushed, g_mixer_voices[g_voice - 1].fmt.data_address});
}
}  // namespace

// Two 10-frame packets must join without a gap. The first retires at output 10, when the second is
// already current; the second retires at output 20 and leaves address 0. The starved voice gives
// silence but still counts as playing.
TEST_F(MixerTest, StreamPacketsPlayInTurnAndRetireWhenTheNextFrameIsDue) {
  g_retired.clear();
  VoiceFormat f = format(1, 1, 0, 0);
  f.bin_count = 1;
  int32_t v = g_voice = mixer_voice_create(&f);
  for (int i = 0; i < 10; i++) {
    put_s16(0x1000, i, (int16_t)(100 * i));
    put_s16(0x2000, i, (int16_t)(100 * (i + 10)));
  }
  mixer_voice_set_callback(v, on_packet, nullptr);
  ASSERT_TRUE(mixer_voice_submit(v, 0x1000, 20, 1));
  ASSERT_TRUE(mixer_voice_submit(v, 0x2000, 20, 2));
  mixer_voice_play(v, false);
  std::vector<float> out;
  // Rendering one frame per step lets on_packet stamp each entry with the exact output frame.
  for (g_frame = 0; g_frame < 25; g_frame++) out.push_back(render(v, 1, true)[0]);
  for (int n = 0; n < 20; n++) EXPECT_NEAR(out[n], ramp(n), 1e-6) << n;
  for (int n = 20; n < 25; n++) EXPECT_EQ(out[n], 0.0f);
  ASSERT_EQ(g_retired.size(), 2u);
  EXPECT_EQ(g_retired[0].frame, 10);
  EXPECT_EQ(g_retired[0].context, 1u);
  EXPECT_EQ(g_retired[0].current_address, 0x2000u);
  EXPECT_EQ(g_retired[1].frame, 20);
  EXPECT_EQ(g_retired[1].current_address, 0u);
  EXPECT_FALSE(g_retired[1].flushed);
  EXPECT_TRUE(mixer_voice_status(v, nullptr));
  EXPECT_EQ(snap(v).position, 0.0);
}

// Output 3 at half step is source frame 1.5 of a two-frame packet. Its partner would be frame 2,
// which does not exist, so frame 1 is used twice and gives 2000; blending with the next packet
// would give 16000.
TEST_F(MixerTest, InterpolationNeverReachesIntoTheNextPacket) {
  VoiceFormat f = format(1, 1, 0, 0);
  f.bin_count = 1;
  int32_t v = mixer_voice_create(&f);
  put_s16(0x1000, 0, 1000);
  put_s16(0x1000, 1, 2000);
  put_s16(0x2000, 0, 30000);
  mixer_voice_submit(v, 0x1000, 4, 1);
  mixer_voice_submit(v, 0x2000, 2, 2);
  mixer_voice_set_frequency(v, 24000);
  mixer_voice_play(v, false);
  std::vector<float> out = render(v, 4, true);
  EXPECT_NEAR(out[3], 2000.0f / 32768.0f, 1e-7);  // frame 1.5 pairs with itself
}

// The voice never plays, so the callbacks come from the flush alone, in the order of submission
// and marked as flushed.
TEST_F(MixerTest, FlushRetiresEveryPacketInOrder) {
  g_retired.clear();
  VoiceFormat f = format(1, 1, 0, 0);
  int32_t v = g_voice = mixer_voice_create(&f);
  mixer_voice_set_callback(v, on_packet, nullptr);
  for (uint32_t c = 1; c <= 3; c++) mixer_voice_submit(v, 0x1000 * c, 20, c);
  mixer_voice_flush(v);
  ASSERT_EQ(g_retired.size(), 3u);
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(g_retired[i].context, i + 1);
    EXPECT_TRUE(g_retired[i].flushed);
  }
  EXPECT_EQ(mixer_voice_queued(v), 0);
}

TEST_F(MixerTest, RangesOutsideGuestMemoryPlaySilenceAndPacketsStillComplete) {
  g_retired.clear();
  int32_t v = ramp_voice(0x1000, 10);
  // The first 4 bytes are inside guest memory, but the range is refused as a whole, so not even
  // those two frames are heard.
  mixer_voice_set_buffer(v, kGuestSize - 4, 100);
  EXPECT_EQ(log.count("lies outside guest memory"), 1);
  mixer_voice_play(v, true);
  for (float s : render(v, 60)) EXPECT_EQ(s, 0.0f);

  VoiceFormat f = format(1, 1, 0, 0);
  int32_t s = g_voice = mixer_voice_create(&f);
  mixer_voice_set_callback(s, on_packet, nullptr);
  mixer_voice_submit(s, 0xFFFFFF00u, 20, 9);  // wraps past the end of the address space
  mixer_voice_submit(s, 0x1000, 20, 10);
  mixer_voice_play(s, false);
  // The refused packet still takes its 10 frames, as silence, so the owner gets its callback on
  // time. The next packet starts at output 10, which makes output 13 its frame 3, and the 21st
  // output retires it.
  std::vector<float> out = render(s, 21, true);
  for (int n = 0; n < 10; n++) EXPECT_EQ(out[n], 0.0f);
  EXPECT_NEAR(out[13], ramp(3), 1e-6);
  ASSERT_EQ(g_retired.size(), 2u);
  EXPECT_EQ(g_retired[0].context, 9u);
}

// The fixture resets the warning count before each test, so the first refusal here is number 1
// whatever ran earlier. A caller repeating a bad range every frame cannot flood the log.
TEST_F(MixerTest, RefusedRangesAreReportedFirstEightTimesThenAtPowersOfTen) {
  int32_t v = ramp_voice(0x1000, 10);
  for (int i = 0; i < 1000; i++) mixer_voice_set_buffer(v, kGuestSize - 4, 100);
  EXPECT_EQ(log.count("lies outside guest memory"), 8 + 3);  // 1..8, 10, 100, 1000
  EXPECT_EQ(log.count("(1000 so far)"), 1);
}

TEST_F(MixerTest, WithoutGuestMemoryVoicesPlaySilence) {
  int32_t v = ramp_voice(0x1000, 10);
  // SetUp installs the guest memory again, so later tests are not affected.
  mixer_set_guest_memory(nullptr);
  mixer_voice_set_buffer(v, 0x1000, 20);
  mixer_voice_play(v, true);
  for (float s : render(v, 20)) EXPECT_EQ(s, 0.0f);
}

// A step of -1 would walk the position below the first frame, so it is held at 0. A usable
// frequency set later still takes effect: 96000 / 48000 = 2.
TEST_F(MixerTest, NegativeSourceRatesNeverMoveBackwards) {
  VoiceFormat f = format(1, 1, 0x1000, 200, -48000);
  int32_t v = mixer_voice_create(&f);
  EXPECT_EQ(snap(v).step, 0.0);
  mixer_voice_set_frequency(v, 0);
  EXPECT_EQ(snap(v).step, 0.0);
  mixer_voice_set_frequency(v, 96000);
  EXPECT_EQ(snap(v).step, 2.0);
}

TEST_F(MixerTest, AdpcmResamplesAcrossBlockBoundariesAsFromTheDecodedStream) {
  // The fixed seed gives the same bytes in each run.
  std::mt19937 rng(4);
  const int blocks = 12;
  for (int i = 0; i < 36 * blocks; i++) g_guest[0x3000 + i] = (uint8_t)rng();
  // The third header byte is the step index, kept here within its range of 0 to 88.
  for (int b = 0; b < blocks; b++) g_guest[0x3000 + 36 * b + 2] = (uint8_t)(rng() % 89);
  VoiceFormat f = format(2, 1, 0x3000, 36 * blocks, 44100);
  f.block_samples = 64;
  f.bin_count = 1;
  int32_t reference = mixer_voice_create(&f);
  std::vector<float> decoded;
  // Decodes the blocks one after another on a separate voice, so the voice under test starts with
  // its own fresh block cache.
  for (int b = 0; b < blocks; b++) {
    MixerVoice *r = &g_mixer_voices[reference - 1];
    mixer_decode_adpcm_block(r, b);
    for (int k = 0; k < 64; k++) decoded.push_back((float)r->adpcm_cache[k] * (1.0f / 32768.0f));
  }
  int32_t v = mixer_voice_create(&f);
  mixer_voice_play(v, false);
  std::vector<float> out = render(v, 700);
  for (int n = 0; n < 700; n++) {
    // Blocks hold 64 frames and the step is 0.91875. Output 69 lies at 63.39, so it blends the
    // last frame of block 0 with the first of block 1. The 700 outputs end near frame 642 of 768.
    const double p = n * (44100.0 / 48000.0);
    const uint32_t i0 = (uint32_t)p, i1 = i0 + 1 < decoded.size() ? i0 + 1 : i0;
    const float t = (float)(p - i0);
    // The comparison is exact, so the expression must keep the mixer's order of float operations;
    // rearranging it could change the last bit.
    ASSERT_EQ(out[n], (decoded[i1] - decoded[i0]) * t + decoded[i0]) << n;
  }
}

namespace {
int32_t g_recreated;
void recreate_as_stereo(void *voice, uint32_t, bool) {
  // Releases the stream voice and makes a playing stereo stream voice in the same record.
  mixer_voice_release((int32_t)(intptr_t)voice);
  VoiceFormat f{};
  f.format = 1;
  f.channels = 2;
  f.sample_rate = 48000;
  g_recreated = mixer_voice_create(&f);
  // These 40 bytes are the last 10 stereo frames of guest memory, so reading on with the old
  // voice's state could run past the end of the array.
  mixer_voice_submit(g_recreated, kGuestSize - 40, 40, 7);
  mixer_voice_play(g_recreated, false);
}
}  // namespace

// The mono packet ends after 10 of the 64 frames, and its callback puts a different voice into the
// record being mixed. The rest of that block must leave the new voice alone. The second block is
// longer than the new 10-frame packet, so the queue empties.
TEST_F(MixerTest, PacketCallbacksMayReplaceTheirVoiceMidBlock) {
  VoiceFormat f = format(1, 1, 0, 0);
  int32_t v = mixer_voice_create(&f);
  mixer_voice_set_callback(v, recreate_as_stereo, (void *)(intptr_t)v);
  mixer_voice_submit(v, 0x1000, 20, 1);
  mixer_voice_play(v, false);
  std::vector<float> bins(64 * MIXER_BIN_STRIDE, 0.0f);
  mixer_mix_stream_voice(&g_mixer_voices[v - 1], bins.data(), 64);
  EXPECT_EQ(g_recreated, v);
  EXPECT_EQ(mixer_voice_queued(v), 1) << "the new voice starts with the next block";
  mixer_mix_stream_voice(&g_mixer_voices[v - 1], bins.data(), 64);
  EXPECT_EQ(mixer_voice_queued(v), 0);
}
