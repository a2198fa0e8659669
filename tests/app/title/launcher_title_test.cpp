// The launcher end to end: the program runs on a private X server, XTest keys and clicks drive
// its menu, the screen shows the menu box and the highlight, and "Start game" boots the game-shaped test title.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/test_support.h"
#include "support/xvfb.h"

namespace {

using std::chrono::milliseconds;

// The screen pixel of a point of the launcher's 640 x 480 picture (1280 x 960 window: scale 2).
struct Screen {
  const Xvfb &server;
  int wx, wy;
  unsigned long at(float x, float y) const { return server.pixel(wx + (int)(x * 2), wy + (int)(y * 2)); }
};

const unsigned long highlight = 0x24385A;  // (36, 56, 90)

// The launcher's page 0 at 4:3: nine rows two cells apart from cell row 5, the box from column 3.
float row_y(int row) { return (5 + 2 * row + 0.5f) * 16; }

void press(Display *d, KeySym key) {
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), True, 0);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), False, 0);
  XSync(d, False);
  std::this_thread::sleep_for(milliseconds(120));
}

void click(Display *d, int x, int y) {
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  XSync(d, False);
  std::this_thread::sleep_for(milliseconds(150));
}

std::string read_stream(std::ifstream &in) {
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LauncherTitle, KeysAndClicksChangeASettingAndStartTheGame) {
  ProgramSandbox box;
  std::string game = box.game_folder(read_text(KVR_GAME_KAVO_XBE), {{"ts1.xbe", read_text(KVR_GAME_TS1_XBE)}});
  std::string ini = box.exe_folder() + "/kavorecomp.ini";
  write_text(box.exe_folder() + "/portable.txt", "");
  write_text(ini, "game_dir=" + game + "\nfxaa=0\nmsaa=1\n");
  std::ifstream old_handle(ini);  // opened on the file the launcher replaces
  ASSERT_TRUE(old_handle.good());
  std::string old_text = read_text(ini);

  Xvfb server(1400, 1000);
  ASSERT_TRUE(server.ok());
  Display *d = XOpenDisplay(server.display().c_str());
  ASSERT_NE(d, nullptr);
  ProgramRun run;
  std::thread program(
      [&] { run = box.run({}, {{"DISPLAY", server.display()}, {"SDL_VIDEODRIVER", "x11"}}, 90); });
  int wx = 0, wy = 0;
  bool shown = wait_until([&] { return server.window_position("Kavo Recomp", &wx, &wy); }, 20000);
  Screen screen{server, wx, wy};
  // The picture is drawn: the box's header band, and the highlight on "Start game".
  bool drawn = shown && wait_until([&] { return screen.at(300, row_y(0)) == highlight; }, 20000);
  EXPECT_TRUE(drawn) << std::hex << screen.at(300, row_y(0));
  if (drawn) {
    EXPECT_EQ(screen.at(60, 1.5f * 16), 0xE89628UL);  // (232, 150, 40), at cell row 1.5  // (232, 150, 40)
    XTestFakeMotionEvent(d, -1, wx + 600, wy + 40, 0);  // the keyboard follows the pointer
    XSync(d, False);
    for (int i = 0; i < 3; i++) press(d, XK_Down);
    EXPECT_TRUE(wait_until([&] { return screen.at(300, row_y(3)) == highlight; }, 3000));  // "Display"
    EXPECT_NE(screen.at(300, row_y(0)), highlight);
    press(d, XK_Return);  // the Display page: 15 rows, Anti-aliasing second
    press(d, XK_Down);
    press(d, XK_Right);  // Off -> FXAA
    press(d, XK_Escape);
    EXPECT_TRUE(wait_until([&] { return screen.at(300, row_y(3)) == highlight; }, 3000));
    // A click selects a row; a click on the selected row starts the game.
    click(d, wx + 600, wy + (int)(row_y(0) * 2));
    EXPECT_TRUE(wait_until([&] { return screen.at(300, row_y(0)) == highlight; }, 3000));
    click(d, wx + 600, wy + (int)(row_y(0) * 2));
  }
  if (!wait_until([&] { return !server.window_position("Kavo Recomp", &wx, &wy); }, 20000))
    server.close_request("Kavo Recomp");
  program.join();
  XCloseDisplay(d);
  std::string log = read_text(box.exe_folder() + "/kavorecomp.log");
  EXPECT_EQ(run.exit_code, 0) << log;
  EXPECT_NE(log.find("launcher: closed (start)"), std::string::npos) << log;
  EXPECT_NE(log.find("[GUEST] game title kavo: every hook and probe routine ran"), std::string::npos) << log;
  // Replaced whole and at once: the old handle reads the old text, the path the new one.
  EXPECT_EQ(read_stream(old_handle), old_text);
  std::string now = read_text(ini);
  EXPECT_NE(now.find("fxaa=1\n"), std::string::npos) << now;
  EXPECT_NE(now.find("game_dir=" + game + "\n"), std::string::npos) << now;
  for (const auto &e : std::filesystem::directory_iterator(box.exe_folder())) {
    std::string name = e.path().filename().string();
    EXPECT_TRUE(name.find("tmp") == std::string::npos && name.find(".new") == std::string::npos) << name;
  }
}

}  // namespace
