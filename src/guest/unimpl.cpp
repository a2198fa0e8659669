// Untranslated guest instructions.
#include "guest/unimpl.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/thread.h"

// The mode is read once: reading the environment at every call would race with a later setenv.
static std::atomic<int> trap_mode{-1};  // -1 not read yet, else 0 or 1
static std::atomic<int> report_count{0};

bool unimpl_trap_mode(void) {
  int m = trap_mode.load(std::memory_order_relaxed);
  if (m < 0) {
    const char *v = getenv("RECOMP_UNIMPL_TRAP");
    m = v && v[0] && v[0] != '0';
    trap_mode.store(m, std::memory_order_relaxed);
  }
  return m;
}

void unimpl_trap_reset(void) {
  trap_mode.store(-1, std::memory_order_relaxed);
  report_count.store(0, std::memory_order_relaxed);
}

// A halt waits for an interrupt that never comes here: the thread gives the processor up for
// about a millisecond, so a halt loop (the guest's end after a fatal error) does not spin.
static void halt_pause(const char *text) {
  if (strcmp(text, "hlt") == 0) host_sleep(UNIMPL_HALT_MS, false);
}

void unimpl_trap(const char *text, uint32_t va) {
  bool trap = unimpl_trap_mode();
  if (!trap && report_count.load(std::memory_order_relaxed) >= UNIMPL_REPORT_LIMIT) {
    halt_pause(text);
    return;
  }
  report_count.fetch_add(1, std::memory_order_relaxed);
  fprintf(stderr, "[UNIMPL] untranslated instruction REACHED: `%s` at 0x%08X (a no-op; set RECOMP_UNIMPL_TRAP=1 to stop here)\n",
          text, va);
  fflush(stderr);
  if (trap) abort();  // the crash report catches the abort
  halt_pause(text);
}
