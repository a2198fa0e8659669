// The patches title through the real program, in a build without program 1: the extras routine,
// the boot-logo skip with START held by the title's driver, the render-callback pool guard, and the
// launch of the older game, which goes back to the menu.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/text_count.h"

namespace {

std::string run_title(const std::vector<std::string> &options) {
  ProgramSandbox box;
  std::string game = box.game_folder(read_text(KVR_PATCHES_TITLE_XBE));
  std::vector<std::string> args = {"--boot", "--game-dir", game};
  args.insert(args.end(), options.begin(), options.end());
  ProgramRun run = box.run(args);
  std::string log = read_text(box.exe_folder() + "/kavorecomp.log");
  EXPECT_EQ(run.exit_code, 0) << log;
  EXPECT_EQ(text_count(log, "guest: title returned"), 1) << log;
  return log;
}

// The lines expected in the log, each after the one before.
void expect_in_order(const std::string &log, const std::vector<std::string> &lines) {
  size_t at = 0;
  for (const std::string &line : lines) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << log;
    at = found + line.size();
  }
}

TEST(PatchesTitle, TheHooksActOnTheGameDataAtItsAddresses) {
  std::string log = run_title({"--unlock-box", "1", "--skip-logos", "1"});
  expect_in_order(
      log,
      {
          "[GUEST] extras: eax 1",
          // START is held from before the first card: a press at card 0, then the latch carries
          // the skip through cards 1 and 2; at card 3 it clears, and the START still held is no
          // new press.
          "intro: logos skipped from card 0",
          "[GUEST] logo card 0: word 4c000001",
          "[GUEST] logo card 1: word 4c000001",
          "[GUEST] logo card 2: word 4c000002",
          "[GUEST] logo card 3: word 00000000",
          "[GUEST] logo card 0: word 00000000",
          "[POOL] render callback dropped: 4 of 4 nodes used, func 0x",
      });
  EXPECT_EQ(text_count(log, "intro: logos skipped"), 1) << log;
  expect_in_order(log, {
                           "[GUEST] pool add: esp change 00000000, head 0, used 4",
                           "[POOL] render callback pool at 0x",
                           "[GUEST] pool run: calls 1, helpers 3, esp change 00000000",
                           "[GUEST] pool stdcall: calls 2, helpers 4, esp change 00000000",
                           "[GUEST] pool alloc: the block lies before the pool by 16",
                           "launch: TESSARIN (d:\\ts1.xbe) is not in this build; back to the main menu",
                           "[GUEST] launch: choice 9",
                           "launch: TESSARIN (d:\\ts1.xbe) is not in this build; back to the main menu",
                           "[GUEST] launch: choice 9",
                       });
  EXPECT_EQ(text_count(log, "is not a live node of the pool 0x"), 1) << log;
  EXPECT_NE(log.find("arg 0x00000002 next 0x00000000) is not a live node of the pool 0x"), std::string::npos) << log;
  EXPECT_EQ(text_count(log, ") came back with esi 0x"), 1) << log;
  EXPECT_NE(log.find("(arg 0x00000001) came back with esi 0x"), std::string::npos) << log;
  EXPECT_NE(log.find(" and esp +4\n"), std::string::npos) << log;
  EXPECT_EQ(text_count(log, "[POOL] RtlAllocateHeap gave 0x"), 1) << log;
  EXPECT_NE(log.find(" (64 bytes) inside the render callback pool 0x"), std::string::npos) << log;
  EXPECT_EQ(log.find("[ICALL]"), std::string::npos) << "the run's helpers and callbacks are translated routines";
  EXPECT_EQ(log.find("has no translation of the routine it wraps"), std::string::npos) << log;
  EXPECT_EQ(log.find("is not built in yet"), std::string::npos) << log;
}

TEST(PatchesTitle, WithoutTheSettingsTheGameKeepsItsOwnAnswersAndLogos) {
  std::string log = run_title({"--unlock-box", "0", "--skip-logos", "0"});
  expect_in_order(log, {"[GUEST] extras: eax 0", "[GUEST] logo card 0: word 00000000",
                        "[GUEST] logo card 1: word 00000000", "[GUEST] logo card 2: word 00000000"});
  EXPECT_EQ(log.find("intro: logos skipped"), std::string::npos) << log;
}

}  // namespace
