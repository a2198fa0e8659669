// The overlay menu over the game window, end to end: the title polls its controller while the
// program runs on a private X server; F1 opens the menu over the picture, a setting is stepped, F1
// closes the menu again and the settings file holds the new value.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/test_support.h"
#include "support/xvfb.h"

namespace {

using std::chrono::milliseconds;

void press(Display *d, KeySym key) {
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), True, 0);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), False, 0);
  XSync(d, False);
  std::this_thread::sleep_for(milliseconds(150));
}

enum { SCREEN_W = 1024, SCREEN_H = 768 };

// Pixels of the colour on a coarse grid over the window (its part on the screen).
int count_colour(const Xvfb &server, int x, int y, int w, int h, unsigned long colour) {
  int n = 0;
  for (int py = y > 0 ? y : 0; py < y + h && py < SCREEN_H; py += 8)
    for (int px = x > 0 ? x : 0; px < x + w && px < SCREEN_W; px += 8) n += server.pixel(px, py) == colour;
  return n;
}

TEST(OverlayTitle, F1OpensTheMenuOverTheGameAndASettingIsSaved) {
  ProgramSandbox box;
  std::string game = box.game_folder(read_text(KVR_OVERLAY_TITLE_XBE), {{"media.bin", "x"}});
  Xvfb server(SCREEN_W, SCREEN_H);
  ASSERT_TRUE(server.ok());
  Display *d = XOpenDisplay(server.display().c_str());
  ASSERT_NE(d, nullptr);
  ProgramRun run;
  std::thread program([&] {
    run = box.run({"--boot", "--game-dir", game}, {{"DISPLAY", server.display()}, {"SDL_VIDEODRIVER", "x11"}}, 90);
  });
  std::string log_path = box.exe_folder() + "/kavorecomp.log";
  int wx = 0, wy = 0;
  bool shown = wait_until(
      [&] {
        return read_text(log_path).find("driver: graphics started") != std::string::npos &&
               server.window_position("Kavo Recomp", &wx, &wy);
      },
      30000);
  EXPECT_TRUE(shown) << read_text(log_path);
  const unsigned long header = 0xE89628;  // (232, 150, 40)
  if (shown) {
    XTestFakeMotionEvent(d, -1, wx + 20, wy + 20, 0);  // the keyboard follows the pointer
    XSync(d, False);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(count_colour(server, wx, wy, 640, 480, header), 0);
    press(d, XK_F1);
    EXPECT_TRUE(wait_until([&] { return count_colour(server, wx, wy, 640, 480, header) > 20; }, 5000))
        << "the menu's header band over the game window";
    press(d, XK_Return);  // Display
    press(d, XK_Right);   // Resolution 1x -> 1.5x
    press(d, XK_F1);      // closes the menu, which saves the settings
    EXPECT_TRUE(wait_until([&] { return count_colour(server, wx, wy, 640, 480, header) == 0; }, 5000));
    EXPECT_TRUE(wait_until(
        [&] { return read_text(box.exe_folder() + "/kavorecomp.ini").find("render_scale=1.5\n") != std::string::npos; },
        5000))
        << read_text(box.exe_folder() + "/kavorecomp.ini");
  }
  wait_until([&] { return server.close_request("Kavo Recomp"); }, 5000);
  program.join();
  XCloseDisplay(d);
  std::string log = read_text(log_path);
  EXPECT_NE(run.exit_code, -1) << log;
  EXPECT_NE(log.find("settings changed: 1.5x"), std::string::npos) << log;
}

}  // namespace
