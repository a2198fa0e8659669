// The mini title through the real program: every kernel call through the gate.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace {

TEST(MiniTitle, StartsItsThreadWaitsReadsTheDiscPrintsSavesAndReturnsToTheFirmware) {
  ProgramSandbox box;
  std::string game = box.game_folder(read_text(KVR_MINI_TITLE_XBE), {{"Media.BIN", "file from the disc"}});
  ProgramRun run = box.run({"--boot", "--game-dir", game});
  std::string log = read_text(box.exe_folder() + "/kavorecomp.log");
  // A bad exit code does not stop the test, so the checks below still show which stages the title
  // reached.
  EXPECT_EQ(run.exit_code, 0) << log;
  EXPECT_NE(log.find("[GUEST] the main thread runs\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[GUEST] file from the disc"), std::string::npos) << log;
  // The save is read back as a host file and compared whole, so a missing or extra byte fails.
  EXPECT_EQ(read_text(box.exe_folder() + "/saves/E/save.dat"), "saved game") << log;
  EXPECT_EQ(log.find("guest: title returned"), std::string::npos) << "the firmware ends the process";
}

}  // namespace
