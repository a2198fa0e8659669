// Clocks and delays.
#pragma once
#include <cstdint>

uint64_t host_clock_ns(void);          // monotonic nanoseconds since an arbitrary start
void host_delay_ns(uint64_t ns);       // sleeps at least ns, precise to well under a millisecond

// ---- wall clock ----
struct HostLocalTime {
  int hour, minute, second, millisecond;
};
int64_t host_system_time_100ns(void);       // UTC in 100 ns units since 1601-01-01 (a FILETIME)
void host_local_time(HostLocalTime *out);   // the local time of day
