// The call gate and the dispatcher: one kernel call of translated code.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>

#include "guest/guest_memory.h"
#include "kernel/kernel.h"
#include "kernel/kernel_log.h"
#include "kernel/services/time.h"
#include "kernel/threads/cpu_lock.h"

constinit thread_local KernelThreadState kernel_thread;

static KernelSlotTable slots;

// Shared counters and once-only marks; they only feed log lines, so relaxed atomics serve.
static std::atomic<uint64_t> ordinal_calls[KERNEL_SLOT_COUNT];
static std::atomic<uint64_t> total_calls;
static std::atomic<uint8_t> slot_warned[KERNEL_SLOT_COUNT];
static std::atomic<uint32_t> last_summary_ms;
static std::atomic<bool> summary_started;
static std::atomic<int64_t> log_budget{-1};  // -1: not read yet
static std::atomic<int> watch_read;          // 0 not read, 1 read
static std::atomic<uint32_t> watch_va;
static std::atomic<uint32_t> watch_last{0xDEADBEEF};

// ---- slot tables ----

const KernelSlotTable *xbox_KernelSlots(void) { return &slots; }

void xbox_KernelSlotBind(uint32_t slot, uint32_t ordinal) {
  if (slot >= KERNEL_SLOT_COUNT) return;
  int bytes = stdcall_args_for_ordinal(ordinal);
  slots.ordinal[slot] = ordinal;
  slots.bridge[slot] = xbox_BridgeForOrdinal(ordinal);
  slots.arg_bytes[slot] = bytes < 0 ? 0 : (uint32_t)bytes;
  slots.no_size[slot] = bytes < 0;
}

void xbox_KernelSlotSet(uint32_t slot, uint32_t ordinal, GuestFn bridge, uint32_t arg_bytes) {
  if (slot >= KERNEL_SLOT_COUNT) return;
  slots.ordinal[slot] = ordinal;
  slots.bridge[slot] = bridge;
  slots.arg_bytes[slot] = arg_bytes;
  slots.no_size[slot] = 0;
}

void xbox_KernelSlotsClear(void) { memset(&slots, 0, sizeof slots); }

// ---- counters and environment ----

static int64_t budget(void) {
  int64_t b = log_budget.load(std::memory_order_relaxed);
  if (b >= 0) return b;
  const char *v = getenv("RECOMP_KERNEL_LOG_BUDGET");
  b = v ? (int64_t)strtoll(v, nullptr, 0) : (int64_t)KERNEL_DEFAULT_LOG_BUDGET;
  if (b < 0) b = 0;
  log_budget.store(b, std::memory_order_relaxed);
  return b;
}

bool xbox_KernelLogBudgetLasts(void) {
  return (int64_t)total_calls.load(std::memory_order_relaxed) <= budget();
}

bool xbox_KernelLogHalfBudgetLasts(void) {
  return (int64_t)total_calls.load(std::memory_order_relaxed) * 2 <= budget();
}

uint64_t xbox_KernelCallCount(uint32_t ordinal) {
  return ordinal < KERNEL_SLOT_COUNT ? ordinal_calls[ordinal].load(std::memory_order_relaxed) : 0;
}

uint64_t xbox_KernelCallTotal(void) { return total_calls.load(std::memory_order_relaxed); }

void xbox_KernelCallStateReset(void) {
  for (uint32_t i = 0; i < KERNEL_SLOT_COUNT; i++) {
    ordinal_calls[i].store(0, std::memory_order_relaxed);
    slot_warned[i].store(0, std::memory_order_relaxed);
  }
  total_calls.store(0);
  last_summary_ms.store(0);
  summary_started.store(false);
  log_budget.store(-1);
  watch_read.store(0);
  watch_va.store(0);
  watch_last.store(0xDEADBEEF);
}

static uint32_t watched_address(void) {
  if (!watch_read.load(std::memory_order_acquire)) {
    const char *v = getenv("RECOMP_KERNEL_WATCH");
    watch_va.store(v ? (uint32_t)strtoul(v, nullptr, 0) : 0, std::memory_order_relaxed);
    watch_read.store(1, std::memory_order_release);
  }
  return watch_va.load(std::memory_order_relaxed);
}

// Up to six ordinals with the highest non-zero counts, highest first, the lower ordinal on ties.
static void print_summary(uint64_t total, uint32_t ordinal, int32_t slot, uint32_t esp) {
  xbox_Print("  [KERNEL] summary: %lld total calls, latest ordinal %u (slot %d) esp=0x%08X\n",
             (long long)total, ordinal, slot, esp);
  uint8_t reported[KERNEL_SLOT_COUNT] = {};
  for (int line = 0; line < 6; line++) {
    uint32_t best = 0;
    uint64_t best_count = 0;
    for (uint32_t o = 0; o < KERNEL_SLOT_COUNT; o++) {
      uint64_t c = ordinal_calls[o].load(std::memory_order_relaxed);
      if (!reported[o] && c > best_count) {
        best = o;
        best_count = c;
      }
    }
    if (!best_count) break;
    reported[best] = 1;
    xbox_Print("  [KERNEL]   ordinal %3d x%llu\n", (int)best, (unsigned long long)best_count);
  }
}

