// The Direct3D title's frames through the real program with frame generation on, in a window on a
// private X server: the stand-in shader pack in the data folder's lossless_scaling folder, four
// frames on screen per game frame, and the GPU's validation layer watching both devices' work.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/standin_pack.h"
#include "support/test_support.h"
#include "support/text_count.h"
#include "support/xvfb.h"

namespace {

// The frames presented for each game frame the probe reported, in order.
std::vector<unsigned> presented_counts(const std::string &log) {
  std::vector<unsigned> counts;
  const std::string key = "d3d title: game frame ";
  for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
    unsigned long long number = 0;
    unsigned presented = 0;
    if (sscanf(log.c_str() + at + key.size(), "%llu on screen, %u frames presented", &number, &presented) == 2)
      counts.push_back(presented);
  }
  return counts;
}

TEST(LsfgTitle, EveryGameFrameAfterTheFirstFollowsThreeGeneratedFrames) {
  ProgramSandbox box;
  std::string game = box.game_folder(read_text(KVR_D3D_FRAMES_TITLE_XBE), {{"media.bin", "x"}});
  write_text(box.exe_folder() + "/portable.txt", "");
  write_text(box.exe_folder() + "/kavorecomp.ini", "window=0,0,320,240\n");  // a small window keeps lavapipe quick
  make_dirs(box.exe_folder() + "/lossless_scaling");
  dxbc::Bytes dll = standin::dll();
  write_text(box.exe_folder() + "/lossless_scaling/Lossless.dll", std::string(dll.begin(), dll.end()));
  Xvfb server(1024, 768);
  ASSERT_TRUE(server.ok());
  ProgramRun run = box.run({"--boot", "--game-dir", game, "--lsfg_multiplier", "4"},
                           {{"DISPLAY", server.display()}, {"SDL_VIDEODRIVER", "x11"}}, 120);
  std::string log = read_text(box.exe_folder() + "/kavorecomp.log");
  ASSERT_EQ(run.exit_code, 0) << log;
  EXPECT_EQ(text_count(log, "lsfg: Lossless Scaling's shaders ready in "), 1) << log;
  EXPECT_EQ(text_count(log, "lsfg: generating 3 frames per game frame at "), 1) << log;
  EXPECT_EQ(text_count(log, "lsfg: on "), 1) << log;  // the device made for frame generation, validated
  EXPECT_EQ(text_count(log, "gfx: Lossless Scaling frame generation on\n"), 1) << log;

  // The first game frame fed has nothing to interpolate from; every later one is the last of four.
  std::vector<unsigned> counts = presented_counts(log);
  ASSERT_GE(counts.size(), 3u) << log;
  EXPECT_EQ(counts[0], 1u) << log;
  for (size_t i = 1; i < counts.size(); i++) EXPECT_EQ(counts[i], 4u) << "game frame " << i << "\n" << log;
  EXPECT_EQ(log.find("gpu: validation"), std::string::npos) << log;
}

}  // namespace
