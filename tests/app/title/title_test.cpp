// The test title booted end to end by a build of the program that carries its translation.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace {

TEST(TestTitle, BootsPrintsThroughTheKernelAndReturns) {
  ProgramSandbox box;
  std::string game = box.game_folder(read_text(KVR_TEST_TITLE_XBE), {{"media.bin", "x"}});
  ProgramRun run = box.run({"--boot", "--game-dir", game});
  std::string log = read_text(box.exe_folder() + "/kavorecomp.log");
  EXPECT_EQ(run.exit_code, 0) << log;
  EXPECT_NE(log.find("program: kavo (default.xbe)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("guest: entering title at 0x00011000\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[GUEST] hello from the test title"), std::string::npos) << log;
  EXPECT_NE(log.find("guest: title returned\n"), std::string::npos) << log;
  EXPECT_TRUE(path_exists(box.exe_folder() + "/saves/E"));
}

TEST(TestTitle, AnotherExecutableIsRefused) {
  ProgramSandbox box;
  std::string image = read_text(KVR_TEST_TITLE_XBE);
  image[image.size() - 1] ^= 0x55;  // a different byte in the last section's data
  std::string game = box.game_folder(image, {{"media.bin", "x"}});
  ProgramRun run = box.run({"--boot", "--game-dir", game});
  std::string log = read_text(box.exe_folder() + "/kavorecomp.log");
  EXPECT_EQ(run.exit_code, 1) << log;
  EXPECT_NE(log.find("This build was recompiled from a different default.xbe than the one in your game files."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("guest:"), std::string::npos) << log;
}

}  // namespace
