// Hooked translations: for a guest address whose function a hook replaces, the translation of that
// function kept for the hook alone.
//
// The dispatch row of a hooked address names the hook, so nothing reaches the guest's own code
// there except the hook itself, through this table. Each guest program has its own table (the
// template argument, 0 "kavo", 1 "ts1"); the program's generated dispatch file binds its rows at
// start, as it binds its dispatch rows. A lookup hashes the address into a fixed table of slots and
// probes from there: constant time, no allocation, plain loads from any thread once bound.
#pragma once
#include <cstdint>

#include "guest/guest_state.h"

struct HookedRow {
  uint32_t va;  // guest address of the hooked function's entry
  GuestFn fn;   // its hooked translation
};

enum : uint32_t {
  HOOKED_MAX_ROWS = 256,  // more rows than either program has hooks
  HOOKED_SLOTS = 512,     // twice the rows, a power of two
};

struct HookedTable {
  uint32_t count;
  uint32_t va[HOOKED_SLOTS];   // 0: empty slot (no function starts at guest address 0)
  GuestFn fn[HOOKED_SLOTS];
};

template <int Program>
inline constinit HookedTable hooked_table_of = {};

// ---- one program's table ----
// Binds the program's rows. False, and nothing bound, when there are more than HOOKED_MAX_ROWS, a
// row has address 0 or no function, or an address stands twice.
template <int Program>
bool hooked_bind(const HookedRow *rows, uint32_t count);

// The hooked translation of the function at va, or null when the program keeps none there.
template <int Program>
inline GuestFn hooked_translation(uint32_t va);

template <int Program>
inline uint32_t hooked_count(void) { return hooked_table_of<Program>.count; }

// Drops the program's table (tests only; a run never unbinds).
template <int Program>
void hooked_unbind(void) { hooked_table_of<Program> = HookedTable{}; }

// ---- shared by both programs ----
inline uint32_t hooked_slot(uint32_t va) { return (va * 0x9E3779B1u) >> 23; }  // 9 bits: 512 slots

// Fills table from rows; false (table left empty) on the faults hooked_bind refuses.
bool hooked_fill(HookedTable *table, const HookedRow *rows, uint32_t count);

// ---- definitions ----
template <int Program>
bool hooked_bind(const HookedRow *rows, uint32_t count) {
  return hooked_fill(&hooked_table_of<Program>, rows, count);
}

template <int Program>
inline GuestFn hooked_translation(uint32_t va) {
  const HookedTable &t = hooked_table_of<Program>;
  if (va == 0) return nullptr;
  for (uint32_t i = hooked_slot(va);; i = (i + 1) & (HOOKED_SLOTS - 1)) {
    if (t.va[i] == va) return t.fn[i];
    if (t.va[i] == 0) return nullptr;  // at most half the slots are used, so an empty one comes
  }
}
