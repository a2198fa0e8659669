// Shift held at start, read from the X server.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdlib.h>

#include "host/keys.h"
#include "support/xvfb.h"

TEST(HostKeys, ShiftHeldFollowsTheKeyboard) {
  unsetenv("DISPLAY");
  EXPECT_FALSE(host_shift_held());  // no display: cannot be known, so not held
  Xvfb server(64, 64);
  ASSERT_TRUE(server.ok());
  setenv("DISPLAY", server.display().c_str(), 1);
  Display *d = XOpenDisplay(server.display().c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(host_shift_held());
  for (KeySym shift : {XK_Shift_L, XK_Shift_R}) {
    KeyCode code = XKeysymToKeycode(d, shift);
    XTestFakeKeyEvent(d, code, True, 0);
    XSync(d, False);
    EXPECT_TRUE(host_shift_held()) << shift;
    XTestFakeKeyEvent(d, code, False, 0);
    XSync(d, False);
    EXPECT_FALSE(host_shift_held()) << shift;
  }
  XCloseDisplay(d);
  unsetenv("DISPLAY");
}
