// The bridge tables: one row per kernel ordinal that has a bridge, grouped by the topic that
// serves it. xbox_BridgeForOrdinal walks the tables listed in kernel_bridges.cpp; a topic adds
// its table there.
#pragma once
#include <cstddef>
#include <cstdint>

#include "guest/guest_memory.h"
#include "guest/guest_state.h"

struct KernelBridgeRow {
  uint32_t ordinal;
  GuestFn bridge;
};

struct KernelBridgeTable {
  const KernelBridgeRow *rows;
  size_t count;
};

// ---- the topics' tables ----
extern const KernelBridgeTable kernel_bridges_hal;      // debug, bug checks, clocks, IRQL
extern const KernelBridgeTable kernel_bridges_sync;     // dispatcher objects, DPC queueing, waits
extern const KernelBridgeTable kernel_bridges_threads;  // alerts, delays, priorities, suspend and resume

// ---- argument access inside a bridge ----
inline uint32_t xbox_Arg(uint32_t k) { return guest_read32(guest_state().esp + 4 * k); }  // stdcall argument k
inline void xbox_Return64(uint64_t v) {  // EDX:EAX
  guest_state().eax = (uint32_t)v;
  guest_state().edx = (uint32_t)(v >> 32);
}
