/*
 * Tests the mixer from its finished blocks outward: folding bins into two or six channels,
 * clamping, volume, pause, solo, statistics, WAV dumps, and the device or silent thread that
 * drives the mixing. Some tests pull blocks themselves through mix or mixer_device_callback, while
 * others call start and wait for background mixing. dc_voice gives a constant level, so expected
 * samples can be worked out by hand. The mixer reads volume and audio_3d through the fixture's
 * callback table, so a test changes a setting by assigning to the member. Stream tests count
 * retired packets in g_completed.
 */
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "audio/audio_callbacks.h"
#include "audio/mixer_fixture.h"
#include "support/test_support.h"

namespace {

// A looping 16-bit mono voice holding one constant value, routed to the given bins.
int32_t dc_voice(uint32_t address, int16_t value, std::vector<MixerBinPair> bins, uint32_t frames = 64) {
  for (uint32_t i = 0; i < frames; i++) std::memcpy(g_guest + address + 2 * i, &value, 2);
  VoiceFormat f{};
  f.format = 1;
  f.channels = 1;
  f.sample_rate = 48000;
  f.data_address = address;
  f.data_size = frames * 2;
  f.bin_count = (int32_t)bins.size();
  for (size_t i = 0; i < bins.size(); i++) f.bins[i] = bins[i];
  int32_t v = mixer_voice_create(&f);
  // Looping keeps the level constant however long a test mixes, even though the default data is
  // only 64 frames.
  mixer_voice_play(v, true);
  return v;
}

// Calls mixer_mix directly and returns interleaved samples. This path keeps mixing while the mixer
// is paused, which lets tests hold the background thread still and drive the blocks themselves.
std::vector<float> mix(int32_t frames, int32_t channels) {
  std::vector<float> out((size_t)frames * channels);
  mixer_mix(out.data(), frames, channels);
  return out;
}

// Polls about once per millisecond and returns quietly on timeout, so the caller must still assert
// the condition afterwards.
void wait_for(const std::function<bool()> &done, int ms) {
  for (int i = 0; i < ms && !done(); i++) SDL_Delay(1);
}

// Atomic because packet callbacks run on whichever thread is mixing while the test thread reads
// the count.
std::atomic<int32_t> g_completed;
void count_packet(void *, uint32_t, bool) { g_completed++; }

// Resubmits every retired packet, so the stream never runs dry.
void resubmit_packet(void *voice, uint32_t context, bool flushed) {
  // The user pointer carries the voice number itself, not an address. A flushed packet is not sent
  // back, since that would refill a queue that is being emptied. The 960 bytes are 480 mono 16-bit
  // frames, or 10 ms at 48 kHz.
  g_completed++;
  if (!flushed) mixer_voice_submit((int32_t)(intptr_t)voice, 0x8000, 960, context);
}

// Points the mixer's settings callbacks at members of the fixture and undoes global state
// afterwards: the mixer, its pause flag, the callback table and the environment variables.
class MixerOutputTest : public MixerTest {
 protected:
  // In these tests an audio_3d of 0 gives stereo output and 2 gives six channels. The value is
  // picked up by start or mixer_apply_output_setting.
  int32_t audio_3d = 0, volume = 100;
  uint8_t hrtf = 0;
  // Holds the addresses of the members above, so the table must not stay registered after the
  // fixture is destroyed.
  const AudioCallbacks callbacks = {&audio_3d, &hrtf, &volume, audio_callbacks()->game_folder, nullptr};
  void SetUp() override {
    MixerTest::SetUp();
    audio_set_callbacks(&callbacks);
    mixer_set_paused(false);
    g_completed = 0;
  }
  void TearDown() override {
    // Shutdown comes first so that no background mixing is still using the callback table when it
    // is withdrawn, nor running into the next test's SetUp.
    mixer_shutdown();
    mixer_set_paused(false);
    audio_set_callbacks(nullptr);
    for (const char *name : {"SDL_AUDIODRIVER", "KVR_AUDIO_DUMP", "KVR_AUDIO_STATS", "KVR_AUDIO_VOICES", "SDL_DISKAUDIOFILE"})
      unsetenv(name);
    MixerTest::TearDown();
  }
  // The driver name must be in the environment before mixer_init runs. A failed assertion here
  // returns only from start, not from the test that called it.
  static void start(const char *driver) {
    setenv("SDL_AUDIODRIVER", driver, 1);
    ASSERT_TRUE(mixer_init());
  }
};

}  // namespace

