// Hooked translations: filling a program's table.
#include "guest/hooked.h"

bool hooked_fill(HookedTable *table, const HookedRow *rows, uint32_t count) {
  *table = HookedTable{};
  if (count > HOOKED_MAX_ROWS) return false;
  for (uint32_t r = 0; r < count; r++) {
    if (rows[r].va == 0 || rows[r].fn == nullptr) {
      *table = HookedTable{};
      return false;
    }
    uint32_t i = hooked_slot(rows[r].va);
    while (table->va[i] != 0 && table->va[i] != rows[r].va) i = (i + 1) & (HOOKED_SLOTS - 1);
    if (table->va[i] == rows[r].va) {  // the same address twice
      *table = HookedTable{};
      return false;
    }
    table->va[i] = rows[r].va;
    table->fn[i] = rows[r].fn;
    table->count++;
  }
  return true;
}
