// The parts of dispatch that both programs share.
#include "guest/dispatch.h"

// Needs strictly ascending rows. The candidates are always [lo, hi), so an empty table returns
// null at once.
GuestFn dispatch_search(const DispatchRow *rows, uint32_t count, uint32_t va) {
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (rows[mid].va < va)
      lo = mid + 1;
    else if (rows[mid].va == va)
      return rows[mid].fn;
    else
      hi = mid;
  }
  return nullptr;
}

bool dispatch_rows_ascending(const DispatchRow *rows, uint32_t count) {
  // Equal neighbours fail too; zero or one row passes.
  for (uint32_t i = 1; i < count; i++)
    if (rows[i].va <= rows[i - 1].va) return false;
  return true;
}