TEST_F(MixerOutputTest, BlocksFoldTheBinsIntoTheOutputLayout) {
  const float q = 0.25f, hq = 0.70710677f * 0.25f;  // 0.5 data x 0.5 mix stage
  struct Row {
    const char *name;
    std::vector<MixerBinPair> bins;
    int32_t channels;
    std::vector<float> frame;
  } rows[] = {
      {"default stereo", {{0, 0}, {1, 0}}, 2, {q, q}},
      {"centre", {{2, 0}}, 2, {hq, hq}},
      {"low frequency dropped", {{3, 0}}, 2, {0, 0}},
      {"back left", {{4, 0}}, 2, {hq, 0}},
      {"back right", {{5, 0}}, 2, {0, hq}},
      {"5.1 front", {{0, 0}, {1, 0}}, 6, {q, q, 0, 0, 0, 0}},
      {"5.1 centre", {{2, 0}}, 6, {0, 0, q, 0, 0, 0}},
      {"5.1 lfe", {{3, 0}}, 6, {0, 0, 0, q, 0, 0}},
      {"5.1 backs", {{4, 0}, {5, 0}}, 6, {0, 0, 0, 0, q, q}},
  };
  for (const Row &r : rows) {
    int32_t v = dc_voice(0x1000, 16384, r.bins);
    std::vector<float> out = mix(16, r.channels);
    for (int f = 0; f < 16; f++)
      for (int c = 0; c < r.channels; c++) ASSERT_FLOAT_EQ(out[f * r.channels + c], r.frame[c]) << r.name << " ch " << c;
    // Without the release, the next row would add its voice on top of this one.
    mixer_voice_release(v);
  }
}

// Four voices at almost full scale sum to about 4 x 0.5 = 2.0 after the mix stage, so the output
// must be limited to exactly 1.0.
TEST_F(MixerOutputTest, LoudVoicesAreClampedToFullScale) {
  std::vector<MixerBinPair> bins = {{0, 0}, {1, 0}};
  for (int i = 0; i < 4; i++) dc_voice(0x1000, 32767, bins);
  for (float s : mix(32, 2)) EXPECT_EQ(s, 1.0f);
}

// A frame is 4 bytes per channel, so 100 bytes of stereo is 100 / 8 = 12 whole frames and 240
// bytes of six channels is 240 / 24 = 10. The result is held between 1 and 256, which is why 0
// bytes still gives 1 frame.
TEST_F(MixerOutputTest, ChunksCoverTheRequestInBlocksOf256FramesAtMost) {
  struct Row {
    int64_t bytes;
    int32_t channels, frames;
  } rows[] = {{100, 2, 12}, {4, 2, 1}, {0, 2, 1}, {1000000, 2, 256}, {240, 6, 10}, {2048, 2, 256}};
  for (const Row &r : rows) EXPECT_EQ(mixer_chunk_frames(r.bytes, r.channels), r.frames) << r.bytes;
  // The callback fills exactly what was asked, a partial last frame included.
  std::vector<MixerBinPair> bins = {{0, 0}, {1, 0}};
  dc_voice(0x1000, 16384, bins);
  // 100 bytes is 12 stereo frames plus a 4-byte remainder. The 16 extra bytes keep their 0xAB
  // pattern unless the callback writes past its length.
  std::vector<uint8_t> buffer(100 + 16, 0xAB);
  // The user pointer carries the channel count the device was opened with, and the length is in
  // bytes.
  mixer_device_callback((void *)(intptr_t)2, buffer.data(), 100);
  float first;
  std::memcpy(&first, buffer.data(), 4);
  EXPECT_EQ(first, 0.25f);
  for (size_t i = 100; i < buffer.size(); i++) EXPECT_EQ(buffer[i], 0xAB);
}

