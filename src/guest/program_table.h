// The guest programs built into this executable, and the current program's entry points.
#pragma once
#include <cstddef>
#include <cstdint>

#include "guest/guest_state.h"

enum { PROGRAM_COUNT = 2 };

// ---- the table ----
int program_find(const char *key);          // index of the program with this key, -1 when none
const char *program_key(int index);         // "kavo", "ts1"
const char *program_executable(int index);  // "default.xbe", "ts1.xbe"

// ---- what is built in ----
// The SHA-256 (64 lower-case hex digits) of the image the program was translated from; null
// when the program's translation is not part of this build.
const char *program_expected_digest(int index);
void program_set_expected_digest(int index, const char *hex);  // called by the program's translation

// ---- the current program (chosen once at boot; 1 selects "ts1", anything else "kavo") ----
void program_set_current(int index);  // set before any guest code runs
int program_current(void);            // the index given to program_set_current, 0 before

// ---- the current program's dispatch ----
GuestFn program_host_function(uint32_t va);  // its dispatch_lookup: host function or null
GuestFn program_icall_override(uint32_t va);  // its icall_override: null for every address
int program_dispatch_map_build(void);         // its dispatch_map_build: 1 built, 0 not (binary search then)
size_t program_dispatch_map_size(void);       // its dispatch_map_size in bytes, 0 before the map exists

// ---- the current program's diagnostics ----
// Registers a program's report of long guest waits (its waits watchdog's waits_report).
void program_set_waits_report(int index, void (*report)(void));
void program_waits_report(void);  // runs the current program's report; nothing when it has none
