// Keyboard state from the X server, read without a window of our own.
#include "host/keys.h"
#include "host/process.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <initializer_list>

bool host_shift_held(void) {
  if (!host_has_display()) return false;
  Display *display = XOpenDisplay(nullptr);
  if (!display) return false;
  char keys[32];
  XQueryKeymap(display, keys);
  bool held = false;
  for (KeySym sym : {XK_Shift_L, XK_Shift_R}) {
    KeyCode code = XKeysymToKeycode(display, sym);
    if (code && (keys[code / 8] & (1 << (code % 8)))) held = true;
  }
  XCloseDisplay(display);
  return held;
}