// The gain is the square of the volume fraction: 50 gives 0.5 x 0.5 = 0.25, so the 0.25 signal
// comes out as 0.0625. Each 512-frame request also spans two blocks of 256.
TEST_F(MixerOutputTest, MasterVolumeScalesTheDeviceOutput) {
  dc_voice(0x1000, 16384, {{0, 0}, {1, 0}});
  struct Row {
    int32_t volume;
    float gain;
  } rows[] = {{100, 1.0f}, {50, 0.25f}, {0, 0.0f}};
  for (const Row &r : rows) {
    volume = r.volume;
    float block[512 * 2];
    mixer_device_callback((void *)(intptr_t)2, (uint8_t *)block, sizeof block);
    for (float s : block) ASSERT_EQ(s, 0.25f * r.gain) << r.volume;
  }
  // A device opened for the other layout gets silence and nothing advances.
  int32_t v = dc_voice(0x2000, 1000, {{0, 0}}, 100000);
  // Played once over 100000 frames, the position cannot wrap back to 0, so a zero afterwards
  // proves that nothing was consumed.
  mixer_voice_play(v, false);
  float block[64 * 6];
  // The output setting is still stereo, while the pointer claims a six-channel device.
  mixer_device_callback((void *)(intptr_t)6, (uint8_t *)block, sizeof block);
  for (float s : block) ASSERT_EQ(s, 0.0f);
  EXPECT_EQ(mixer_voice_position(v), 0u);
}

// The data is far longer than the 256 frames requested, so an advance could not loop round to 0
// and go unnoticed.
TEST_F(MixerOutputTest, PauseSilencesTheDeviceWithoutAdvancing) {
  int32_t v = dc_voice(0x1000, 16384, {{0, 0}, {1, 0}}, 100000);
  mixer_set_paused(true);
  float block[256 * 2];
  mixer_device_callback((void *)(intptr_t)2, (uint8_t *)block, sizeof block);
  for (float s : block) ASSERT_EQ(s, 0.0f);
  EXPECT_EQ(mixer_voice_position(v), 0u);
}

// Solo compares data sizes in bytes, and a stream is matched by the size of the packet it is
// playing. With 4096 selected, the first voice gives 0.25 on the left and the stream adds about
// 0.177 to both sides; the 8192-byte voice adds its 0.125 on the right only once solo is off.
TEST_F(MixerOutputTest, SoloPlaysOnlyVoicesOfThatDataSize) {
  dc_voice(0x1000, 16384, {{0, 0}}, 2048);   // 4096 bytes
  dc_voice(0x4000, 8192, {{1, 0}}, 4096);    // 8192 bytes
  VoiceFormat f = format(1, 1, 0, 0);
  f.bin_count = 1;
  f.bins[0] = {2, 0};
  int32_t stream = mixer_voice_create(&f);
  for (int i = 0; i < 2048; i++) put_s16(0x8000, i, 16384);
  mixer_voice_submit(stream, 0x8000, 4096, 1);
  mixer_voice_play(stream, false);
  mixer_set_solo_size(4096);
  std::vector<float> out = mix(8, 2);
  const float centre = 0.70710677f * 0.25f;
  EXPECT_FLOAT_EQ(out[0], 0.25f + centre);
  EXPECT_FLOAT_EQ(out[1], centre);
  mixer_set_solo_size(0);
  out = mix(8, 2);
  EXPECT_FLOAT_EQ(out[1], 0.125f + centre);
}

TEST_F(MixerOutputTest, StatisticsReportThePeakOncePerSecond) {
  setenv("KVR_AUDIO_STATS", "1", 1);
  setenv("KVR_AUDIO_VOICES", "1", 1);
  mixer_set_paused(true);  // the silent thread stays idle; the test mixes itself
  start("kvr_no_such_driver");
  const int frames = 480;
  // One sine period over 480 frames peaks at 32767 on frame 120. The mix stage halves it, and 20 x
  // log10(0.5) is -6.02 dBFS.
  for (int i = 0; i < frames; i++) put_s16(0x1000, i, (int16_t)std::lround(32767.0 * std::sin(2 * M_PI * i / frames)));
  VoiceFormat f = format(1, 1, 0x1000, frames * 2);
  int32_t v = mixer_voice_create(&f);
  mixer_voice_play(v, true);
  // 200 blocks of 240 frames make exactly 48000, the one second after which a report is logged.
  for (int i = 0; i < 48000 / 240; i++) mix(240, 2);
  EXPECT_EQ(log.count("audio: peak -6.02 dBFS, 0 clipped frames in the last second, 1 voices playing (1 looping)"), 1);
  EXPECT_EQ(log.count("audio:   voice 1 data 0x00001000 960 bytes looping"), 1);
  mixer_voice_release(v);
  for (int i = 0; i < 48000 / 240; i++) mix(240, 2);
  // Silence has no finite level in decibels, so the report shows -120.00 instead.
  EXPECT_EQ(log.count("audio: peak -120.00 dBFS, 0 clipped frames in the last second, 0 voices playing (0 looping)"), 1);
}

