// Bridges of the debug exports, the bug checks, the clocks and the IRQL calls.
#include <cstdio>

#include "guest/guest_access.h"
#include "host/debug.h"
#include "kernel/bridges/bridge_table.h"
#include "kernel/kernel.h"
#include "kernel/kernel_log.h"
#include "kernel/services/common.h"
#include "kernel/services/time.h"

enum : uint32_t { DEBUG_PRINT_MAX = 512 };

static void bridge_DbgBreakPoint(void) {
  xbox_DbgBreakPoint();
  guest_state().eax = 0;
}

static void bridge_DbgBreakPointWithStatus(void) {
  if (host_debugger_present()) host_debug_break();
  guest_state().eax = 0;
}

// Bytes of the guest text at va up to its NUL, at most max, never ending inside a UTF-8 sequence.
static uint32_t debug_text_length(uint32_t va, uint32_t max) {
  uint32_t n = xbox_GuestTextUnits(va, 1, max);
  // The cut splits a character when the first byte left out continues one: leave out its lead too.
  if (n == max && guest_range_ok(va + n, 1))
    for (uint32_t back = 0; back < 3 && n > 0 && (guest_read8(va + n) & 0xC0) == 0x80; back++) n--;
  return n;
}

static void bridge_DbgPrint(void) {
  uint32_t text = xbox_Arg(0);
  if (xbox_KernelLogBudgetLasts() && text) {
    uint32_t n = debug_text_length(text, DEBUG_PRINT_MAX);
    if (const char *p = (const char *)guest_ptr(text, n ? n : 1)) {
      xbox_Print("%.*s\n", (int)n, p);
    }
  }
  guest_state().eax = 0;
}

static void bridge_KeBugCheck(void) {
  xbox_Print("  [KERNEL] *** KeBugCheck: code=0x%08X ***\n", xbox_Arg(0));
  guest_state().eax = 0;
}

static void bridge_KeBugCheckEx(void) {
  xbox_Print("  [KERNEL] *** KeBugCheckEx: code=0x%08X (0x%08X, 0x%08X, 0x%08X, 0x%08X) ***\n", xbox_Arg(0),
             xbox_Arg(1), xbox_Arg(2), xbox_Arg(3), xbox_Arg(4));
  guest_state().eax = 0;
}

static void bridge_KeQueryInterruptTime(void) { xbox_Return64(xbox_Ticks100ns()); }
static void bridge_KeQueryPerformanceCounter(void) { xbox_Return64(xbox_PerfCounter()); }
static void bridge_KeQueryPerformanceFrequency(void) { xbox_Return64(xbox_PerfFrequency()); }

static void bridge_KeQuerySystemTime(void) {
  uint32_t out = xbox_Arg(0);
  if (out) {
    uint64_t now;
    xbox_SystemTimeNow(&now);
    if (guest_ptr(out, 8)) guest_write64(out, now);
  }
  guest_state().eax = 0;
}

static void bridge_KeRaiseIrqlToDpcLevel(void) { guest_state().eax = xbox_IrqlRaiseToDpc(); }

static void bridge_KeStallExecutionProcessor(void) {
  xbox_StallMicroseconds(xbox_Arg(0));
  guest_state().eax = 0;
}

static void bridge_KfRaiseIrql(void) { guest_state().eax = xbox_KfRaiseIrql((uint8_t)guest_state().ecx); }

static void bridge_KfLowerIrql(void) {
  xbox_KfLowerIrql((uint8_t)guest_state().ecx);
  guest_state().eax = 0;
}

static const KernelBridgeRow hal_rows[] = {
    {5, bridge_DbgBreakPoint},
    {6, bridge_DbgBreakPointWithStatus},
    {8, bridge_DbgPrint},
    {95, bridge_KeBugCheck},
    {96, bridge_KeBugCheckEx},
    {125, bridge_KeQueryInterruptTime},
    {126, bridge_KeQueryPerformanceCounter},
    {127, bridge_KeQueryPerformanceFrequency},
    {128, bridge_KeQuerySystemTime},
    {129, bridge_KeRaiseIrqlToDpcLevel},
    {151, bridge_KeStallExecutionProcessor},
    {160, bridge_KfRaiseIrql},
    {161, bridge_KfLowerIrql},
};

const KernelBridgeTable kernel_bridges_hal = {hal_rows, sizeof hal_rows / sizeof hal_rows[0]};
