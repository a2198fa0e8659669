// Program 1's Direct3D title through the real program, booted as the game folder's ts1.xbe on a
// clock only the layer's sleeps move: the frame loop at program 1's addresses, then the game's
// frame limiter, which waits for the game's own vblank counter and gives up once when it stands still.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"
#include "support/text_count.h"

namespace {

TEST(D3dTs1Title, TheFrameLoopAndTheFrameLimiterRunAtProgramOnesAddresses) {
  ProgramSandbox box;
  std::string game = box.game_folder(read_text(KVR_D3D_TITLE_XBE), {{"ts1.xbe", read_text(KVR_D3D_TS1_TITLE_XBE)},
                                                                    {"intro.wmv", "not a movie"}});
  ProgramRun run = box.run({"--boot", "--game-dir", game, "--ts1"}, {{"RECOMP_FMV_HOST", "1"}});
  std::string log = read_text(box.exe_folder() + "/kavorecomp.log");
  ASSERT_EQ(run.exit_code, 0) << log;
  EXPECT_NE(log.find("program: ts1 (ts1.xbe)"), std::string::npos) << log;
  EXPECT_EQ(text_count(log, "d3d: CreateDevice, back buffer 640x480, presentation interval 2\n"), 1) << log;
  for (const char *line : {"d3d: vblank 1\n", "d3d: vblank 2\n", "d3d: vblank 3\n", "d3d: Swap, frame 1\n",
                           "d3d: Swap, frame 3\n"})
    EXPECT_EQ(text_count(log, line), 1) << line << log;
  EXPECT_EQ(text_count(log, "d3d: 29.97 fps (2.00 vblanks per frame), frame 151; "), 1) << log;
  // Three waits and two limiter steps advance the counter; the still callback runs 62 steps a call.
  EXPECT_EQ(text_count(log, "[GUEST] d3d ts1 title: frame limiter kept the counter; vblank callbacks 129\n"), 1)
      << log;
  EXPECT_EQ(text_count(log, "ts1: the vblank count stands still (no vblank callback?); frame limiter going on "
                            "after a second\n"),
            1)
      << log;
  EXPECT_EQ(log.find("has no recompiled function"), std::string::npos) << log;
  EXPECT_EQ(log.find("is not built in yet"), std::string::npos) << log;
}

}  // namespace
