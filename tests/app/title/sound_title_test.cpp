// The sound title through the real program and SDL's disk driver: a looping 22050 Hz buffer of a
// 1 kHz tone on the front left speaker and a 48 kHz stream of a 1.5 kHz tone on the front right
// one, each found in the written mix at the level the mixer gives it (0.5 of full scale in the data,
// halved by the bin stage) and neither heard on the other's side.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

constexpr int kRate = 48000;

// The amplitude of the tone at `hz` in samples [start, start + n) of one channel of interleaved
// stereo frames (Goertzel; the windows hold whole periods of both tones).
double tone_amplitude(const std::vector<float> &frames, int channel, size_t start, size_t n, double hz) {
  const double coeff = 2 * std::cos(2 * M_PI * hz / kRate);
  double s1 = 0, s2 = 0;
  for (size_t i = start; i < start + n; i++) {
    double s = frames[2 * i + channel] + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / (double)n;
}

double db(double amplitude, double reference) { return 20 * std::log10(amplitude / reference); }

// The first and one past the last frame in which the channel is not silent.
bool sounding(const std::vector<float> &frames, int channel, size_t *first, size_t *end) {
  size_t count = frames.size() / 2;
  *first = 0;
  while (*first < count && std::fabs(frames[2 * *first + channel]) < 1e-4f) ++*first;
  *end = count;
  while (*end > *first && std::fabs(frames[2 * (*end - 1) + channel]) < 1e-4f) --*end;
  return *first < *end;
}

TEST(SoundTitle, ABufferOnTheLeftAndAStreamOnTheRightReachTheDiskDriverAtTheirLevels) {
  ProgramSandbox box;
  std::string game = box.game_folder(read_text(KVR_SOUND_TITLE_XBE));
  const std::string out = box.exe_folder() + "/mix.raw";
  ProgramRun run = box.run({"--boot", "--game-dir", game}, {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", out}});
  std::string log = read_text(box.exe_folder() + "/kavorecomp.log");
  ASSERT_EQ(run.exit_code, 0) << log;
  EXPECT_NE(log.find("audio: disk, 48 kHz stereo"), std::string::npos) << log;
  EXPECT_NE(log.find("[GUEST] packets done: 8 of 8, completed sizes 960 960 960 960 960 960 960 960\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("sound title failed"), std::string::npos) << log;
  EXPECT_NE(log.find("guest: title returned"), std::string::npos) << log;

  std::string bytes = read_text(out);
  ASSERT_EQ(bytes.size() % 8, 0u);
  std::vector<float> frames(bytes.size() / 4);
  std::memcpy(frames.data(), bytes.data(), bytes.size());

  const double level = 0.25;  // 16384 of 32768, halved by the bin stage at 0 mB and volume 100
  const size_t ms = kRate / 1000;
  size_t left_first, left_end, right_first, right_end;
  ASSERT_TRUE(sounding(frames, 0, &left_first, &left_end)) << "the buffer is not heard";
  ASSERT_TRUE(sounding(frames, 1, &right_first, &right_end)) << "the stream is not heard";
  // The stream's 80 ms lie inside the buffer's sound, which goes on about 300 ms after them.
  EXPECT_NEAR((double)(right_end - right_first), 80.0 * ms, 2.0 * ms);
  EXPECT_GE(right_first, left_first);
  EXPECT_GE(left_end, right_end + 200 * ms);

  // 100 ms of the buffer's tone, after the stream has ended.
  const size_t buffer_window = 100 * ms;
  size_t buffer_start = right_end + 20 * ms;
  ASSERT_LE(buffer_start + buffer_window, left_end);
  double left_1k = tone_amplitude(frames, 0, buffer_start, buffer_window, 1000);
  EXPECT_NEAR(db(left_1k, level), 0.0, 0.5) << left_1k;

  // 50 ms in the middle of the stream's 80 ms.
  const size_t stream_window = 50 * ms;
  size_t stream_start = (right_first + right_end) / 2 - stream_window / 2;
  double right_1k5 = tone_amplitude(frames, 1, stream_start, stream_window, 1500);
  double left_in_stream = tone_amplitude(frames, 0, stream_start, stream_window, 1000);
  EXPECT_NEAR(db(right_1k5, level), 0.0, 0.5) << right_1k5;
  EXPECT_NEAR(db(left_in_stream, level), 0.0, 0.5) << left_in_stream;
  // Neither side holds the other's tone.
  EXPECT_LT(db(tone_amplitude(frames, 0, stream_start, stream_window, 1500), level), -60.0);
  EXPECT_LT(db(tone_amplitude(frames, 1, stream_start, stream_window, 1000), level), -60.0);
}

}  // namespace
