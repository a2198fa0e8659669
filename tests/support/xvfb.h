// A private X server for tests that need a display: Xvfb on a free display number, started in
// the constructor (ok() once it accepts connections) and killed in the destructor.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct SDL_Window;

// A rectangle of the screen read at once: its place and its pixels as 0xRRGGBB, row by row.
struct ScreenImage {
  int x = 0, y = 0, width = 0, height = 0;
  std::vector<uint32_t> pixels;
  bool ok() const { return !pixels.empty(); }
  // The pixel at screen position (sx, sy); ~0u outside the rectangle.
  uint32_t at(int sx, int sy) const {
    if (sx < x || sy < y || sx >= x + width || sy >= y + height) return ~0u;
    return pixels[(size_t)(sy - y) * (size_t)width + (size_t)(sx - x)];
  }
};

class Xvfb {
 public:
  Xvfb(int width, int height);
  ~Xvfb();
  Xvfb(const Xvfb &) = delete;
  Xvfb &operator=(const Xvfb &) = delete;
  bool ok() const { return pid_ > 0; }
  const std::string &display() const { return display_; }  // ":N"
  unsigned long pixel(int x, int y) const;  // the screen's pixel as 0xRRGGBB; ~0 when unreadable
  // The screen's pixels of a rectangle, in one read; empty when it cannot be read (a rectangle
  // leaving the screen included).
  ScreenImage region(int x, int y, int width, int height) const;
  // Does what a window manager does when it minimises a window (there is none here): marks the
  // X window hidden in _NET_WM_STATE, or clears that again.
  bool set_hidden(SDL_Window *window, bool hidden) const;
  // Gives the window the input focus, or takes the focus from every window (null).
  bool focus(SDL_Window *window) const;
  // Does what a window manager does when the user closes the top-level window of this name:
  // sends it WM_DELETE_WINDOW. False when there is no such window.
  bool close_request(const char *name) const;
  // The top-level window of this name: its position on the screen; false when there is none.
  bool window_position(const char *name, int *x, int *y) const;
  bool move_window(const char *name, int x, int y) const;  // as a user dragging it would

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// One private X server and SDL's video on it for a whole test suite (SDL's X11 driver does not
// start twice in a process): start sets DISPLAY and SDL_VIDEODRIVER; stop undoes it all.
struct XvfbVideo {
  Xvfb *server = nullptr;
  bool video = false;  // SDL's video runs on the server
  void start(int width, int height);
  void stop();
};
