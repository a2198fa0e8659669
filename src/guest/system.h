// The guest's system instructions that reach the runtime: rdtsc and int 2Dh.
#pragma once
#include <cstdint>

enum : uint64_t { GUEST_TSC_HZ = 733333333 };

// ---- time-stamp counter ----
uint64_t xbox_Rdtsc(void);  // ticks at 733,333,333 per second since the process's first read; never decreases
uint64_t guest_tsc_from_counter(uint64_t elapsed, uint64_t frequency);  // elapsed host counts at frequency -> guest ticks

// ---- debug service ----
void xbox_DebugService(uint32_t service, uint32_t argument);  // the guest's int 2Dh (EAX, ECX), served by the kernel
