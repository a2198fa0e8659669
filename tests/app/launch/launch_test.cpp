// Launch data, the relaunch's arguments and the opened-files list.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <string>
#include <vector>

#include "app/launch.h"
#include "app/settings.h"
#include "guest/guest_memory.h"
#include "guest/program_table.h"
#include "kernel/kernel_hooks.h"
#include "layout_fixture.h"
#include "support/test_support.h"

namespace {

std::vector<std::string> log_lines;
void capture_log(void *, int, SDL_LogPriority, const char *message) { log_lines.push_back(message); }

TEST(Relaunch, ArgumentsDropTheBootOptionsAndNameTheNewProgram) {
  const char *argv[] = {"a.exe", "--boot", "--game-dir", "C:\\Games\\x y", "--log", "my.log", "--scale", "4"};
  std::vector<std::string> expected = {"a.exe", "--game-dir", "C:\\Games\\x y", "--log", "my.log", "--scale", "4",
                                       "--boot", "--program", "ts1", "--launch-data", "F"};
  EXPECT_EQ(launch_relaunch_arguments(8, argv, 1, "F"), expected);

  const char *dropped[] = {"k", "--program", "kavo", "--launch-data", "old.bin", "--import-iso", "x.iso", "--no-boot",
                           "--setup", "--check", "--ts1", "--msaa", "2"};
  std::vector<std::string> kept = {"k", "--msaa", "2", "--boot", "--program", "kavo", "--launch-data", "new.bin"};
  EXPECT_EQ(launch_relaunch_arguments(13, dropped, 0, "new.bin"), kept);

  std::vector<const char *> many = {"k"};
  for (int i = 0; i < 80; i++) many.push_back("--fxaa");
  std::vector<std::string> capped = launch_relaunch_arguments((int)many.size(), many.data(), 1, "F");
  EXPECT_EQ(capped.size(), 50u + 5u);  // 50 carried, the program path included, then the five of the relaunch
}

TEST(Relaunch, ProgramForPathNeedsABuiltInProgram) {
  program_set_expected_digest(1, nullptr);
  int index = -1;
  EXPECT_FALSE(launch_program_for_path("d:\\ts1.xbe", &index));  // not built in
  program_set_expected_digest(1, "00");
  for (const char *path : {"d:\\ts1.xbe", "D:\\TS1.XBE", "ts1.xbe", "\\Device\\CdRom0;ts1.xbe", "a/b:ts1.xbe"}) {
    index = -1;
    EXPECT_TRUE(launch_program_for_path(path, &index)) << path;
    EXPECT_EQ(index, 1) << path;
  }
  EXPECT_FALSE(launch_program_for_path("d:\\ts1.xbe\\", &index));
  EXPECT_FALSE(launch_program_for_path("d:\\default.xbe", &index));  // program 0 is not built in here
  program_set_expected_digest(1, nullptr);
}

class LaunchPage : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(dir / "portable.txt", "");
    settings_test_reset((dir.path() + "/").c_str(), nullptr);
    image = build_xbe(small_xbe());
    space = std::make_unique<LaidOut>(image);
    ASSERT_TRUE(space->ok());
    log_lines.clear();
    SDL_LogSetOutputFunction(capture_log, nullptr);
  }
  void TearDown() override { program_set_expected_digest(1, nullptr); }
  uint32_t install_page(const char *path) {
    uint32_t page = 0x30000;
    memset(guest_host_ptr(page), 0, LAUNCH_PAGE_SIZE);
    guest_write32(page, 7);
    guest_write32(page + 4, 0x4A4B0031);
    strcpy((char *)guest_host_ptr(page + 8), path);
    guest_write32(xbox_MemoryLayout()->kernel_data + 48, page);
    return page;
  }
  std::string file() {
    char f[2048];
    launch_data_path(f, sizeof f);
    return f;
  }
  TempDir dir;
  std::vector<uint8_t> image;
  std::unique_ptr<LaidOut> space;
};

TEST_F(LaunchPage, OnlyAQuickRebootIntoABuiltInProgramWritesThePage) {
  launch_on_return_to_firmware(2);  // no page: nothing
  EXPECT_TRUE(log_lines.empty());
  install_page("d:\\ts1.xbe");
  launch_on_return_to_firmware(1);  // another routine: nothing
  EXPECT_TRUE(log_lines.empty());
  launch_on_return_to_firmware(2);
  ASSERT_EQ(log_lines.size(), 1u);
  EXPECT_EQ(log_lines[0], "launch: kavo asks for d:\\ts1.xbe, which this build cannot run; exiting");
  install_page("");
  launch_on_return_to_firmware(2);
  EXPECT_EQ(log_lines.back(), "launch: kavo returns to the dashboard; exiting");
  // A long path is cut to 63 characters before the executable's name is taken from it.
  program_set_expected_digest(1, "00");
  std::string long_path = "d:\\" + std::string(53, 'x') + "\\ts1.xbe";  // 64 characters
  install_page(long_path.c_str());
  launch_on_return_to_firmware(2);
  EXPECT_NE(log_lines.back().find("which this build cannot run"), std::string::npos) << log_lines.back();
  EXPECT_FALSE(path_exists(file()));
}

TEST_F(LaunchPage, APageIsLoadedOnlyFromAFileOfExactlyOnePage) {
  for (size_t size : {4095u, 4097u}) {
    write_text(file(), std::string(size, 'p'));
    EXPECT_FALSE(launch_data_load(file().c_str()));
    EXPECT_TRUE(path_exists(file())) << size;
    EXPECT_EQ(launch_data_page_va(), 0u);
  }
  std::string page(4096, '\0');
  page[0] = 3;
  page[4] = 0x31, page[5] = 0x00, page[6] = 0x4B, page[7] = 0x4A;
  page[100] = 'z';
  write_text(file(), page);
  ASSERT_TRUE(launch_data_load(file().c_str()));
  EXPECT_FALSE(path_exists(file()));
  uint32_t va = launch_data_page_va();
  ASSERT_NE(va, 0u);
  EXPECT_EQ(va % 4096, 0u);
  EXPECT_EQ(guest_read8(va + 100), 'z');
  EXPECT_EQ(log_lines.back(), "launch: launch data from the program before (type 3, from 4a4b0031)");
}

TEST(OpenedFiles, EachPathOnceInAnyCaseUntilTheTableIsFull) {
  EXPECT_EQ(path_hash(""), 0x811C9DC5u);
  EXPECT_EQ(path_hash("a"), 0xE40C292Cu);
  EXPECT_EQ(path_hash("D:\\Media\\A.BIN"), path_hash("d:\\media\\a.bin"));
  TempDir dir;
  std::string list = dir / "opened_files.txt";
  opened_files_open(list.c_str());
  ASSERT_EQ(path_observer_hook, &opened_files_note);
  path_observer_hook("d:\\media\\intro.sfd");
  path_observer_hook("D:\\MEDIA\\INTRO.SFD");
  for (int i = 0; i < 4095; i++) opened_files_note(("d:\\f" + std::to_string(i)).c_str());
  opened_files_note("d:\\late");  // the table is full now: listed every time
  opened_files_note("d:\\late");
  opened_files_close();
  std::string text = read_text(list);
  EXPECT_EQ(text.rfind("d:\\media\\intro.sfd\nd:\\f0\n", 0), 0u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 4095 + 2);
  path_observer_hook = nullptr;
}

}  // namespace
