// What the kernel's crypto and run-time library services share: the calls they make out of
// themselves (the kernel log, guest routines and the guest CPU lock: the kernel's own unless a
// test puts stand-ins in) and bounded views of guest memory for host code that follows guest pointers.
#pragma once
#include <cstdint>

#include "guest/guest_state.h"

// ---- outward calls (every member of a stand-in record may be null: that call is skipped) ----
struct KernelServiceHooks {
  void (*log)(int level, const char *category, const char *text);  // one line of xbox_kernel.log
  GuestFn (*guest_routine)(uint32_t va);  // host function of a guest routine, or null
  int (*lock_take)(void);                 // takes the guest CPU lock when not held; 1 when taken here
  void (*lock_give)(int took);            // gives back what lock_take took
};
void xbox_ServiceSetHooks(const KernelServiceHooks *hooks);  // kept, not copied; null puts the kernel's back
const KernelServiceHooks *xbox_ServiceHooks(void);           // never null
// A line at level (0 ERROR, 1 WARN, 2 INFO ...) under category, through the log member.
void xbox_ServiceLog(int level, const char *category, const char *format, ...) __attribute__((format(printf, 3, 4)));

// ---- bounded guest memory ----
enum : int { SERVICE_REFUSAL_LINES = 16 };  // refused ranges logged per process, the rest counted only
// Notes a non-zero guest range outside mapped memory: a WARN line under category for the first few.
void xbox_ServiceRangeRefused(const char *category, uint32_t va, uint64_t length);
int xbox_ServiceRefusals(void);  // refused ranges so far
// Host bytes of the guest range [va, va + length); null for address 0, and null with a refusal
// noted under category for a range outside mapped memory.
uint8_t *xbox_ServiceBytes(const char *category, uint32_t va, uint64_t length);
// How many bytes from va, up to max, lie in one mapped guest window (0 when va itself is not mapped).
uint32_t xbox_GuestSpan(uint32_t va, uint32_t max);
// Units (1 or 2 bytes) before the zero unit of the text at va, looking no further than max units
// or the end of its window; 0 for address 0.
uint32_t xbox_GuestTextUnits(uint32_t va, uint32_t unit, uint32_t max);
