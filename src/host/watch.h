// Write watches on whole pages: the page is kept read-only, and every write into it traps, is
// shown to the watch's callback, and is then carried out by single-stepping the writer with the
// page writable for that one instruction, after which the page is read-only again.
//
// Writes made by the system on the program's behalf (a read() into the page) do not trap: they
// fail with EFAULT instead. Only diagnostics watch pages.
#pragma once
#include <cstdint>

enum { HOST_WATCH_MAX = 4 };

// Inside the trap, before the write is carried out: the written address and the writer (may be null).
typedef void (*HostWatchWrite)(void *user, void *address, void *pc);
// Inside the single-step trap, after the write was carried out (may be null).
typedef void (*HostWatchDone)(void *user);

// ---- watches ----
// Watches the page holding address. The watch's id, or -1 with the system's error in *error
// (the page is then left as it was).
int host_watch_add(void *address, HostWatchWrite on_write, HostWatchDone on_done, void *user, int *error);
void host_watch_remove(int id);  // the page is writable again
