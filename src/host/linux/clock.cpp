// Monotonic clock and delays on POSIX.
#include "host/clock.h"

#include <errno.h>
#include <time.h>

uint64_t host_clock_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

void host_delay_ns(uint64_t ns) {
  uint64_t deadline = host_clock_ns() + ns;
  struct timespec ts = {(time_t)(deadline / 1000000000ull), (long)(deadline % 1000000000ull)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

enum : uint64_t { UNIX_TO_1601_SECONDS = 11644473600ull };

int64_t host_system_time_100ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ((int64_t)ts.tv_sec + (int64_t)UNIX_TO_1601_SECONDS) * 10000000ll + ts.tv_nsec / 100;
}

void host_local_time(HostLocalTime *out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm t;
  localtime_r(&ts.tv_sec, &t);
  out->hour = t.tm_hour;
  out->minute = t.tm_min;
  out->second = t.tm_sec;
  out->millisecond = (int)(ts.tv_nsec / 1000000);
}
