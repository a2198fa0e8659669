// The patches title in a build with program 1: the extras menu's start of the older game launches
// d:\ts1.xbe, the process starts again on program 1, and program 1 prints what the title left in
// the launch data.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"
#include "support/text_count.h"

namespace {

TEST(PatchesLaunchTitle, TheExtrasMenuStartsProgramOne) {
  ProgramSandbox box;
  std::string game =
      box.game_folder(read_text(KVR_PATCHES_TITLE_XBE), {{"TS1.XBE", read_text(KVR_RELAUNCH_TS1_XBE)}});
  ProgramRun run = box.run({"--boot", "--game-dir", game});
  EXPECT_EQ(run.exit_code, 0);
  std::string log = box.log_when("guest: title returned");  // the relaunched process's end
  size_t starts = log.find("launch: Velmora's Box starts TESSARIN (d:\\ts1.xbe)\n");
  ASSERT_NE(starts, std::string::npos) << log;
  size_t relaunch = log.find("launch: kavo starts ts1 (d:\\ts1.xbe); restarting on it", starts);
  ASSERT_NE(relaunch, std::string::npos) << log;
  size_t program = log.find("program: ts1 (ts1.xbe)", relaunch);
  ASSERT_NE(program, std::string::npos) << log;
  EXPECT_NE(log.find("[GUEST] TESSARIN from the extras menu\n", program), std::string::npos) << log;
  EXPECT_EQ(log.find("[GUEST] launch: choice"), std::string::npos) << "the title never came back from the launch";
  EXPECT_EQ(log.find("is not in this build"), std::string::npos) << log;
}

}  // namespace
