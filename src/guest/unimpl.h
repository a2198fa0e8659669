// Untranslated guest instructions: reported and skipped, or the process stops in trap mode.
#pragma once
#include <cstdint>

enum { UNIMPL_REPORT_LIMIT = 50, UNIMPL_HALT_MS = 1 };

// ---- the trap ----
void unimpl_trap(const char *text, uint32_t va);  // "[UNIMPL] ..." for the first 50 executions; aborts in trap mode;
                                                  // "hlt" then sleeps the thread about 1 ms

// ---- trap mode ----
bool unimpl_trap_mode(void);   // RECOMP_UNIMPL_TRAP set, not empty, not beginning with '0'; read once and cached
void unimpl_trap_reset(void);  // forgets the cached mode and the report count (tests only)
