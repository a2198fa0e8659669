// Ordinal to bridge: the topics' tables in one list.
#include "kernel/kernel_bridges.h"

#include "kernel/kernel.h"

static const KernelBridgeTable *const bridge_tables[] = {
    &kernel_bridges_hal,
    &kernel_bridges_sync,
    &kernel_bridges_threads,
};

GuestFn xbox_BridgeForOrdinal(uint32_t ordinal) {
  if (xbox_DataExportVa(ordinal)) return nullptr;
  for (const KernelBridgeTable *t : bridge_tables)
    for (size_t i = 0; i < t->count; i++)
      if (t->rows[i].ordinal == ordinal) return t->rows[i].bridge;
  return nullptr;
}
