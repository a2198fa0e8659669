// The Direct3D title through the real program: device creation at the game's address reads the
// presentation block, starts the (windowless) graphics, runs the guest library's routine and notes
// its back buffers; the video entries answer the kernel's display-mode sets and movie opens.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/test_support.h"
#include "support/text_count.h"

namespace {

TEST(D3dTitle, CreateDeviceAndTheVideoEntriesRunAsTheGameCallsThem) {
  ProgramSandbox box;
  std::string game = box.game_folder(read_text(KVR_D3D_TITLE_XBE), {{"intro.wmv", "not a movie"}});
  ProgramRun run = box.run({"--boot", "--game-dir", game}, {{"RECOMP_FMV_HOST", "1"}});
  std::string log = read_text(box.exe_folder() + "/kavorecomp.log");
  ASSERT_EQ(run.exit_code, 0) << log;
  EXPECT_EQ(text_count(log, "d3d: CreateDevice, back buffer 640x480, presentation interval 2\n"), 1) << log;
  EXPECT_EQ(text_count(log, "d3d: back buffer format 0x1e, multisample 0x11, flags 0x40\n"), 1) << log;
  const char *datas[3] = {"data 0x03c00000\n", "data 0x03d2c000\n", "data 0x03e58000\n"};
  for (int i = 0; i < 3; i++) {
    std::string line = "d3d: back buffer " + std::to_string(i) + ": surface 0x";
    size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.compare(log.find(' ', at + line.size()) + 1, strlen(datas[i]), datas[i]), 0) << log.substr(at, 80);
  }
  EXPECT_EQ(text_count(log, "d3d: back buffer "), 4) << log;  // the format line and three surfaces
  EXPECT_EQ(text_count(log, "[GUEST] d3d title: CreateDevice returned 0 with the stack and registers kept"), 1)
      << log;
  EXPECT_EQ(text_count(log, "video: framebuffer window requested (not implemented yet)\n"), 1) << log;
  EXPECT_EQ(text_count(log, "video: title asked to play "), 1) << log;
  EXPECT_NE(log.find("intro.wmv (FMV not implemented yet)\n"), std::string::npos) << log;
  EXPECT_EQ(text_count(log, "d3d title: presentation interval 2, 3 back buffers, back buffer 640x480\n"), 1) << log;
  EXPECT_EQ(log.find("waited"), std::string::npos) << log;
  EXPECT_EQ(log.find("is not built in yet"), std::string::npos) << log;
}

}  // namespace
