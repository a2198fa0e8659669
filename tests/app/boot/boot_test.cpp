// Guest boot with a stand-in translation: the digest check, the set-up order, the game thread.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <sys/prctl.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/boot.h"
#include "app/settings.h"
#include "guest/dispatch.h"
#include "guest/guest_state.h"
#include "guest/program_table.h"
#include "guest/xbe.h"
#include "kernel/threads/cpu_lock.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "xbe_writer.h"

namespace {

// What the stand-in title saw when it ran.
struct TitleRun {
  std::atomic<int> runs{0};
  uint32_t esp = 0, fs_base = 0;
  std::string thread;
  bool in_guest = false;
};
TitleRun title;

void title_entry(void) {
  char name[32] = "";
  prctl(PR_GET_NAME, name);
  title.thread = name;
  title.esp = guest_state().esp;
  title.fs_base = guest_state().fs_base;
  title.in_guest = guest_kernel_words().in_guest != 0;
  title.runs++;
}

class Boot : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(dir / "portable.txt", "");
    settings_test_reset((dir.path() + "/").c_str(), nullptr);
    game = dir / "game";
    make_dirs(game);
    std::string error;
    ASSERT_TRUE(xbe_write_file(xbe_writer_sample_game(), game + "/DEFAULT.XBE", &error)) << error;
    write_text(game + "/media.bin", "x");
    std::string bytes = read_text(game + "/DEFAULT.XBE");
    char reason[256];
    ASSERT_TRUE(parse_xbe((const uint8_t *)bytes.data(), bytes.size(), &info, reason, sizeof reason)) << reason;
    sha256_hex(info.image_sha256, digest);
    program_set_expected_digest(0, digest);
    row = {info.entry, title_entry};
    ASSERT_TRUE(dispatch_bind<0>(&row, 1));
    title.runs = 0;
    log.clear();
  }
  void TearDown() override {
    dispatch_unbind<0>();
    program_set_expected_digest(0, nullptr);
    unsetenv("RECOMP_GUEST_LOCK");
    unsetenv("RECOMP_HEAP_RECLAIM");
  }
  LogCapture log;
  TempDir dir;
  std::string game;
  XbeInfo info;
  char digest[65];
  DispatchRow row;
};

TEST_F(Boot, TheTitleRunsOnTheGameThreadWithTheBootRegisters) {
  EXPECT_EQ(boot_program(game.c_str(), &info, true, 0, nullptr), 0);
  EXPECT_EQ(title.runs, 1);
  EXPECT_EQ(title.thread, "game");
  EXPECT_EQ(title.esp, 0x780000u + 0x7FFFF0u);
  EXPECT_EQ(title.fs_base, 0x4000u);
  EXPECT_TRUE(title.in_guest);
  EXPECT_TRUE(log.has("program: kavo (default.xbe)"));
  EXPECT_TRUE(log.count_prefix("guest: address space mapped, host offset 0x"));
  EXPECT_TRUE(log.has("guest: save file 1 (" + dir.path() + "/saves/E)"));
  char entering[64];
  snprintf(entering, sizeof entering, "guest: entering title at 0x%08x", info.entry);
  EXPECT_TRUE(log.has(entering));
  EXPECT_TRUE(log.has("guest: title returned"));
  EXPECT_TRUE(path_exists(dir / "saves/E"));
  EXPECT_TRUE(path_exists(dir / "opened_files.txt"));
  EXPECT_STREQ(getenv("RECOMP_GUEST_LOCK"), "1");
  EXPECT_STREQ(getenv("RECOMP_HEAP_RECLAIM"), "1");
}

TEST_F(Boot, WithoutTheStartFlagTheGuestIsSetUpButNotStarted) {
  EXPECT_EQ(boot_program(game.c_str(), &info, false, 0, nullptr), 0);
  EXPECT_EQ(title.runs, 0);
  EXPECT_TRUE(log.has("game code is linked and the Xbox address space is set up; run without --no-boot to start the title"));
}

TEST_F(Boot, ADifferentExecutableIsRefusedBeforeAnythingIsSetUp) {
  program_set_expected_digest(0, "0000000000000000000000000000000000000000000000000000000000000000");
  EXPECT_EQ(boot_program(game.c_str(), &info, true, 0, nullptr), 1);
  EXPECT_EQ(title.runs, 0);
  EXPECT_TRUE(log.has("This build was recompiled from a different default.xbe than the one in your game files. "
                     "Rebuild from your own copy."));
  EXPECT_FALSE(log.count_prefix("guest:"));
  EXPECT_FALSE(log.count_prefix("program:"));
}

TEST_F(Boot, TheLockSwitchSetBeforeStartIsKept) {
  setenv("RECOMP_GUEST_LOCK", "0", 1);
  EXPECT_EQ(boot_program(game.c_str(), &info, true, 0, nullptr), 0);
  EXPECT_STREQ(getenv("RECOMP_GUEST_LOCK"), "0");
  EXPECT_EQ(xbox_GuestLockEnabled(), 0);
  EXPECT_EQ(title.runs, 1);
}

TEST_F(Boot, AnEntryWithoutTranslationEndsTheRunAtOnce) {
  dispatch_unbind<0>();
  EXPECT_EQ(boot_program(game.c_str(), &info, true, 0, nullptr), 0);
  char line[80];
  snprintf(line, sizeof line, "guest: entry point 0x%08x has no recompiled function", info.entry);
  EXPECT_TRUE(log.has(line));
}

TEST_F(Boot, AProgramNotBuiltInAndAMissingExecutable) {
  program_set_expected_digest(1, nullptr);
  EXPECT_EQ(boot_program(game.c_str(), &info, true, 1, nullptr), 1);
  EXPECT_TRUE(log.has("this build has no recompiled ts1 (ts1.xbe); run tools/recomp --program ts1"));
  program_set_expected_digest(1, digest);
  EXPECT_EQ(boot_program(game.c_str(), &info, true, 1, nullptr), 1);
  EXPECT_TRUE(log.count_prefix(("cannot read " + game + "/ts1.xbe: ").c_str()));
  program_set_expected_digest(1, nullptr);
}

}  // namespace
