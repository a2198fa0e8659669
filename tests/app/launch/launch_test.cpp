// Launch data, the relaunch's arguments and the opened-files list.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <X11/Xlib.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/launch.h"
#include "app/settings.h"
#include "guest/guest_memory.h"
#include "guest/program_table.h"
#include "host/process.h"
#include "kernel/call/hooks.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/xvfb.h"
#include "layout_fixture.h"

namespace {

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

  // The cap never splits an option from its value: a pair that would be the 50th and 51st stays out.
  std::vector<const char *> pairs = {"k"};
  for (int i = 0; i < 48; i++) pairs.push_back("--fxaa");
  pairs.push_back("--game-dir");
  pairs.push_back("G");
  std::vector<std::string> whole = launch_relaunch_arguments((int)pairs.size(), pairs.data(), 1, "F");
  ASSERT_EQ(whole.size(), 49u + 5u);
  EXPECT_EQ(whole[49], "--boot");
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
  LogCapture log;  // the test's log lines
  void SetUp() override {
    write_text(dir / "portable.txt", "");
    settings_test_reset((dir.path() + "/").c_str(), nullptr);
    image = build_xbe(small_xbe());
    space = std::make_unique<LaidOut>(image);
    ASSERT_TRUE(space->ok());
    log.clear();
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
  // What the title does to start the other program: a page naming it, then the quick reboot.
  void reboot_into_ts1() {
    static const char *argv[] = {"KavoRecomp", "--boot", "--game-dir", "G", "--msaa", "4"};
    launch_install_hook(6, (char **)argv);
    launch_set_executable_for_tests(KVR_RECORD_ARGS_BINARY);
    program_set_expected_digest(1, "00");
    install_page("d:\\ts1.xbe");
    return_to_firmware_hook(2);
  }
  TempDir dir;
  std::vector<uint8_t> image;
  std::unique_ptr<LaidOut> space;
};

TEST_F(LaunchPage, OnlyAQuickRebootIntoABuiltInProgramWritesThePage) {
  launch_on_return_to_firmware(2);  // no page: nothing
  EXPECT_TRUE(log.lines().empty());
  install_page("d:\\ts1.xbe");
  launch_on_return_to_firmware(1);  // another routine: nothing
  EXPECT_TRUE(log.lines().empty());
  launch_on_return_to_firmware(2);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "launch: kavo asks for d:\\ts1.xbe, which this build cannot run; exiting");
  install_page("");
  launch_on_return_to_firmware(2);
  EXPECT_EQ(log.lines().back(), "launch: kavo returns to the dashboard; exiting");
  // A long path is cut to 63 characters before the executable's name is taken from it.
  program_set_expected_digest(1, "00");
  std::string long_path = "d:\\" + std::string(53, 'x') + "\\ts1.xbe";  // 64 characters
  install_page(long_path.c_str());
  launch_on_return_to_firmware(2);
  EXPECT_NE(log.lines().back().find("which this build cannot run"), std::string::npos) << log.lines().back();
  EXPECT_FALSE(path_exists(file()));
}

TEST_F(LaunchPage, AQuickRebootIntoTheOtherProgramStartsItAndEnds) {
  TempDir out;
  std::string record = out / "args.txt";
  setenv("KVR_RECORD_ARGS", record.c_str(), 1);
  EXPECT_EXIT(reboot_into_ts1(), testing::ExitedWithCode(0), "");
  unsetenv("KVR_RECORD_ARGS");
  for (int i = 0; i < 500 && read_text(record).find("extra descriptors") == std::string::npos; i++) SDL_Delay(10);
  EXPECT_EQ(read_text(record), "KavoRecomp\n--game-dir\nG\n--msaa\n4\n--boot\n--program\nts1\n--launch-data\n" +
                                   file() + "\nextra descriptors: 0\n");
  EXPECT_EQ(read_text(file()).size(), 4096u);  // the page, for the new process
  EXPECT_TRUE(path_exists(dir / "kavorecomp.ini"));  // the settings were saved first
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
  EXPECT_EQ(log.lines().back(), "launch: launch data from the program before (type 3, from 4a4b0031)");
}

TEST(Relaunch, TheNewProcessWindowIsFoundAndRaised) {
  Xvfb server(320, 240);
  ASSERT_TRUE(server.ok());
  setenv("DISPLAY", server.display().c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  const char *argv[] = {KVR_SHOW_WINDOW_BINARY, nullptr};
  int pid = 0;
  bool raised = false, ended = false;
  // A loaded machine can be slow to map the window, and a fresh server can refuse a first client:
  // the window program is started again (up to three times) when it ends without a window.
  for (int attempt = 0; attempt < 3 && !raised; attempt++) {
    ASSERT_TRUE(host_process_spawn(KVR_SHOW_WINDOW_BINARY, argv, &pid));
    ended = false;
    uint64_t start = SDL_GetTicks64();
    while (!raised && !ended && SDL_GetTicks64() - start < 20000) {
      raised = host_process_raise_window(pid);
      if (!raised) ended = host_process_wait(pid, 10);
    }
  }
  EXPECT_TRUE(raised) << (ended ? "the window program ended first" : "no window within 20 s");
  EXPECT_FALSE(host_process_raise_window(pid + 100000));  // no window of another process
  kill(pid, SIGKILL);
  host_process_wait(pid, 2000);
  unsetenv("SDL_VIDEODRIVER");
  unsetenv("DISPLAY");
  EXPECT_FALSE(host_process_raise_window(pid));  // no display
}

// Windows that vanish while the search asks about them end nothing: Xlib's default handler would
// exit the process on the BadWindow the server answers.
TEST(Relaunch, WindowsDestroyedDuringTheSearchDoNotEndTheProcess) {
  Xvfb server(320, 240);
  ASSERT_TRUE(server.ok());
  setenv("DISPLAY", server.display().c_str(), 1);
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::thread churn([&] {
    Display *d = XOpenDisplay(server.display().c_str());
    if (!d) return;
    XInternAtom(d, "_NET_WM_PID", False);  // the search starts only once the atom exists
    XSync(d, False);
    while (!stop.load()) {
      Window w[8];
      for (Window &one : w) one = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 8, 8, 0, 0, 0);
      XSync(d, False);
      for (Window one : w) XDestroyWindow(d, one);
      XSync(d, False);
      made += 8;
    }
    XCloseDisplay(d);
  });
  for (int i = 0; i < 400; i++) EXPECT_FALSE(host_process_raise_window(getpid()));
  stop = true;
  churn.join();
  unsetenv("DISPLAY");
  EXPECT_GT(made.load(), 0);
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
