// The timeout arithmetic of waitable.h, the same on every platform.
#include "host/waitable.h"

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t saturating_times_100(uint64_t v) { return v > UINT64_MAX / 100 ? UINT64_MAX : v * 100; }
// |v| without the overflow of -INT64_MIN.
uint64_t magnitude(int64_t v) { return v < 0 ? (uint64_t)(-(v + 1)) + 1 : (uint64_t)v; }

}  // namespace

// ---- timeouts ----
uint32_t host_timeout_ms_from_100ns(const int64_t *timeout, int64_t now_system_100ns) {
  if (!timeout) return HOST_INFINITE;
  int64_t v = *timeout;
  uint64_t ms;
  if (v == 0) return 0;
  if (v < 0) {
    ms = magnitude(v) / 10000;
    if (ms == 0) ms = 1;
  } else {
    if (v <= now_system_100ns) return 0;
    ms = ((uint64_t)v - (uint64_t)now_system_100ns) / 10000;
  }
  return ms > HOST_LONGEST_WAIT ? HOST_LONGEST_WAIT : (uint32_t)ms;
}

uint64_t host_deadline_ns_from_100ns(int64_t due, uint64_t now_ns, int64_t now_system_100ns) {
  if (due < 0) return saturating_add(now_ns, saturating_times_100(magnitude(due)));
  if (due <= now_system_100ns) return now_ns;
  return saturating_add(now_ns, saturating_times_100((uint64_t)due - (uint64_t)now_system_100ns));
}
