// The host kernel layer's clocks, the per-thread interrupt request level and the debug exports.
// The guest time-stamp counter (xbox_Rdtsc) is guest/system.h's.
#pragma once
#include <cstdint>

// ---- clocks (one counter read each, integer arithmetic only) ----
uint64_t xbox_MsClock(void);          // milliseconds from the performance counter's origin
uint64_t xbox_Ticks100ns(void);       // xbox_MsClock x 10,000
uint64_t xbox_PerfCounter(void);      // the performance counter
uint64_t xbox_PerfFrequency(void);    // its counts per second
void xbox_SystemTimeNow(uint64_t *out);  // host system time at first use, advanced by the performance counter
void xbox_StallMicroseconds(uint32_t microseconds);  // busy wait, no sleep
uint32_t xbox_NtSetSystemTime(uint64_t new_time, uint64_t *previous);  // never sets the host clock; 0
uint64_t xbox_ScaleCounter(uint64_t counts, uint64_t frequency, uint64_t unit);  // counts at frequency in units per second

// ---- IRQL of the calling thread (published to byte 36 of its guest thread block) ----
uint8_t xbox_KfRaiseIrql(uint8_t level);   // previous; a lower level is reported and still set
void xbox_KfLowerIrql(uint8_t level);      // a higher level is reported and still set
uint8_t xbox_IrqlRaiseToDpc(void);         // raises to 2; previous
uint8_t xbox_IrqlSwap(uint8_t level);      // previous; nothing when unchanged
void xbox_IrqlSet(uint8_t level);          // nothing when unchanged
uint8_t xbox_IrqlCurrent(void);
int32_t xbox_IrqlRaisedThreads(void);      // threads at level 2 or higher
void xbox_IrqlTraceReset(void);            // line counters and RECOMP_IRQL_TRACE read afresh (tests)

// ---- debug exports ----
void xbox_DbgBreakPoint(void);  // logged; breaks into an attached debugger, else returns
