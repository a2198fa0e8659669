// The bridge tables: one row per kernel ordinal that has a bridge, grouped by the topic that
// serves it. xbox_BridgeForOrdinal walks the tables listed in bridge_table.cpp; a topic adds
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
extern const KernelBridgeTable kernel_bridges_hal;     // debug, bug checks, clocks, IRQL
extern const KernelBridgeTable kernel_bridges_exec;    // executive, hardware abstraction, display
extern const KernelBridgeTable kernel_bridges_misc;    // the bridges of no topic: fixed answers and records
extern const KernelBridgeTable kernel_bridges_memory;  // memory manager, pool, virtual memory
extern const KernelBridgeTable kernel_bridges_rtl;     // run-time library, Xc crypto, Xe sections, no-effect Nt members
extern const KernelBridgeTable kernel_bridges_sync;     // dispatcher objects, DPC queueing, waits
extern const KernelBridgeTable kernel_bridges_io;       // I/O manager and object lookup by name
extern const KernelBridgeTable kernel_bridges_files;    // file I/O, queries, directories, device requests
extern const KernelBridgeTable kernel_bridges_threads;  // alerts, delays, priorities, suspend and resume
extern const KernelBridgeTable kernel_bridges_routines;  // timers, interrupts, system threads
extern const KernelBridgeTable kernel_bridges_cs;        // guest critical sections
extern const KernelBridgeTable kernel_bridges_nt_sync;   // Nt events, mutants, semaphores, timers, threads, waits

// ---- argument access inside a bridge ----
inline uint32_t xbox_Arg(uint32_t k) { return guest_read32(guest_state().esp + 4 * k); }  // stdcall argument k
// Host pointer of the guest range at argument k's address: null for address 0 and for a range
// that does not lie in mapped guest memory. Every bridge follows guest pointers through it.
void *xbox_ArgPtr(uint32_t k, uint32_t length);
void xbox_ArgPut32(uint32_t k, uint32_t value);  // value at argument k's address when xbox_ArgPtr(k, 4) gives one
inline void xbox_Return(uint32_t v) { guest_state().eax = v; }
inline void xbox_Return64(uint64_t v) {  // EDX:EAX
  guest_state().eax = (uint32_t)v;
  guest_state().edx = (uint32_t)(v >> 32);
}

// ---- shared bridges ----
void xbox_BridgeNothing(void);  // reads nothing, EAX 0
void xbox_BridgeOne(void);      // EAX 1
