// Indirect calls, indirect jumps and jump-table misses: the resolve chain and the reporters.
//
// Translated code resolves a run-time target through its program's icall_override, then its
// dispatch_lookup, then the kernel's thunk resolver. A target nobody resolves is reported by
// icall_fail; an indirect call's target outside the guest code by icall_not_code. Either way the
// transfer is skipped with EAX = 0 and translated code goes on.
#pragma once
#include <atomic>
#include <cstdint>

#include "guest/dispatch.h"
#include "guest/guest_memory.h"
#include "guest/guest_state.h"
#include "guest/kernel_link.h"

// Process-wide diagnostics, unlocked. Translated code may run on two guest threads at once (the
// title's main routine runs without the guest CPU lock), so translated code reads and writes them
// with relaxed atomic loads and stores: plain moves on the host, no data race, and a record that
// races another may be lost.
extern uint32_t icall_ring[16];               // recent indirect-call targets; never-written slots hold 0
extern uint32_t icall_ring_pos;               // calls recorded; the next slot is icall_ring_pos & 15
extern uint64_t icall_count;                  // indirect calls made by translated code
extern int32_t icall_fail_count;              // icall_fail reports printed
extern uint32_t icall_not_code_targets[16];   // distinct out-of-range targets, in order of first sight
extern uint64_t icall_not_code_hits[16];      // calls of the target in the same slot
extern int32_t icall_not_code_used;           // filled slots, 0..16

// The loaded executable's code range, set by the kernel while it loads the executable;
// guest_code_end 0 means no range is known yet.
extern uint32_t guest_code_start;
extern uint32_t guest_code_end;

// ---- reporters ----
void icall_fail(uint32_t target);      // "[ICALL] Failed to resolve VA ..." bounded per target; details for the first four reports
void icall_not_code(uint32_t target);  // "[ICALL] target ... is not code" at each target's 1st, 10th, 100th ... call
void icall_reset(void);                // zeroes the ring, counters and tables (tests only)

// ---- the chain ----
template <int Program>
inline GuestFn icall_override(uint32_t target) { return nullptr; }  // the program's single-address overrides: none

template <int Program>
inline GuestFn icall_resolve(uint32_t target) {  // override, then dispatch_lookup, then the kernel; null when none knows it
  GuestFn f = icall_override<Program>(target);
  if (!f) f = dispatch_lookup<Program>(target);
  if (!f) f = guest_kernel_thunk_resolve(target);
  return f;
}

inline void icall_record(uint32_t target) {  // ring entry and count of one indirect call
  std::atomic_ref<uint32_t> pos(icall_ring_pos);
  std::atomic_ref<uint64_t> count(icall_count);
  uint32_t p = pos.load(std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(icall_ring[p & 15]).store(target, std::memory_order_relaxed);
  pos.store(p + 1, std::memory_order_relaxed);
  count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

inline bool icall_in_range(uint32_t target) {  // an indirect call's target goes to the resolve chain
  return target >= 0xFE000000u || guest_code_end == 0 || (target >= guest_code_start && target < guest_code_end);
}

// ---- whole transfers, as translated code makes them ----
// An indirect call whose target is already evaluated: pushes return_va, records, resolves and calls.
// Skipped: EAX = 0 and ESP = snapshot_esp (the stack as it was before the call's argument pushes).
template <int Program>
inline void icall_call(uint32_t target, uint32_t return_va, uint32_t snapshot_esp) {
  GuestState &g = guest_state();
  g.esp -= 4;
  guest_write32(g.esp, return_va);
  icall_record(target);
  if (icall_in_range(target)) {
    if (GuestFn f = icall_resolve<Program>(target)) {
      f();
      return;
    }
    icall_fail(target);
  } else {
    icall_not_code(target);
  }
  g.eax = 0;
  g.esp = snapshot_esp;
}

// An indirect call of a target the translation predicted, made by the call site when the target
// equals it: the push and the record of icall_call, after which the site calls the target's host
// function directly. The range test and the resolve chain would give that same function: a
// predicted target is a translated entry (inside the code range), icall_override gives null for
// every address, and the dispatch row of a hooked address names the hook, as the site does.
inline void icall_enter(uint32_t target, uint32_t return_va) {
  GuestState &g = guest_state();
  g.esp -= 4;
  guest_write32(g.esp, return_va);
  icall_record(target);
}

// An indirect tail jump or jump-table miss (ebp_shadow already written): resolves and calls;
// unresolved, returns as from a call without argument bytes (ESP += 4, EAX = 0).
template <int Program>
inline void icall_jump(uint32_t target) {
  if (GuestFn f = icall_resolve<Program>(target)) {
    f();
    return;
  }
  icall_fail(target);
  GuestState &g = guest_state();
  g.esp += 4;
  g.eax = 0;
}
