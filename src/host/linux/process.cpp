// Processes on Linux.
#include "host/process.h"

#include <SDL2/SDL.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char **environ;

bool host_executable_path(char *out, size_t size) {
  if (size == 0) return false;
  ssize_t n = readlink("/proc/self/exe", out, size - 1);
  if (n <= 0 || (size_t)n >= size - 1) return false;
  out[n] = 0;
  return true;
}

bool host_process_spawn(const char *exe, const char *const *argv, int *pid) {
  pid_t child;
  // The new process gets the standard streams (the log) and no other descriptor of ours.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  int rc = posix_spawn(&child, exe, &actions, nullptr, (char *const *)argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    SDL_SetError("%s", strerror(rc));
    return false;
  }
  if (pid) *pid = (int)child;
  return true;
}

bool host_process_wait(int pid, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status;
    pid_t done = waitpid((pid_t)pid, &status, WNOHANG);
    if (done == (pid_t)pid || (done < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A window listed by XQueryTree may be gone by the time it is asked about; Xlib's default
// handler would end the process on that BadWindow. The search ignores such errors instead.
static int ignore_x_error(Display *, XErrorEvent *) { return 0; }

// The first mapped top-level window whose _NET_WM_PID is pid, or 0.
static Window find_window(Display *d, int pid) {
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  if (pid_atom == None) return 0;
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && !found; i++) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data && items == 1 && format == 32 && (int)*(unsigned long *)data == pid) {
      // Visible and owned by no other window (a transient for the root window counts as unowned).
      XWindowAttributes attributes;
      Window owner = 0;
      bool owned = XGetTransientForHint(d, children[i], &owner) && owner && owner != DefaultRootWindow(d);
      if (XGetWindowAttributes(d, children[i], &attributes) && attributes.map_state == IsViewable && !owned)
        found = children[i];
    }
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return found;
}

bool host_has_display(void) { return getenv("DISPLAY") != nullptr; }

bool host_can_show_message_box(void) {
  const char *x = getenv("DISPLAY"), *wayland = getenv("WAYLAND_DISPLAY");
  return (x && x[0]) || (wayland && wayland[0]);
}

bool host_process_raise_window(int pid) {
  if (!host_has_display()) return false;
  Display *d = XOpenDisplay(nullptr);
  if (!d) return false;
  XErrorHandler previous = XSetErrorHandler(ignore_x_error);
  Window w = find_window(d, pid);
  XSync(d, False);
  XSetErrorHandler(previous);
  if (w) {
    // Ask the window manager to activate it, and raise it ourselves for a server without one.
    XEvent e = {};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager-like source: honoured even without user time
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XRaiseWindow(d, w);
    XFlush(d);
  }
  XCloseDisplay(d);
  return w != 0;
}

void host_process_exit(int code) {
  fflush(stdout);
  fflush(stderr);
  _exit(code);
}
