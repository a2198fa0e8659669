// Ordinal to bridge: the topics' tables in one list.
#include "kernel/bridges/bridge_table.h"

#include "guest/guest_access.h"
#include "kernel/kernel.h"

static const KernelBridgeTable *const bridge_tables[] = {
    &kernel_bridges_hal,  &kernel_bridges_exec, &kernel_bridges_misc,    &kernel_bridges_memory,
    &kernel_bridges_rtl,  &kernel_bridges_sync, &kernel_bridges_threads,
    &kernel_bridges_routines, &kernel_bridges_cs, &kernel_bridges_nt_sync, &kernel_bridges_files,
    &kernel_bridges_io,
};

GuestFn xbox_BridgeForOrdinal(uint32_t ordinal) {
  if (xbox_DataExportVa(ordinal)) return nullptr;
  for (const KernelBridgeTable *t : bridge_tables)
    for (size_t i = 0; i < t->count; i++)
      if (t->rows[i].ordinal == ordinal) return t->rows[i].bridge;
  return nullptr;
}

void *xbox_ArgPtr(uint32_t k, uint32_t length) {
  uint32_t va = xbox_Arg(k);
  return va ? guest_ptr(va, length ? length : 1) : nullptr;
}

void xbox_ArgPut32(uint32_t k, uint32_t value) {
  if (xbox_ArgPtr(k, 4)) guest_write32(xbox_Arg(k), value);
}

void xbox_BridgeNothing(void) { guest_state().eax = 0; }
void xbox_BridgeOne(void) { guest_state().eax = 1; }