TEST_F(MixerOutputTest, WavDumpsStateTheirLayoutAndLength) {
  TempDir dir;
  for (int32_t channels : {2, 6}) {
    std::string path = dir / ("mix" + std::to_string(channels) + ".wav");
    setenv("KVR_AUDIO_DUMP", path.c_str(), 1);
    audio_3d = channels == 6 ? 2 : 0;
    // Paused so that background mixing adds no blocks to the dump; the file length must depend
    // only on the loop below.
    mixer_set_paused(true);
    start("kvr_no_such_driver");
    // The voice from the first pass is still playing in the second, which is harmless because only
    // lengths and header fields are checked.
    dc_voice(0x1000, 16384, {{0, 0}});
    std::vector<float> block(256 * channels);
    // 60 x 48000 / 256 is exactly 11250, so the dump holds 60 seconds with no partial block.
    const int blocks = 60 * 48000 / 256;
    for (int i = 0; i < blocks; i++) {
      mixer_mix(block.data(), 256, channels);
      if (i == 200) {  // past the first second: the header was rewritten
        std::ifstream mid(path, std::ios::binary);
        uint8_t h[44];
        mid.read((char *)h, 44);
        uint32_t data;
        std::memcpy(&data, h + 40, 4);
        // The header is rewritten at the first block end past 48000 frames: 188 x 256 = 48128. By
        // i == 200, 201 blocks or 51456 frames are mixed, yet the header still states the earlier
        // length.
        EXPECT_EQ(data, 48128u * channels * 4);
      }
    }
    mixer_shutdown();
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> h(44);
    in.read((char *)h.data(), 44);
    auto u32 = [&](int at) { uint32_t x; std::memcpy(&x, h.data() + at, 4); return x; };
    auto u16 = [&](int at) { uint16_t x; std::memcpy(&x, h.data() + at, 2); return x; };
    const uint32_t data = 60u * 48000u * channels * 4u;
    EXPECT_EQ(std::string((char *)h.data(), 4), "RIFF");
    // The RIFF size leaves out its own 8 leading bytes, so it is the data plus the other 36 bytes
    // of the 44-byte header.
    EXPECT_EQ(u32(4), data + 36);
    EXPECT_EQ(std::string((char *)h.data() + 8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(16), 16u);
    // Format tag 3 means IEEE float samples, which agrees with the 32 bits checked below.
    EXPECT_EQ(u16(20), 3);
    EXPECT_EQ(u16(22), channels);
    EXPECT_EQ(u32(24), 48000u);
    EXPECT_EQ(u32(28), 192000u * channels);
    EXPECT_EQ(u16(32), 4 * channels);
    EXPECT_EQ(u16(34), 32);
    EXPECT_EQ(std::string((char *)h.data() + 36, 4), "data");
    EXPECT_EQ(u32(40), data);
    in.seekg(0, std::ios::end);
    EXPECT_EQ((uint64_t)in.tellg(), 44u + data);
  }
}

TEST_F(MixerOutputTest, DiskDriverWritesTheMix) {
  TempDir dir;
  std::string path = dir / "out.raw";
  setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
  dc_voice(0x1000, 16384, {{0, 0}, {1, 0}});
  // The frame counter runs on from earlier mixing, so only the difference belongs to this test.
  const uint64_t before = mixer_frames_mixed();
  start("disk");
  ASSERT_TRUE(mixer_has_device());
  EXPECT_EQ(log.count("audio: disk, 48 kHz stereo"), 1);
  SDL_Delay(300);
  mixer_shutdown();
  const uint64_t mixed = mixer_frames_mixed() - before;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(bytes.size(), 0u);
  // A stereo float frame is 8 bytes, so the file must end on a whole frame.
  EXPECT_EQ(bytes.size() % 8, 0u);
  // SDL's device thread writes silence while the device is still paused after opening: at most
  // one device buffer (512 frames) more than the mixer made.
  EXPECT_LE(bytes.size(), mixed * 8 + 512 * 8);
  EXPECT_GE(bytes.size() + 512 * 8 * 2, mixed * 8);  // at most the device's last buffers unwritten
  size_t loud = 0;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    float s;
    std::memcpy(&s, bytes.data() + i, 4);
    loud += s == 0.25f;
  }
  // The file holds bytes / 4 samples, so this asks for more than half of them to be the voice's
  // exact level.
  EXPECT_GT(loud, bytes.size() / 8);
}

