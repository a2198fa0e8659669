// The sound title's movie scene through the real program with 5.1 output and SDL's disk driver:
// the movie player's GetSpeakerConfig loads MOVIE/x1.aix (three stereo streams, each of its six
// channels a tone of its own), the title's three buffers routed first to bins 0, 4 and 2 are bound
// to streams 0, 1 and 2, and each output channel carries the tone its routing brings there and
// none of the others, nor the tone the title wrote into the buffers itself.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "aix_writer.h"
#include "support/test_support.h"
#include "support/tone_measure.h"

namespace {

constexpr int kRate = 48000, kChannels = 6;
constexpr double kGameTone = 1000;  // what the title writes into its buffers

size_t count_lines(const std::string &log, const std::string &prefix, const std::string &suffix) {
  size_t n = 0;
  for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
    size_t end = log.find('\n', at);
    std::string line = log.substr(at, end - at);
    n += line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
  return n;
}

TEST(MovieTitle, EachOutputChannelCarriesTheSoundtrackChannelItsBinRoutesThere) {
  // Stream s channel c plays tone[s][c]; the buffer of stream 0 is routed to bins 0 and 1 (front
  // left and right), of stream 1 to bins 4 and 5 (back), of stream 2 to bins 2 and 3 (centre, LFE).
  const double tone[3][2] = {{440, 550}, {660, 770}, {880, 990}};
  const double by_output[kChannels] = {tone[0][0], tone[0][1], tone[2][0], tone[2][1], tone[1][0], tone[1][1]};
  std::vector<AixBytes> streams;
  for (const auto &t : tone)
    streams.push_back(adx_writer_encode(aix_writer_tones({t[0], t[1]}, kRate, kRate * 6 / 5, 12000), 2,
                                        AdxWriterHeader{}, nullptr));
  AixBytes soundtrack = aix_writer_file(streams);

  ProgramSandbox box;
  std::string game = box.game_folder(read_text(KVR_SOUND_TITLE_XBE));
  make_dirs(game + "/MOVIE");
  write_text(game + "/MOVIE/x1.aix", std::string(soundtrack.begin(), soundtrack.end()));
  const std::string out = box.exe_folder() + "/mix.raw";
  ProgramRun run = box.run({"--boot", "--game-dir", game, "--output", "5.1"},
                           {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", out}});
  std::string log = read_text(box.exe_folder() + "/kavorecomp.log");
  ASSERT_EQ(run.exit_code, 0) << log;
  EXPECT_NE(log.find("audio: disk, 48 kHz 5.1"), std::string::npos) << log;
  EXPECT_NE(log.find("dsound: 5.1 movie soundtrack x1.aix, 3 streams, 1.2 s\n"), std::string::npos) << log;
  for (int s = 0; s < 3; s++)
    EXPECT_EQ(count_lines(log, "dsound: 5.1 movie buffer 0x", " plays soundtrack stream " + std::to_string(s)), 1u)
        << log;
  EXPECT_NE(log.find("[GUEST] movie scene played, speaker configuration 65540\n"), std::string::npos) << log;
  // Direct3D's movie probe ran at the player's call; the folder holds no picture stream.
  EXPECT_NE(log.find("d3d: movie d:\\movie\\x1.xmv: picture 0x0\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("sound title failed"), std::string::npos) << log;
  EXPECT_NE(log.find("guest: title returned"), std::string::npos) << log;

  std::string bytes = read_text(out);
  ASSERT_EQ(bytes.size() % (4 * kChannels), 0u);
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), bytes.size());
  const size_t frames = samples.size() / kChannels, ms = kRate / 1000;
  size_t first = 0;
  while (first < frames && std::fabs(samples[kChannels * first]) < 1e-4f) first++;
  ASSERT_LT(first, frames) << "the front left channel is silent";
  // 100 ms from 300 ms into the played second: whole periods of every tone.
  const size_t start = first + 300 * ms, window = 100 * ms;
  ASSERT_LE(start + window, frames);
  const double level = 12000.0 / 32768 / 2;  // the soundtrack's amplitude, halved by the bin stage
  for (int c = 0; c < kChannels; c++) {
    SCOPED_TRACE("output channel " + std::to_string(c));
    EXPECT_NEAR(tone_db(tone_amplitude(samples, kChannels, c, start, window, by_output[c]), level), 0.0, 1.0);
    // A misrouted tone shows near 0 dB; the 4-bit codec's noise stays near -60 dB.
    for (double hz : {440.0, 550.0, 660.0, 770.0, 880.0, 990.0, kGameTone}) {
      if (hz == by_output[c]) continue;
      EXPECT_LT(tone_db(tone_amplitude(samples, kChannels, c, start, window, hz), level), -40.0) << hz;
    }
  }
}

}  // namespace
