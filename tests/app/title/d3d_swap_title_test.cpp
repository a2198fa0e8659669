// The Direct3D title's frame loop through the real program, on a clock only the layer's sleeps
// move: three guest vblank waits, each with one call of the game's vblank callback, then paced
// Swaps at the kept interval of two vblanks, which advance no count, and their statistics.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"
#include "support/text_count.h"

namespace {

TEST(D3dSwapTitle, VblankWaitsCallTheCallbackAndSwapsArePacedAtTwoVblanks) {
  ProgramSandbox box;
  std::string game = box.game_folder(read_text(KVR_D3D_TITLE_XBE), {{"intro.wmv", "not a movie"}});
  ProgramRun run = box.run({"--boot", "--game-dir", game}, {{"RECOMP_FMV_HOST", "1"}});
  std::string log = read_text(box.exe_folder() + "/kavorecomp.log");
  ASSERT_EQ(run.exit_code, 0) << log;
  EXPECT_EQ(text_count(log, "d3d: CreateDevice, back buffer 640x480, presentation interval 2\n"), 1) << log;
  for (const char *line : {"d3d: vblank 1\n", "d3d: vblank 2\n", "d3d: vblank 3\n", "d3d: Swap, frame 1\n",
                           "d3d: Swap, frame 2\n", "d3d: Swap, frame 3\n"})
    EXPECT_EQ(text_count(log, line), 1) << line << log;
  EXPECT_EQ(text_count(log, "d3d: vblank "), 3) << log;
  EXPECT_EQ(text_count(log, "d3d: Swap, frame "), 3) << log;
  // 301 Swaps, 2 vblanks each on the 59.94 Hz grid: a report at frames 151 and 301.
  EXPECT_EQ(text_count(log, "d3d: 29.97 fps (2.00 vblanks per frame), frame 151; "), 1) << log;
  EXPECT_EQ(text_count(log, "d3d: 29.97 fps (2.00 vblanks per frame), frame 301; "), 1) << log;
  EXPECT_EQ(text_count(log, "[GUEST] d3d title: vblank callbacks 3\n"), 1) << log;
  EXPECT_EQ(log.find("has no recompiled function"), std::string::npos) << log;
  EXPECT_EQ(log.find("is not built in yet"), std::string::npos) << log;
}

}  // namespace
