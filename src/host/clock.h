// Clocks and delays.
#pragma once
#include <cstdint>

uint64_t host_clock_ns(void);          // monotonic nanoseconds since an arbitrary start
void host_delay_ns(uint64_t ns);       // sleeps at least ns, precise to well under a millisecond
int64_t host_system_time_100ns(void);  // wall-clock time in 100-ns units since 1601-01-01 UTC
