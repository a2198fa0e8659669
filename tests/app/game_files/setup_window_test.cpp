// The setup end to end on a private X server: the program boots without usable game files, SDL's
// X11 box asks for the source and XTest answers it, a stand-in zenity first on the program's PATH
// answers the dialog, and the screen shows the import's progress bar growing.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "support/test_support.h"
#include "support/xvfb.h"

namespace {

using std::chrono::milliseconds;

// The names of the top-level windows (WM_NAME; SDL's message box sets only _NET_WM_NAME).
std::vector<std::string> window_names(Display *d) {
  std::vector<std::string> names;
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return names;
  for (unsigned int i = 0; i < n; i++) {
    char *title = nullptr;
    if (XFetchName(d, children[i], &title) && title) {
      names.push_back(title);
      XFree(title);
    }
  }
  if (children) XFree(children);
  return names;
}

// A mapped top-level window without a WM_NAME: SDL's X11 message box. Its centre in out; it gets
// the keyboard focus (there is no window manager to give it).
bool find_box(Display *d, int *x, int *y) {
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  bool found = false;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return false;
  for (unsigned int i = 0; i < n && !found; i++) {
    XWindowAttributes a;
    char *title = nullptr;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    if (XFetchName(d, children[i], &title) && title) {
      XFree(title);
      continue;
    }
    *x = a.x + a.width / 2, *y = a.y + a.height / 2;
    XSetInputFocus(d, children[i], RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    found = true;
  }
  if (children) XFree(children);
  return found;
}

void press(Display *d, KeySym key) {
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), True, 0);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), False, 0);
  XSync(d, False);
}

// The filled width of the progress bar in the setup window at (wx, wy): 640 x 360, the bar from
// x 64 to 576 around y 180.
int filled_width(Display *d, int wx, int wy) {
  XImage *img = XGetImage(d, DefaultRootWindow(d), wx + 64, wy + 180, 512, 1, AllPlanes, ZPixmap);
  if (!img) return -1;
  int n = 0;
  for (int x = 0; x < 512; x++) n += (XGetPixel(img, x, 0) & 0xFFFFFF) == 0x9CE62A;  // (156, 230, 42)
  XDestroyImage(img);
  return n;
}

// Windows of the program come and go while the test looks at them: a request on one that just
// went is not an error here.
int ignore_x_error(Display *, XErrorEvent *) { return 0; }

class SetupWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    XSetErrorHandler(ignore_x_error);
    ASSERT_TRUE(server.ok());
    d = XOpenDisplay(server.display().c_str());
    ASSERT_NE(d, nullptr);
    make_dirs(tools.path());
  }
  void TearDown() override {
    if (d) XCloseDisplay(d);
  }
  void zenity(const std::string &output) {
    write_text(tools / "zenity", "#!/bin/sh\nprintf '%s\\n' '" + output + "'\n");
    chmod((tools / "zenity").c_str(), 0755);
  }
  std::map<std::string, std::string> env() {
    return {{"DISPLAY", server.display()}, {"SDL_VIDEODRIVER", "x11"}, {"PATH", tools.path() + ":/usr/bin:/bin"}};
  }
  // Waits for the setup window (its position in wx, wy) and the choice box, and puts the pointer
  // over the box: the keyboard follows the pointer.
  bool wait_for_box(int *wx, int *wy) {
    int bx = 0, by = 0;
    bool up = wait_until([&] { return server.window_position("Kavo Recomp", wx, wy) && find_box(d, &bx, &by); }, 20000);
    if (!up) return false;
    std::this_thread::sleep_for(milliseconds(300));
    XTestFakeMotionEvent(d, -1, bx, by, 0);
    XSync(d, False);
    std::this_thread::sleep_for(milliseconds(100));
    return true;
  }
  Xvfb server{1024, 768};
  Display *d = nullptr;
  TempDir tools;
};

TEST_F(SetupWindow, EscapeQuitsTheSetup) {
  ProgramSandbox box;
  zenity("/never/asked");
  ProgramRun run;
  std::thread program([&] { run = box.run({"--boot"}, env(), 60); });
  int wx = 0, wy = 0;
  bool up = wait_for_box(&wx, &wy);
  EXPECT_TRUE(up);
  if (up) press(d, XK_Escape);
  program.join();
  std::string log = read_text(box.exe_folder() + "/kavorecomp.log");
  EXPECT_EQ(run.exit_code, 0) << log;  // the player quit
  EXPECT_EQ(read_text(box.exe_folder() + "/kavorecomp.ini").find("game_dir=/"), std::string::npos);
}

TEST_F(SetupWindow, ReturnImportsTheChosenDiscImageWithAGrowingBar) {
  ProgramSandbox box;
  XdvdfsWriterInput disc = game_disc();
  disc.files.push_back({"media/big.bin", {1}, 384ull << 20});  // enough for many progress updates
  std::string image = tools / "kavo.iso";
  write_image(disc, image);
  zenity(image);
  ProgramRun run;
  std::thread program([&] { run = box.run({"--boot"}, env(), 120); });
  int wx = 0, wy = 0;
  bool up = wait_for_box(&wx, &wy);
  EXPECT_TRUE(up);
  std::vector<int> samples;
  bool saw_percent = false;
  if (up) {
    press(d, XK_Return);  // "Disc image..."
    // Samples of the bar while the import runs, until the untested-copy notice shows.
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
      bool importing = false;
      for (const std::string &n : window_names(d))
        if (n.rfind("Kavo Recomp - importing ", 0) == 0 && n.back() == '%') importing = true;
      saw_percent |= importing;
      if (importing) samples.push_back(filled_width(d, wx, wy));
      int bx = 0, by = 0;
      if (!importing && saw_percent && find_box(d, &bx, &by)) {  // the untested-copy notice
        std::this_thread::sleep_for(milliseconds(300));
        XTestFakeMotionEvent(d, -1, bx, by, 0);
        press(d, XK_Return);
        break;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  program.join();
  std::string log = read_text(box.exe_folder() + "/kavorecomp.log");
  EXPECT_TRUE(saw_percent) << log;
  int distinct = 0;
  for (size_t i = 1; i < samples.size(); i++) {
    EXPECT_GE(samples[i], samples[i - 1]) << "the bar never shrinks";
    distinct += samples[i] != samples[i - 1];
  }
  EXPECT_GE(distinct, 2) << "the bar grew while the import ran (" << samples.size() << " samples)";
  std::string game = box.exe_folder() + "/game";
  EXPECT_TRUE(path_exists(game + "/media/big.bin"));
  EXPECT_NE(read_text(box.exe_folder() + "/kavorecomp.ini").find("game_dir=" + game + "\n"), std::string::npos)
      << log;
}

}  // namespace
