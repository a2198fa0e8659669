#include "support/xvfb.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

extern char **environ;

static void stop(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; i++) {  // up to 2 s, then for good
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

Xvfb::Xvfb(int width, int height) {
  char screen[32];
  snprintf(screen, sizeof screen, "%dx%dx24", width, height);
  // The server picks a free display number itself and writes it to the pipe once it accepts
  // connections, so tests running side by side never race for a number.
  int ready[2];
  if (pipe(ready) != 0) return;
  std::string fd = std::to_string(ready[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, ready[0]);
  // -noreset: the server keeps running between clients instead of resetting when the last one leaves.
  const char *argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp", "-noreset", nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "Xvfb", &fa, nullptr, const_cast<char **>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(ready[1]);
  if (rc != 0) {  // no Xvfb installed
    close(ready[0]);
    return;
  }
  std::string number;
  struct pollfd p = {ready[0], POLLIN, 0};
  while (number.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1) {
    char buf[16];
    ssize_t n = read(ready[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, (size_t)n);
  }
  close(ready[0]);
  if (number.find('\n') == std::string::npos) {
    stop(pid);
    return;
  }
  // Ready also means a client can connect: under load the first connections can still fail.
  std::string display = ":" + number.substr(0, number.find('\n'));
  for (int i = 0; i < 500; i++) {
    if (Display *d = XOpenDisplay(display.c_str())) {
      XCloseDisplay(d);
      pid_ = pid;
      display_ = display;
      return;
    }
    usleep(10000);
  }
  stop(pid);
}

Xvfb::~Xvfb() {
  if (pid_ > 0) stop(pid_);
}

unsigned long Xvfb::pixel(int x, int y) const {
  Display *d = XOpenDisplay(display_.c_str());
  if (!d) return ~0ul;
  XImage *img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  unsigned long p = img ? XGetPixel(img, 0, 0) & 0xFFFFFF : ~0ul;
  if (img) XDestroyImage(img);
  XCloseDisplay(d);
  return p;
}

ScreenImage Xvfb::region(int x, int y, int width, int height) const {
  ScreenImage out;
  if (width <= 0 || height <= 0) return out;
  Display *d = XOpenDisplay(display_.c_str());
  if (!d) return out;
  // A rectangle leaving the screen is an X error, which would end the process.
  int screen = DefaultScreen(d);
  if (x < 0 || y < 0 || x + width > DisplayWidth(d, screen) || y + height > DisplayHeight(d, screen)) {
    XCloseDisplay(d);
    return out;
  }
  XImage *img = XGetImage(d, DefaultRootWindow(d), x, y, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
  if (img) {
    out.x = x, out.y = y, out.width = width, out.height = height;
    out.pixels.resize((size_t)width * (size_t)height);
    for (int py = 0; py < height; py++)
      for (int px = 0; px < width; px++)
        out.pixels[(size_t)py * (size_t)width + (size_t)px] = (uint32_t)(XGetPixel(img, px, py) & 0xFFFFFF);
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return out;
}

bool Xvfb::set_hidden(SDL_Window *sdl_window, bool hidden) const {
  SDL_SysWMinfo wm;
  SDL_VERSION(&wm.version);
  if (!SDL_GetWindowWMInfo(sdl_window, &wm) || wm.subsystem != SDL_SYSWM_X11) return false;
  Window window = wm.info.x11.window;
  Display *d = XOpenDisplay(display_.c_str());
  if (!d) return false;
  Atom state = XInternAtom(d, "_NET_WM_STATE", False);
  Atom hidden_atom = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
  XChangeProperty(d, window, state, XA_ATOM, 32, PropModeReplace, (unsigned char *)&hidden_atom,
                  hidden ? 1 : 0);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

bool Xvfb::focus(SDL_Window *sdl_window) const {
  Window window = None;
  if (sdl_window) {
    SDL_SysWMinfo wm;
    SDL_VERSION(&wm.version);
    if (!SDL_GetWindowWMInfo(sdl_window, &wm) || wm.subsystem != SDL_SYSWM_X11) return false;
    window = wm.info.x11.window;
  }
  Display *d = XOpenDisplay(display_.c_str());
  if (!d) return false;
  XSetInputFocus(d, window, RevertToNone, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

// Another process's windows can vanish while they are searched or used, and Xlib's default
// handler ends the process on the BadWindow that follows. Held around a connection's whole life
// (the close flushes the last requests), it turns such errors into "not found".
namespace {
struct IgnoreXErrors {
  XErrorHandler previous = XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
  ~IgnoreXErrors() { XSetErrorHandler(previous); }
};
}  // namespace

// The top-level window named name, or None.
static Window find_named(Display *d, const char *name) {
  Window root, parent, *children = nullptr, found = None;
  unsigned int n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return None;
  for (unsigned int i = 0; i < n && found == None; i++) {
    char *title = nullptr;
    if (XFetchName(d, children[i], &title) && title) {
      if (strcmp(title, name) == 0) found = children[i];
      XFree(title);
    }
  }
  if (children) XFree(children);
  return found;
}

bool Xvfb::close_request(const char *name) const {
  IgnoreXErrors quiet;
  Display *d = XOpenDisplay(display_.c_str());
  if (!d) return false;
  Window window = find_named(d, name);
  if (window != None) {
    XEvent e = {};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &e);
    XSync(d, False);
  }
  XCloseDisplay(d);
  return window != None;
}

bool Xvfb::window_position(const char *name, int *x, int *y) const {
  IgnoreXErrors quiet;
  Display *d = XOpenDisplay(display_.c_str());
  if (!d) return false;
  Window window = find_named(d, name), child;
  bool ok = window != None && XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, x, y, &child);
  XCloseDisplay(d);
  return ok;
}

bool Xvfb::move_window(const char *name, int x, int y) const {
  IgnoreXErrors quiet;
  Display *d = XOpenDisplay(display_.c_str());
  if (!d) return false;
  Window window = find_named(d, name);
  if (window != None) {
    XMoveWindow(d, window, x, y);
    XSync(d, False);
  }
  XCloseDisplay(d);
  return window != None;
}

void XvfbVideo::start(int width, int height) {
  server = new Xvfb(width, height);
  if (!server->ok()) return;
  setenv("DISPLAY", server->display().c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  video = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
  if (!video) fprintf(stderr, "SDL video: %s\n", SDL_GetError());
}

void XvfbVideo::stop() {
  if (video) SDL_Quit();
  video = false;
  unsetenv("DISPLAY");
  delete server;
  server = nullptr;
}
