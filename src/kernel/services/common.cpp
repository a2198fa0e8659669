// Outward hooks and bounded guest memory of the kernel services.
#include "kernel/services/common.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "kernel/kernel.h"
#include "kernel/kernel_log.h"
#include "kernel/threads/cpu_lock.h"

static void kernel_log_line(int level, const char *category, const char *text) { xbox_Log(level, category, "%s", text); }

static const KernelServiceHooks kernel_hooks = {kernel_log_line, xbox_GuestRoutine, xbox_GuestLockTake,
                                                xbox_GuestLockGive};
static const KernelServiceHooks *service_hooks = &kernel_hooks;

void xbox_ServiceSetHooks(const KernelServiceHooks *hooks) { service_hooks = hooks ? hooks : &kernel_hooks; }

const KernelServiceHooks *xbox_ServiceHooks(void) { return service_hooks; }

void xbox_ServiceLog(int level, const char *category, const char *format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (service_hooks->log) service_hooks->log(level, category, text);
}

static std::atomic<int> refusals;

void xbox_ServiceRangeRefused(const char *category, uint32_t va, uint64_t length) {
  if (++refusals <= SERVICE_REFUSAL_LINES)
    xbox_ServiceLog(1, category, "guest range 0x%08X+0x%llX lies outside guest memory: refused", va,
                    (unsigned long long)length);
}

int xbox_ServiceRefusals(void) { return refusals.load(); }

uint8_t *xbox_ServiceBytes(const char *category, uint32_t va, uint64_t length) {
  if (va == 0) return nullptr;
  uint8_t *p = length <= 0xFFFFFFFFu ? (uint8_t *)guest_ptr(va, (uint32_t)length) : nullptr;
  if (!p) xbox_ServiceRangeRefused(category, va, length);
  return p;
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
  uint64_t limit = (uint64_t)max * unit;
  if (limit > GUEST_SPACE_BYTES - va) limit = GUEST_SPACE_BYTES - va;
  limit -= limit % unit;
  const uint8_t *p = guest_host_ptr(va);
  // A page at a time, each checked before it is read (a unit may straddle two pages).
  uint64_t done = 0;
  while (done < limit) {
    uint64_t chunk = 4096 - ((va + done) & 4095);
    if (chunk % unit) chunk += unit - chunk % unit;
    if (chunk > limit - done) chunk = limit - done;
    bool last = false;
    if (!guest_range_ok((uint32_t)(va + done), chunk)) {  // the window ends in this chunk
      chunk = xbox_GuestSpan((uint32_t)(va + done), (uint32_t)chunk);
      chunk -= chunk % unit;
      last = true;
    }
    if (unit == 1) {
      if (const void *nul = memchr(p + done, 0, (size_t)chunk)) return (uint32_t)((const uint8_t *)nul - p);
    } else {
      for (uint64_t i = done; i < done + chunk; i += 2)
        if (p[i] == 0 && p[i + 1] == 0) return (uint32_t)(i / 2);
    }
    done += chunk;
    if (last) break;
  }
  return (uint32_t)(done / unit);
}