TEST_F(MixerOutputTest, UnknownDriverMixesSilentlyInRealTimeAndCompletesPackets) {
  start("kvr_no_such_driver");
  EXPECT_FALSE(mixer_has_device());
  EXPECT_TRUE(mixer_silent_running());
  EXPECT_EQ(log.count("; mixing silently in real time"), 1);
  VoiceFormat f = format(1, 1, 0, 0);
  int32_t v = mixer_voice_create(&f);
  mixer_voice_set_callback(v, count_packet, nullptr);
  // Ten packets last 100 ms, well inside the one-second wait below.
  for (int i = 0; i < 10; i++) mixer_voice_submit(v, 0x8000, 960, (uint32_t)i);  // 10 ms each
  mixer_voice_play(v, false);
  const uint64_t before = mixer_frames_mixed();
  const uint64_t t0 = SDL_GetTicks64();
  SDL_Delay(1000);
  // The sleep may run long, so the rate is taken from the measured time. The limits leave 8000
  // frames per second either side of 48000.
  const double seconds = (double)(SDL_GetTicks64() - t0) / 1000.0;
  const double rate = (double)(mixer_frames_mixed() - before) / seconds;
  EXPECT_GT(rate, 40000.0);
  EXPECT_LT(rate, 56000.0);
  EXPECT_EQ(g_completed.load(), 10);
}

// Runs with a driver name as parameter: "dummy" mixes from an SDL device, and the unknown name
// from the silent thread.
class MixerPauseTest : public MixerOutputTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(MixerPauseTest, PausedMixingCompletesNoPackets) {
  // Pausing before start leaves no moment in which a packet could complete unpaused.
  mixer_set_paused(true);
  start(GetParam());
  VoiceFormat f = format(1, 1, 0, 0);
  int32_t v = mixer_voice_create(&f);
  mixer_voice_set_callback(v, count_packet, nullptr);
  for (int i = 0; i < 5; i++) mixer_voice_submit(v, 0x8000, 960, (uint32_t)i);
  mixer_voice_play(v, false);
  // The five packets last 50 ms, so they would all be gone by now if the pause did not hold them.
  SDL_Delay(150);
  EXPECT_EQ(g_completed.load(), 0);
  EXPECT_EQ(mixer_voice_queued(v), 5);
  mixer_set_paused(false);
  wait_for([&] { return mixer_voice_queued(v) == 0; }, 3000);
  EXPECT_EQ(g_completed.load(), 5);
}

INSTANTIATE_TEST_SUITE_P(Drivers, MixerPauseTest, ::testing::Values("dummy", "kvr_no_such_driver"));

class MixerSwitchTest : public MixerOutputTest, public ::testing::WithParamInterface<const char *> {};

