// Stand-ins for the hooks and probes of the programs' lists that their layers have not built yet.
//
// Every name in a program's hook and probe lists must resolve when the program's translated code
// links. Each layer keeps the names it owns but has not built as rows of one table (an X-macro list
// in its header, one row per name with its guest address in each program, 0 where that program's
// list has none). A stand-in hook runs the guest's own code through its hooked translation; where
// there is none it says so once and returns as a stdcall function with the row's argument bytes
// would. A stand-in probe does nothing. Building a real hook or probe means deleting its row.
#pragma once
#include <cstdint>

#include "guest/guest_state.h"
#include "guest/hooked.h"
#include "guest/report.h"

enum : int32_t { STAND_IN_ARGS_UNKNOWN = -1 };  // argument bytes not known: only the return address is popped

struct StandInHook {
  const char *name;
  uint32_t va[2];      // guest address in program 0 and 1; 0: not in that program's list
  int32_t arg_bytes;   // stack argument bytes the function removes, or STAND_IN_ARGS_UNKNOWN
};

struct StandInProbe {
  const char *name;
  uint32_t va[2];
};

typedef void (*StandInLog)(const char *name);  // writes the layer's "hook %s is not built in yet" line

// Without a hooked translation: reports the hook once (through log, the first time for reported) and
// returns from it: EAX 0, ESP raised by 4 plus the argument bytes (4 alone when they are not known).
void stand_in_return(const StandInHook *row, ReportCounter *reported, StandInLog log);

// The body of a stand-in hook of one program: the hooked translation at the row's address, which
// pops and sets EAX as the guest function does, or stand_in_return when the program keeps none.
template <int Program>
inline void stand_in_hook(const StandInHook *row, ReportCounter *reported, StandInLog log) {
  if (GuestFn fn = hooked_translation<Program>(row->va[Program])) return fn();
  stand_in_return(row, reported, log);
}

// ---- building a layer's stand-ins from its X-macro lists ----
// A hook row is X(name, program-0 address, program-1 address, argument bytes), a probe row
// X(name, program-0 address, program-1 address). The layer's header holds the two lists and
// expands STAND_IN_LAYER_DECLARE; its source file defines a StandInLog and expands
// STAND_IN_LAYER_DEFINE once, which defines every template, instantiates it for programs 0 and 1,
// and fills the layer's tables PREFIX_stand_in_hooks and PREFIX_stand_in_probes (each ended by an
// empty row, so a table stays valid when its last row goes).
#define STAND_IN_DECLARE_HOOK(name, va0, va1, bytes) \
  template <int Program>                             \
  void name(void);
#define STAND_IN_DECLARE_PROBE(name, va0, va1) \
  template <int Program>                       \
  void name(void);
#define STAND_IN_LAYER_DECLARE(HOOKS, PROBES, prefix) \
  HOOKS(STAND_IN_DECLARE_HOOK)                        \
  PROBES(STAND_IN_DECLARE_PROBE)                      \
  extern const StandInHook prefix##_stand_in_hooks[]; \
  extern const uint32_t prefix##_stand_in_hook_count; \
  extern const StandInProbe prefix##_stand_in_probes[]; \
  extern const uint32_t prefix##_stand_in_probe_count;

#define STAND_IN_INDEX(name, ...) STAND_IN_##name,
#define STAND_IN_HOOK_ROW(name, va0, va1, bytes) {#name, {va0, va1}, bytes},
#define STAND_IN_PROBE_ROW(name, va0, va1) {#name, {va0, va1}},
#define STAND_IN_DEFINE_HOOK(name, va0, va1, bytes)                                                   \
  template <int Program>                                                                              \
  void name(void) {                                                                                   \
    stand_in_hook<Program>(&stand_in_rows[STAND_IN_##name], &stand_in_reported[Program][STAND_IN_##name], \
                           stand_in_log);                                                             \
  }                                                                                                   \
  template void name<0>(void);                                                                        \
  template void name<1>(void);
#define STAND_IN_DEFINE_PROBE(name, va0, va1) \
  template <int Program>                      \
  void name(void) {}                          \
  template void name<0>(void);                \
  template void name<1>(void);
#define STAND_IN_LAYER_DEFINE(HOOKS, PROBES, prefix, log)                                  \
  enum { HOOKS(STAND_IN_INDEX) STAND_IN_HOOK_ROWS };                                       \
  enum { PROBES(STAND_IN_INDEX) STAND_IN_PROBE_ROWS };                                     \
  const StandInHook prefix##_stand_in_hooks[] = {HOOKS(STAND_IN_HOOK_ROW){}};              \
  const uint32_t prefix##_stand_in_hook_count = STAND_IN_HOOK_ROWS;                        \
  const StandInProbe prefix##_stand_in_probes[] = {PROBES(STAND_IN_PROBE_ROW){}};          \
  const uint32_t prefix##_stand_in_probe_count = STAND_IN_PROBE_ROWS;                      \
  [[maybe_unused]] static const StandInHook *const stand_in_rows = prefix##_stand_in_hooks; \
  [[maybe_unused]] static ReportCounter stand_in_reported[2][STAND_IN_HOOK_ROWS + 1];       \
  [[maybe_unused]] static const StandInLog stand_in_log = log;                              \
  HOOKS(STAND_IN_DEFINE_HOOK)                                                              \
  PROBES(STAND_IN_DEFINE_PROBE)
