#include "support/xvfb.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

extern char **environ;

static bool display_taken(int n) {
  char lock[64], sock[64];
  snprintf(lock, sizeof lock, "/tmp/.X%d-lock", n);
  snprintf(sock, sizeof sock, "/tmp/.X11-unix/X%d", n);
  struct stat st;
  return stat(lock, &st) == 0 || stat(sock, &st) == 0;
}

static void stop(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; i++) {  // up to 2 s, then for good
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Waits until the server accepts a connection; false when it ended or took more than 10 s.
static bool wait_ready(pid_t pid, const std::string &display) {
  for (int i = 0; i < 1000; i++) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    if (Display *d = XOpenDisplay(display.c_str())) {
      XCloseDisplay(d);
      return true;
    }
    usleep(10000);
  }
  stop(pid);
  return false;
}

Xvfb::Xvfb(int width, int height) {
  char screen[32];
  snprintf(screen, sizeof screen, "%dx%dx24", width, height);
  // Start points differ by process so tests running side by side rarely try the same number.
  int first = 100 + (int)(getpid() % 400);
  for (int k = 0; k < 400; k++) {
    int n = 100 + (first - 100 + k) % 400;
    if (display_taken(n)) continue;
    std::string display = ":" + std::to_string(n);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char *argv[] = {"Xvfb", display.c_str(), "-screen", "0", screen, "-nolisten", "tcp", nullptr};
    pid_t pid;
    int rc = posix_spawnp(&pid, "Xvfb", &fa, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return;  // no Xvfb installed
    if (wait_ready(pid, display)) {
      pid_ = pid;
      display_ = display;
      return;
    }
  }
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
