// Processes: this executable's path, starting another process, waiting for it, ending this one.
#pragma once
#include <cstddef>

// The full path of the running executable. False when the system cannot tell.
bool host_executable_path(char *out, size_t size);
// Starts exe with the argument vector (argv[0] first, null-terminated), the current environment
// and folder. False (reason in SDL_GetError) when it cannot start.
bool host_process_spawn(const char *exe, const char *const *argv, int *pid);
// Waits up to timeout_ms for the process to end; true when it has ended.
bool host_process_wait(int pid, int timeout_ms);
// Whether there is a desktop to put windows in front on.
bool host_has_display(void);
// Whether a message box can be shown: an X or a Wayland display is named. Without one, a message
// box only makes the dialog program complain.
bool host_can_show_message_box(void);
// Brings a top-level window of the process to the front; false when it has none (yet).
bool host_process_raise_window(int pid);
// Ends this process at once with the exit code, after flushing stdout and stderr; static
// destructors do not run, so guest threads still running cannot trip over them.
[[noreturn]] void host_process_exit(int code);

// ---- stop requests from outside (SIGTERM and SIGINT on Linux) ----
enum { HOST_STOP_GRACE_MS = 1000 };
// Call after SDL_Init. Each stop request still reaches the handler installed before (SDL's, which
// turns it into a quit event, so the set-up, the launcher and the main loop can end cleanly); when
// the process has not ended HOST_STOP_GRACE_MS after the first request (nobody reads the events,
// or the guest spins), a watcher thread writes a line to stderr and ends the process with status
// 128 + the signal through host_process_exit. A request the process ignores stays ignored.
// False when the watcher cannot be set up; a second call does nothing.
bool host_stop_requests_install(void);