// Packets must survive each change between six channels and stereo, with a device or without. The
// voices are set up before start, and SDL_Delay gives the mixing thread a chance to run between
// changes.
TEST_P(MixerSwitchTest, SwitchingLayouts100TimesKeepsPacketsFlowing) {
  const bool device = std::string(GetParam()) == "dummy";
  dc_voice(0x1000, 16384, {{0, 0}, {1, 0}});
  VoiceFormat f = format(1, 1, 0, 0);
  int32_t v = mixer_voice_create(&f);
  mixer_voice_set_callback(v, resubmit_packet, (void *)(intptr_t)v);
  for (int i = 0; i < 4; i++) mixer_voice_submit(v, 0x8000, 960, (uint32_t)i);
  mixer_voice_play(v, false);
  start(GetParam());
  EXPECT_EQ(mixer_has_device(), device);
  for (int i = 0; i < 100; i++) {
    audio_3d = i % 2 == 0 ? 2 : 0;
    mixer_apply_output_setting();
    ASSERT_EQ(mixer_output_channels(), i % 2 == 0 ? 6 : 2);
    ASSERT_EQ(mixer_has_device(), device);
    SDL_Delay(1);
  }
  EXPECT_EQ(log.count("no output after the change"), 0);
  const int32_t before = g_completed.load();
  // At most four packets are queued at this point, so a fifth completion needs one that was
  // submitted after the switching ended.
  wait_for([&] { return g_completed.load() >= before + 5; }, 3000);
  EXPECT_GE(g_completed.load(), before + 5);
  // Each completed packet is replaced by its callback, so the queue stays at the original four.
  EXPECT_EQ(mixer_voice_queued(v), 4);
}

INSTANTIATE_TEST_SUITE_P(Drivers, MixerSwitchTest, ::testing::Values("dummy", "kvr_no_such_driver"));

TEST_F(MixerOutputTest, FailedReopenFallsBackToSilentMixingSoPacketsComplete) {
  TempDir dir;
  std::string path = dir / "out.raw";
  setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
  start("disk");
  ASSERT_TRUE(mixer_has_device());
  // setenv copies the string, so the temporary path may die at the end of the line. The disk
  // driver reads the variable again when the device is reopened.
  setenv("SDL_DISKAUDIOFILE", (dir / "missing/folder/out.raw").c_str(), 1);  // the reopen cannot open it
  audio_3d = 2;
  mixer_apply_output_setting();
  EXPECT_EQ(log.count("audio: no output after the change ("), 1);
  EXPECT_FALSE(mixer_has_device());
  EXPECT_TRUE(mixer_silent_running());
  // The new layout is kept although no device could be opened for it.
  EXPECT_EQ(mixer_output_channels(), 6);
  VoiceFormat f = format(1, 1, 0, 0);
  int32_t v = mixer_voice_create(&f);
  mixer_voice_set_callback(v, count_packet, nullptr);
  for (int i = 0; i < 3; i++) mixer_voice_submit(v, 0x8000, 960, (uint32_t)i);
  mixer_voice_play(v, false);
  wait_for([&] { return mixer_voice_queued(v) == 0; }, 3000);
  EXPECT_EQ(g_completed.load(), 3);
}

// Feeds 64 voices with levels near the limits of their types into a reverb with a huge decay time.
// 3e38 is close to the largest float, so a single unguarded doubling would give infinity.
TEST_F(MixerOutputTest, AbsurdGuestLevelsNeverPoisonTheReverb) {
  I3dl2Listener p{};
  p.decay_time = 1e6f;
  p.decay_hf_ratio = 1.0f;
  p.reflections_delay = 0.007f;
  p.reverb_delay = 0.011f;
  p.diffusion = p.density = 100.0f;
  p.hf_reference = 5000.0f;
  mixer_set_listener(&p);
  for (int i = 0; i < 64; i++) {
    int32_t v = dc_voice(0x1000, 32767, {{0, 10000}, {10, 10000}});
    mixer_voice_set_volume(v, INT32_MAX);
    mixer_voice_set_headroom(v, INT32_MIN);
    mixer_voice_set_i3dl2_levels(v, INT32_MAX, INT32_MAX);
    mixer_voice_set_send(v, 3e38f);
    mixer_voice_set_pan(v, 3e38f, -3e38f);
  }
  // 375 blocks, two seconds, give feedback time to build up.
  for (int i = 0; i < 2 * 48000 / 256; i++)
    for (float s : mix(256, 2)) ASSERT_TRUE(std::isfinite(s));
  // Clamped output could hide trouble inside, so the state the reverb carries between blocks is
  // checked as well.
  const ReverbState &r = *reverb_state();
  for (int k = 0; k < 8; k++) ASSERT_TRUE(std::isfinite(r.line_state[k])) << k;
}
