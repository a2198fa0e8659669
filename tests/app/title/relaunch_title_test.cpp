// A quick reboot from one built-in program into the other, carrying a launch data page.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace {

int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(RelaunchTitle, ProgramZeroStartsProgramOneWithItsLaunchData) {
  ProgramSandbox box;
  std::string game = box.game_folder(read_text(KVR_RELAUNCH_KAVO_XBE), {{"TS1.XBE", read_text(KVR_RELAUNCH_TS1_XBE)}});
  ProgramRun run = box.run({"--boot", "--game-dir", game, "--msaa", "4"});
  EXPECT_EQ(run.exit_code, 0);
  std::string log = box.log_when("guest: title returned");  // the relaunched process's end
  EXPECT_NE(log.find("launch: kavo starts ts1 (d:\\ts1.xbe); restarting on it"), std::string::npos) << log;
  EXPECT_NE(log.find("launch: launch data from the program before (type 2, from 4a4b0031)"), std::string::npos) << log;
  EXPECT_NE(log.find("program: ts1 (ts1.xbe)"), std::string::npos) << log;
  EXPECT_NE(log.find("[GUEST] launch data carried across"), std::string::npos) << log;
  EXPECT_NE(log.find("settings: msaa=4 from the command line (this run only)"), std::string::npos) << log;
  EXPECT_EQ(count_of(log, "Kavo Recomp 0.1.16 (built "), 2) << "one log, appended by the relaunched process";
  EXPECT_FALSE(path_exists(box.exe_folder() + "/launch_data.bin")) << "loaded and deleted";
}

}  // namespace
