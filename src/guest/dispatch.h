// Dispatch tables: from a guest address where translated code may be entered to its host function.
//
// Each guest program has its own copy of everything here, selected by the template argument
// (0 "kavo", 1 "ts1"), so the two programs' tables, maps and stubs never meet. A program's
// generated dispatch file binds its table once at start (dispatch_bind); boot then builds the
// flat map (dispatch_map_build). A lookup is one subtraction, one unsigned bound test and one
// load with the map, a binary search over the rows without it; both give the same answer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "guest/guest_state.h"

struct DispatchRow {
  uint32_t va;  // guest address at which translated code may be entered
  GuestFn fn;   // host function for that address (a hook for a hooked address)
};

// A program's table and the span its map covers.
struct DispatchTable {
  const DispatchRow *rows;  // strictly ascending va, no terminating row
  uint32_t count;           // dispatch_table_count
  uint32_t code_start;      // dispatch_code_start: va of the first row
  uint32_t code_size;       // dispatch_code_size: last va - first va + 1
  GuestFn *map;             // DispatchMap: code_size entries once built, else null
};

// The program's table: empty until dispatch_bind, read with plain loads from any thread afterwards.
template <int Program>
inline constinit DispatchTable dispatch_table_of = {nullptr, 0, 0, 0, nullptr};

// ---- one program's table ----
// Binds the program's rows (strictly ascending). False, and nothing bound, when they are not ascending.
template <int Program>
bool dispatch_bind(const DispatchRow *rows, uint32_t count);

// The host function for guest address va, or null when no row has exactly that address.
template <int Program>
inline GuestFn dispatch_lookup(uint32_t va);

// 1 when the map exists afterwards (built now or before); 0 when its allocation failed or no
// table is bound (lookups then search the rows; a later call tries again).
template <int Program>
inline int dispatch_map_build(void);

// Bytes held by the map: dispatch_code_size x 8 while it exists, else 0.
template <int Program>
inline size_t dispatch_map_size(void) {
  const DispatchTable &t = dispatch_table_of<Program>;
  return t.map ? (size_t)t.code_size * sizeof(GuestFn) : 0;
}

// dispatch_table_count.
template <int Program>
inline uint32_t dispatch_count(void) { return dispatch_table_of<Program>.count; }

// Drops the program's table and frees its map (tests and benchmarks only; a run never unbinds).
template <int Program>
void dispatch_unbind(void);

// ---- shared by both programs ----
GuestFn dispatch_search(const DispatchRow *rows, uint32_t count, uint32_t va);  // binary search; null when absent
bool dispatch_rows_ascending(const DispatchRow *rows, uint32_t count);           // every va above the one before

// A ret stub: a lone `ret n` reached by a direct transfer; drops the return address and n bytes.
template <uint32_t N>
void dispatch_ret_stub(void) { guest_state().esp += 4 + N; }

// ---- definitions ----
template <int Program>
bool dispatch_bind(const DispatchRow *rows, uint32_t count) {
  if (!dispatch_rows_ascending(rows, count)) return false;
  dispatch_unbind<Program>();
  DispatchTable &t = dispatch_table_of<Program>;
  t.rows = rows;
  t.count = count;
  t.code_start = count ? rows[0].va : 0;
  t.code_size = count ? rows[count - 1].va - rows[0].va + 1 : 0;
  return true;
}

template <int Program>
inline GuestFn dispatch_lookup(uint32_t va) {
  const DispatchTable &t = dispatch_table_of<Program>;
  if (t.map) {
    uint32_t i = va - t.code_start;  // below the start wraps to a large value
    return i < t.code_size ? t.map[i] : nullptr;
  }
  return dispatch_search(t.rows, t.count, va);
}

template <int Program>
inline int dispatch_map_build(void) {
  DispatchTable &t = dispatch_table_of<Program>;
  if (t.map) return 1;
  if (!t.count) return 0;
  t.map = (GuestFn *)calloc(t.code_size, sizeof(GuestFn));
  if (!t.map) return 0;
  for (uint32_t r = 0; r < t.count; r++) t.map[t.rows[r].va - t.code_start] = t.rows[r].fn;
  return 1;
}

template <int Program>
void dispatch_unbind(void) {
  DispatchTable &t = dispatch_table_of<Program>;
  free(t.map);
  t = DispatchTable{nullptr, 0, 0, 0, nullptr};
}
