// Clocks on the host's monotonic nanosecond counter, IRQL bookkeeping and debug breaks.
#include "kernel/services/time.h"

#include <cstdio>
#include <cstdlib>

#include <atomic>

#include "guest/guest_access.h"
#include "guest/guest_state.h"
#include "guest/report.h"
#include "host/clock.h"
#include "host/debug.h"
#include "host/thread.h"
#include "kernel/kernel_log.h"

enum : uint64_t { PERF_HZ = 1000000000 };  // host_clock_ns counts nanoseconds

// ---- clocks ----

uint64_t xbox_ScaleCounter(uint64_t c, uint64_t f, uint64_t unit) {
  if (!f) f = 1;
  return (c / f) * unit + (c % f) * unit / f;
}

uint64_t xbox_PerfCounter(void) { return host_clock_ns(); }
uint64_t xbox_PerfFrequency(void) { return PERF_HZ; }
uint64_t xbox_MsClock(void) { return xbox_ScaleCounter(xbox_PerfCounter(), PERF_HZ, 1000); }
uint64_t xbox_Ticks100ns(void) { return xbox_MsClock() * 10000; }

struct SystemTimeBase {
  uint64_t system, counter, frequency;
};

static const SystemTimeBase &system_time_base(void) {
  static const SystemTimeBase base = {(uint64_t)host_system_time_100ns(), xbox_PerfCounter(), xbox_PerfFrequency()};
  return base;
}

void xbox_SystemTimeNow(uint64_t *out) {
  const SystemTimeBase &b = system_time_base();
  *out = b.system + xbox_ScaleCounter(xbox_PerfCounter() - b.counter, b.frequency, 10000000);
}

void xbox_StallMicroseconds(uint32_t n) {
  if (!n) return;
  uint64_t f = xbox_PerfFrequency();
  uint64_t start = xbox_PerfCounter();
  uint64_t counts = (uint64_t)n * f / 1000000;
  while (xbox_PerfCounter() - start < counts) {
  }
}

uint32_t xbox_NtSetSystemTime(uint64_t new_time, uint64_t *previous) {
  (void)new_time;
  if (previous) *previous = host_system_time_100ns();
  xbox_Log(KLOG_WARN, "HAL", "NtSetSystemTime: ignored (not setting system clock)");
  return 0;
}

// ---- IRQL ----

static constinit thread_local uint8_t irql = 0;
static std::atomic<int32_t> raised_threads;
static ReportCounter crossing_lines;
static ReportCounter misuse_lines;
static std::atomic<int> trace_on{-1};

static bool tracing(void) {
  int t = trace_on.load(std::memory_order_relaxed);
  if (t < 0) {
    t = getenv("RECOMP_IRQL_TRACE") != nullptr;
    trace_on.store(t, std::memory_order_relaxed);
  }
  return t;
}

void xbox_IrqlTraceReset(void) {
  report_reset(&crossing_lines);
  report_reset(&misuse_lines);
  trace_on.store(-1);
  raised_threads.store(0);
  irql = 0;
}

static void change(uint8_t level) {
  uint8_t old = irql;
  if ((old < 2) != (level < 2)) {
    bool up = level >= 2;
    int32_t depth = up ? raised_threads.fetch_add(1) + 1 : raised_threads.fetch_sub(1) - 1;
    if (tracing() && report_first(&crossing_lines, 20)) {
      xbox_Print("  [IRQL] tid %lu %s %d->%d depth=%ld\n", (unsigned long)host_current_thread_id(),
                 up ? "raise" : "lower", old, level, (long)depth);
    }
  }
  irql = level;
  uint32_t fs = guest_state().fs_base;
  if (fs)
    if (uint8_t *p = (uint8_t *)guest_ptr(fs + 36, 1)) *(volatile uint8_t *)p = level;
}

uint8_t xbox_IrqlCurrent(void) { return irql; }
int32_t xbox_IrqlRaisedThreads(void) { return raised_threads.load(); }

uint8_t xbox_KfRaiseIrql(uint8_t level) {
  uint8_t old = irql;
  if (level < old)
    xbox_Log(KLOG_WARN, "HAL", "KfRaiseIrql: attempt to lower IRQL from %d to %d (use KfLowerIrql)", old, level);
  change(level);
  return old;
}

void xbox_KfLowerIrql(uint8_t level) {
  uint8_t old = irql;
  if (level > old) {
    if (report_first(&misuse_lines, 20)) {
      xbox_Print("  [IRQLBUG] tid %lu KfLowerIrql(%d) while at %d -- counted as a raise, depth is now stuck\n",
                 (unsigned long)host_current_thread_id(), level, old);
    }
    xbox_Log(KLOG_WARN, "HAL", "KfLowerIrql: attempt to raise IRQL from %d to %d (use KfRaiseIrql)", old, level);
  }
  change(level);
}

uint8_t xbox_IrqlRaiseToDpc(void) {
  uint8_t old = irql;
  change(2);
  return old;
}

uint8_t xbox_IrqlSwap(uint8_t level) {
  uint8_t old = irql;
  if (level != old) change(level);
  return old;
}

void xbox_IrqlSet(uint8_t level) {
  if (level != irql) change(level);
}

// ---- debug ----

void xbox_DbgBreakPoint(void) {
  xbox_Log(KLOG_WARN, "HAL", "DbgBreakPoint called by title");
  if (host_debugger_present()) host_debug_break();
}
