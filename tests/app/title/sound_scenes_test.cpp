// The sound title's 3D scenes through the real program and SDL's disk driver, with HRTF off (the
// title's memory holds no HRTF tables): a source moved from the right to the left to ahead, heard
// on speakers and on headphones, and a burst with and without an I3DL2 listener, whose reverb
// tail outlasts the dry burst and dies away.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sound_analysis.h"
#include "support/test_support.h"

namespace {

struct SceneRun {
  std::string log;
  std::vector<float> frames;
};

// Boots the title with scene.txt holding the scene's byte on the disc.
SceneRun run_scene(const char *scene, const std::string &output) {
  ProgramSandbox box;
  std::string game = box.game_folder(read_text(KVR_SOUND_TITLE_XBE), {{"scene.txt", scene}});
  const std::string out = box.exe_folder() + "/mix.raw";
  ProgramRun run = box.run({"--boot", "--game-dir", game, "--audio-hrtf", "0", "--output", output},
                           {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", out}});
  SceneRun r{read_text(box.exe_folder() + "/kavorecomp.log"), {}};
  EXPECT_EQ(run.exit_code, 0) << r.log;
  EXPECT_EQ(r.log.find("sound title failed"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("guest: title returned"), std::string::npos) << r.log;
  r.frames = mix_frames(read_text(out));
  return r;
}

// The side of each 20 ms window of the tone from the first sound on: 'R' or 'L' when that side is
// louder by more than `apart` dB, 'E' when both are within 0.5 dB, '?' otherwise (a window that
// straddles a move, or silence). Runs of fewer than three windows are dropped and the rest
// collapsed, so "RLE" reads: right, then left, then equal.
std::string sides(const std::vector<float> &frames, double apart) {
  size_t first_l, end_l, first_r, end_r;
  bool l = sounding(frames, 0, &first_l, &end_l), r = sounding(frames, 1, &first_r, &end_r);
  if (!l && !r) return "silent";
  const size_t first = l && r ? std::min(first_l, first_r) : (l ? first_l : first_r);
  const size_t end = l && r ? std::max(end_l, end_r) : (l ? end_l : end_r);
  const size_t n = 20 * kMixMs;
  std::string windows;
  for (size_t at = first; at + n <= end; at += n) {
    const double left = tone_amplitude(frames, 0, at, n, 1000), right = tone_amplitude(frames, 1, at, n, 1000);
    const double louder = std::max(left, right);
    char c = '?';
    if (louder > 1e-3) {
      const double d = db(std::max(right, 1e-12), std::max(left, 1e-12));
      if (std::fabs(d) < 0.5) c = 'E';
      else if (d > apart) c = 'R';
      else if (d < -apart) c = 'L';
    }
    windows += c;
  }
  std::string out;
  for (size_t i = 0; i < windows.size();) {
    size_t j = i;
    while (j < windows.size() && windows[j] == windows[i]) j++;
    if (windows[i] != '?' && j - i >= 3 && (out.empty() || out.back() != windows[i])) out += windows[i];
    i = j;
  }
  return out + " (" + windows + ")";
}

void expect_moves_logged(const std::string &log) {
  size_t right = log.find("[GUEST] source at 1 0 0\n"), left = log.find("[GUEST] source at -1 0 0\n"),
         ahead = log.find("[GUEST] source at 0 0 1\n");
  ASSERT_NE(right, std::string::npos) << log;
  ASSERT_NE(left, std::string::npos) << log;
  ASSERT_NE(ahead, std::string::npos) << log;
  EXPECT_LT(right, left);
  EXPECT_LT(left, ahead);
}

// Speakers: right only (the left more than 60 dB down), then left only, then the constant-power
// pan's equal halves. Headphones: the stereo-3D path's head shadow makes the source's side louder
// (by more than 1 dB here), and ahead both ears hear it alike.
TEST(SoundScenes, AMovingSourceIsHeardRightThenLeftThenAhead) {
  const struct {
    const char *output;
    double apart;
  } outputs[] = {{"stereo", 60.0}, {"headphones", 1.0}};
  for (const auto &o : outputs) {
    SceneRun run = run_scene("1", o.output);
    expect_moves_logged(run.log);
    ASSERT_FALSE(run.frames.empty()) << o.output;
    std::string order = sides(run.frames, o.apart);
    EXPECT_EQ(order.substr(0, 4), "RLE ") << o.output << ": " << order;
  }
}

// The frames from the first to the last that reach -60 dBFS on either side.
bool audible(const std::vector<float> &frames, size_t *first, size_t *end) {
  size_t f[2], e[2];
  bool l = sounding(frames, 0, &f[0], &e[0], 1e-3f), r = sounding(frames, 1, &f[1], &e[1], 1e-3f);
  if (!l && !r) return false;
  *first = l && r ? std::min(f[0], f[1]) : (l ? f[0] : f[1]);
  *end = l && r ? std::max(e[0], e[1]) : (l ? e[0] : e[1]);
  return true;
}

double energy(const std::vector<float> &frames, size_t start, size_t n) {
  double sum = 0;
  for (size_t i = 2 * start; i < 2 * (start + n); i++) sum += (double)frames[i] * frames[i];
  return sum;
}

TEST(SoundScenes, AnI3dl2ListenerGivesTheBurstADecayingTail) {
  SceneRun dry = run_scene("3", "stereo"), wet = run_scene("2", "stereo");
  EXPECT_NE(dry.log.find("[GUEST] burst of 200 ms\n"), std::string::npos) << dry.log;
  EXPECT_NE(wet.log.find("[GUEST] burst of 200 ms\n"), std::string::npos) << wet.log;
  size_t dry_first, dry_end, wet_first, wet_end;
  ASSERT_TRUE(audible(dry.frames, &dry_first, &dry_end)) << "the dry burst is not heard";
  ASSERT_TRUE(audible(wet.frames, &wet_first, &wet_end)) << "the wet burst is not heard";
  const size_t dry_length = dry_end - dry_first, wet_length = wet_end - wet_first;
  EXPECT_GT(dry_length, 100 * kMixMs);
  EXPECT_LT(dry_length, 400 * kMixMs);
  // Dry: nothing at all after the burst, beyond one mixed block.
  const size_t block = 256;
  double after = 0;
  for (size_t i = 2 * (dry_end + block); i < dry.frames.size(); i++) after = std::max(after, (double)std::fabs(dry.frames[i]));
  EXPECT_EQ(after, 0.0) << "the dry run sounds after its burst";
  // Wet: the tail keeps the output above -60 dBFS at least 200 ms longer, and it dies away.
  EXPECT_GE(wet_length, dry_length + 200 * kMixMs) << wet_length / kMixMs << " ms against " << dry_length / kMixMs;
  const size_t window = 100 * kMixMs, tail = wet_first + dry_length + block;
  ASSERT_GE(wet_end, tail + 2 * window);
  const size_t last = wet_end - window;
  const double first_energy = energy(wet.frames, tail, window), last_energy = energy(wet.frames, last, window);
  EXPECT_LT(last_energy, first_energy) << "the tail does not fall";
  EXPECT_GT(last_energy, 0.0);
}

}  // namespace
