// The program from the outside: exit codes, the log and the data folder of a copied binary.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "app/startup.h"
#include "support/test_support.h"
#include "support/xvfb.h"
#include "xbe_writer.h"

namespace {

// Counts newline characters, so a last line without its newline is not counted: "a\nb" gives 1.
int count_lines(const std::string &text) { return (int)std::count(text.begin(), text.end(), '\n'); }

// Asking for help ends with the same code as a bad argument, and both texts are expected whole on
// standard output, so a change to the help must keep 28 lines or change the count here.
TEST(Startup, HelpAndBadArgumentsExitWithTwo) {
  ProgramSandbox box;
  ProgramRun help = box.run({"--help"});
  EXPECT_EQ(help.exit_code, 2);
  EXPECT_EQ(help.out, startup_help_text);
  EXPECT_EQ(count_lines(help.out), 28);
  ProgramRun bad = box.run({"--nonsense"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "unknown argument: --nonsense\n(--help lists them)\n");
  // The bad log path has to win over the check that follows it: the code is 2, where a check
  // without game files gives 1. This message is looked for on standard error, unlike the two
  // above.
  ProgramRun log = box.run({"--log", "/nonexistent/x", "--check"});
  EXPECT_EQ(log.exit_code, 2);
  EXPECT_NE(log.err.find("cannot write the log /nonexistent/x\n"), std::string::npos);
}

TEST(Startup, CheckWithoutGameFilesExitsWithOneAndOpensNoLog) {
  ProgramSandbox box;
  ProgramRun run = box.run({"--check"});
  EXPECT_EQ(run.exit_code, 1);
  // The newline directly after the words is part of the match: with no folder named, no reason may
  // follow. The next run names a folder and expects a colon and a reason instead.
  EXPECT_NE(run.err.find("no usable game files\n"), std::string::npos) << run.err;
  EXPECT_FALSE(path_exists(box.exe_folder() + "/kavorecomp.log"));

  ProgramRun with_folder = box.run({"--check", "--game-dir", box.exe_folder()});
  EXPECT_EQ(with_folder.exit_code, 1);
  EXPECT_NE(with_folder.err.find("no usable game files: "), std::string::npos) << with_folder.err;

  // No check is made with --setup, so there is no reason to print after the words.
  ProgramRun setup = box.run({"--check", "--setup", "--game-dir", box.exe_folder()});
  EXPECT_EQ(setup.exit_code, 1);
  EXPECT_NE(setup.err.find("no usable game files\n"), std::string::npos) << setup.err;
  EXPECT_FALSE(path_exists(box.exe_folder() + "/kavorecomp.log"));
}

TEST(Startup, FirstStartMakesThePortableMarkerAndRemovesTheUserFolder) {
  ProgramSandbox box;
  box.run({"--boot"});
  // The marker's exact size in bytes is pinned, so rewording its text means changing this number
  // too.
  EXPECT_EQ(read_text(box.exe_folder() + "/portable.txt").size(), 128u);
  EXPECT_FALSE(path_exists(box.user_home() + "/KavoRecomp"));
  std::string log = read_text(box.exe_folder() + "/kavorecomp.log");
  EXPECT_NE(log.find("data folder: " + box.exe_folder() + "/, portable (new: portable.txt made)\n"), std::string::npos)
      << log;
}

TEST(Startup, TheLogIsRotatedOnEachStartAndAppendedOnARelaunch) {
  ProgramSandbox box;
  // The msaa value labels each run: after two starts, 2 must be in the previous log and 4 in the
  // current one.
  box.run({"--boot", "--msaa", "2"});
  box.run({"--boot", "--msaa", "4"});
  std::string current = read_text(box.exe_folder() + "/kavorecomp.log");
  std::string previous = read_text(box.exe_folder() + "/kavorecomp-previous.log");
  EXPECT_NE(previous.find("settings: msaa=2 from the command line (this run only)\n"), std::string::npos);
  EXPECT_NE(current.find("settings: msaa=4 from the command line (this run only)\n"), std::string::npos);
  // Shows that the second start began a fresh file; had it appended, the first run's line would
  // still be here.
  EXPECT_EQ(current.find("msaa=2"), std::string::npos);
  // rfind with position 0 matches only at the very beginning, so the banner must be the log's
  // first text. The version is spelled out and has to change with the program's.
  EXPECT_EQ(current.rfind("Kavo Recomp 0.1.16 (built ", 0), 0u) << current;

  write_text(box.exe_folder() + "/launch_data.bin", std::string(4096, '\0'));
  box.run({"--boot", "--msaa", "8", "--launch-data", box.exe_folder() + "/launch_data.bin"});
  std::string appended = read_text(box.exe_folder() + "/kavorecomp.log");
  // The text read before this third run must be an unchanged prefix of the new log, and the
  // previous log must stay as it was. Together they show that a start with --launch-data neither
  // truncates nor rotates.
  EXPECT_EQ(appended.rfind(current, 0), 0u) << "a relaunch appends to the log";
  EXPECT_NE(appended.find("msaa=8"), std::string::npos);
  EXPECT_EQ(read_text(box.exe_folder() + "/kavorecomp-previous.log"), previous);
}

TEST(Startup, LogOptionNamesTheFileAndSettingsOverridesAreNotSaved) {
  ProgramSandbox box;
  std::string log = box.exe_folder() + "/other.log";
  ProgramRun run = box.run({"--log", log, "--boot", "--scale", "4"});
  EXPECT_EQ(run.exit_code, 1);  // the guest boot is not built in
  std::string text = read_text(log);
  EXPECT_NE(text.find("settings: render_scale=4 from the command line (this run only)\n"), std::string::npos);
  // The override is reported above and must also show in the summary of the settings in force,
  // here as 4x.
  EXPECT_NE(text.find("settings: 4x, msaa 1,"), std::string::npos);
  EXPECT_FALSE(path_exists(box.exe_folder() + "/kavorecomp.log"));
}

TEST(Startup, UnknownProgramExitsWithOne) {
  ProgramSandbox box;
  ProgramRun run = box.run({"--boot", "--program", "halo"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(read_text(box.exe_folder() + "/kavorecomp.log").find("unknown program: halo (kavo, ts1)\n"),
            std::string::npos);
}

// A game folder the check accepts: the sample executable and one more file.
std::string make_game_folder(const ProgramSandbox &box) {
  // The space in the folder name makes each test that uses it also cover a path with a space, both
  // as an argument and in the printed output.
  std::string folder = box.exe_folder() + "/game files";
  make_dirs(folder);
  std::string error;
  EXPECT_TRUE(xbe_write_file(xbe_writer_sample_game(), folder + "/DEFAULT.XBE", &error)) << error;
  write_text(folder + "/media.bin", "x");
  return folder;
}

TEST(Startup, TheFrontEndFollowsBootAndSkipLauncher) {
  ProgramSandbox box;
  std::string game = make_game_folder(box);
  // The first row forbids any "launcher:" text, since --boot must pass the launcher by without
  // even reporting a skip. The last row shows that --setup overrides --skip-launcher. The rows
  // that never show the launcher get no signal and must end by themselves with 1.
  struct {
    std::vector<std::string> args;
    const char *expected;  // a line the log must hold
    const char *absent;    // a text it must not hold
    int exit_code;
  } cases[] = {
      {{"--boot", "--game-dir", game}, "this build has no recompiled kavo (default.xbe); run tools/recomp --program kavo\n", "launcher:", 1},
      {{"--skip-launcher", "1", "--game-dir", game},
       "launcher: skipped (Skip launcher is on; hold Shift while starting to see it)", "launcher: shown", 1},
      {{"--game-dir", game}, "launcher: shown", "launcher: skipped", 0},
      {{"--skip-launcher", "1", "--setup", "--game-dir", game}, "launcher: shown", "launcher: skipped", 0},
  };
  for (auto &c : cases) {
    // The launcher opens on SDL's dummy video driver, where nobody can use it: a stop request
    // closes it as closing its window does.
    std::remove((box.exe_folder() + "/kavorecomp.log").c_str());  // the signal waits for this run's line
    ProgramRun run = box.run_signalled(c.args, SIGTERM, "launcher: shown", 60);
    std::string log = read_text(box.exe_folder() + "/kavorecomp.log");
    EXPECT_EQ(run.exit_code, c.exit_code) << c.expected;
    EXPECT_NE(log.find(c.expected), std::string::npos) << log;
    EXPECT_EQ(log.find(c.absent), std::string::npos) << log;
  }
  ProgramRun check = box.run({"--check", "--game-dir", game});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_NE(check.out.find("game folder : " + game + "\n"), std::string::npos) << check.out;
  EXPECT_EQ(count_lines(check.out), 7);
}

TEST(Startup, HoldingShiftShowsTheLauncherAlthoughSkipLauncherIsOn) {
  ProgramSandbox box;
  std::string game = make_game_folder(box);
  Xvfb server(64, 64);
  ASSERT_TRUE(server.ok());
  Display *d = XOpenDisplay(server.display().c_str());
  ASSERT_NE(d, nullptr);
  // The key is pressed on the server itself, so another client, the program, sees it held. XSync
  // returns only once the server has processed the press; without it the program could start first
  // and find Shift up.
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Shift_L), True, 0);
  XSync(d, False);
  // The launcher opens; closing its window leaves the program with 0.
  ProgramRun run;
  // box.run blocks until the program ends, so it runs on a thread while this one closes the
  // window. The ASSERTs stay above this line because returning with the thread still joinable
  // would call std::terminate.
  std::thread program([&] { run = box.run({"--skip-launcher", "1", "--game-dir", game}, {{"DISPLAY", server.display()}, {"SDL_VIDEODRIVER", "x11"}}); });
  bool closed = false;
  // The window appears some time after the start, so the request is repeated until it succeeds, up
  // to 2000 times with 10 ms between tries, which is at least 20 s.
  for (int i = 0; i < 2000 && !closed; i++) {
    closed = server.close_request("Kavo Recomp");
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The thread writes run, so nothing may read it before this join.
  program.join();
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Shift_L), False, 0);
  XCloseDisplay(d);
  std::string log = read_text(box.exe_folder() + "/kavorecomp.log");
  EXPECT_TRUE(closed);
  EXPECT_EQ(run.exit_code, 0) << log;
  EXPECT_NE(log.find("launcher: shown"), std::string::npos) << log;
  EXPECT_EQ(log.find("launcher: skipped"), std::string::npos) << log;
}

}  // namespace
