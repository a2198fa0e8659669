// Outward hooks and bounded guest memory of the kernel services.
#include "kernel/kernel_services.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "guest/guest_access.h"
#include "guest/guest_memory.h"

static const KernelServiceHooks no_hooks = {};
static const KernelServiceHooks *service_hooks = &no_hooks;

void xbox_ServiceSetHooks(const KernelServiceHooks *hooks) { service_hooks = hooks ? hooks : &no_hooks; }

const KernelServiceHooks *xbox_ServiceHooks(void) { return service_hooks; }

void xbox_ServiceLog(int level, const char *category, const char *format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (service_hooks->log) {
    service_hooks->log(level, category, text);
    return;
  }
  static const char *const words[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
  fprintf(stderr, "%s [%-6s] %s\n", level >= 0 && level <= 4 ? words[level] : "?????", category, text);
  fflush(stderr);
}

uint32_t xbox_GuestSpan(uint32_t va, uint32_t max) {
  if (guest_range_ok(va, max)) return max;
  // A range that fits in one window stays inside it when shortened: search the longest.
  uint32_t lo = 0, hi = max;  // lo fits, hi does not
  while (hi - lo > 1) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (guest_range_ok(va, mid)) lo = mid;
    else hi = mid;
  }
  return lo;
}

uint32_t xbox_GuestTextUnits(uint32_t va, uint32_t unit, uint32_t max) {
  if (va == 0) return 0;
  uint64_t bytes = (uint64_t)max * unit;
  uint32_t span = xbox_GuestSpan(va, bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)bytes);
  const uint8_t *p = guest_host_ptr(va);
  uint32_t units = span / unit;
  if (unit == 1) {
    const void *nul = memchr(p, 0, units);
    return nul ? (uint32_t)((const uint8_t *)nul - p) : units;
  }
  for (uint32_t i = 0; i < units; i++) {
    uint16_t c;
    memcpy(&c, p + 2 * i, 2);
    if (c == 0) return i;
  }
  return units;
}