static void maybe_summarise(uint64_t total, uint32_t ordinal, int32_t slot, uint32_t esp) {
  uint32_t now = (uint32_t)xbox_MsClock();
  bool expected = false;
  if (summary_started.compare_exchange_strong(expected, true)) {
    last_summary_ms.store(now, std::memory_order_relaxed);
    return;
  }
  uint32_t last = last_summary_ms.load(std::memory_order_relaxed);
  if (now - last < KERNEL_SUMMARY_MS || total <= KERNEL_SUMMARY_MIN_CALLS) return;
  // One thread prints per period.
  if (!last_summary_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  print_summary(total, ordinal, slot, esp);
}

// ---- the call path ----

GuestFn xbox_KernelThunkResolve(uint32_t target) {
  uint32_t offset = target - KERNEL_THUNK_BASE;
  if (offset >= KERNEL_THUNK_END - KERNEL_THUNK_BASE) return nullptr;
  kernel_thread.kernel_slot = (int32_t)(offset >> 2);
  return xbox_KernelCallGate;
}

void xbox_KernelCallGate(void) {
  GuestKernelWords &k = guest_kernel_words();
  int held = xbox_GuestLockRelease();
  k.call_depth++;
  xbox_KernelDispatch();
  k.call_depth--;
  if (xbox_GuestLockEnabled() && !k.holds_lock && (held || (k.in_guest && k.call_depth == 0)))
    xbox_GuestLockAcquire();
}

void xbox_KernelDispatch(void) {
  GuestState &g = guest_state();
  int32_t slot = kernel_thread.kernel_slot;
  kernel_thread.kernel_slot = -1;  // consumed: a gate reached without a resolve is a bad slot
  if ((uint32_t)slot >= KERNEL_SLOT_COUNT) {
    xbox_Print("  [KERNEL] bad slot %d\n", slot);
    g.eax = 0;
    g.esp += 4;
    return;
  }
  uint32_t ordinal = slots.ordinal[slot];
  uint64_t total = total_calls.fetch_add(1, std::memory_order_relaxed) + 1;
  if (ordinal < KERNEL_SLOT_COUNT) ordinal_calls[ordinal].fetch_add(1, std::memory_order_relaxed);
  bool logged = (int64_t)total <= budget();
  if (logged) {
    xbox_Print("  [KERNEL] #%lld: ordinal %u (slot %d) esp=0x%08X ret=0x%08X\n", (long long)total, ordinal,
               slot, g.esp, guest_read32(g.esp));
  }
  maybe_summarise(total, ordinal, slot, g.esp);

  guest_kernel_words().return_address = guest_read32(g.esp);
  g.esp += 4;

  uint32_t watch = watched_address();
  uint32_t before = 0;
  if (watch) {
    before = guest_read32(watch);
    if (getenv("RECOMP_KERNEL_WATCH_ALL") && before != watch_last.load(std::memory_order_relaxed)) {
      xbox_Print("  [KWATCH] 0x%08X = %08X before ordinal %u (call #%lld)\n", watch, before, ordinal,
                 (long long)total);
      watch_last.store(before, std::memory_order_relaxed);
    }
  }

  if (GuestFn bridge = slots.bridge[slot]) {
    bridge();
  } else {
    if (!slot_warned[slot].exchange(1, std::memory_order_relaxed)) {
      xbox_Print("  [KERNEL] WARNING: no bridge for ordinal %u (slot %d), returning 0\n", ordinal, slot);
      if (slots.no_size[slot])
        xbox_Print("  [KERNEL]   ordinal %u has no entry in stdcall_args_for_ordinal(). If it takes arguments, this "
                   "call is corrupting the caller's stack -- add its argument size there before anything else.\n",
                   ordinal);
    }
    g.eax = 0;
  }
  g.esp += slots.arg_bytes[slot];

  if (watch) {
    uint32_t after = guest_read32(watch);
    if (after != before)
      xbox_Print("  [KWATCH] ordinal %u changed Xbox VA 0x%08X: %08X -> %08X\n", ordinal, watch, before, after);
  }
  if (logged) xbox_Print("  [KERNEL] \xE2\x86\x92 returned 0x%08X\n", g.eax);
}

// ---- outward calls ----

static const KernelCallbacks no_callbacks = {};
static std::atomic<const KernelCallbacks *> callbacks{&no_callbacks};

void xbox_KernelSetCallbacks(const KernelCallbacks *c) { callbacks.store(c ? c : &no_callbacks); }

const KernelCallbacks *xbox_KernelGetCallbacks(void) { return callbacks.load(); }

GuestFn xbox_GuestRoutine(uint32_t va) {
  const KernelCallbacks *c = xbox_KernelGetCallbacks();
  GuestFn f = c->host_function ? c->host_function(va) : nullptr;
  if (!f && c->icall_override) f = c->icall_override(va);
  if (!f) f = xbox_KernelThunkResolve(va);
  return f;
}
