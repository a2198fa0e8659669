// Indirect-call diagnostics: the ring, the counters and the two reporters.
#include "guest/icall.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "guest/report.h"
#include "host/thread.h"

uint32_t icall_ring[16];
uint32_t icall_ring_pos;
uint64_t icall_count;
int32_t icall_fail_count;
uint32_t icall_not_code_targets[16];
uint64_t icall_not_code_hits[16];
int32_t icall_not_code_used;

uint32_t guest_code_start;
uint32_t guest_code_end;

// Failures per target, so that one target failing in a loop cannot flood the log.
// Rule: a target's failure is reported at its 1st, 10th, 100th, ... occurrence; failures of
// targets beyond the first 16 distinct ones share one count, reported at the same powers of ten.
static uint32_t fail_targets[16];
static uint64_t fail_hits[16];
static int32_t fail_used;
static uint64_t fail_untracked_hits;

enum { FAIL_DETAIL_REPORTS = 4, STACK_SCAN_WORDS = 256, STACK_SCAN_PRINTED = 12 };

// Two guest threads may report at once (translated code does not always hold the guest CPU lock):
// the reporters' tables and lines are kept under one lock of their own.
static std::atomic<HostMutex *> report_lock;

// The words translated code writes, read as it writes them (icall_record).
static uint64_t calls_so_far(void) { return std::atomic_ref<uint64_t>(icall_count).load(std::memory_order_relaxed); }
static uint32_t ring_word(uint32_t *word) { return std::atomic_ref<uint32_t>(*word).load(std::memory_order_relaxed); }

static bool fail_report_due(uint32_t target) {
  int slot = report_slot(fail_targets, fail_hits, &fail_used, 16, target);
  uint64_t n = slot >= 0 ? ++fail_hits[slot] : ++fail_untracked_hits;
  return report_power_of_ten(n);
}

static uint32_t guest_word_or_zero(uint32_t va) {
  uint32_t w = 0;
  return guest_try_read32(va, &w) ? w : 0;
}

void icall_fail(uint32_t target) {
  HostMutexHold hold(host_mutex_once(&report_lock));
  if (!fail_report_due(target)) return;
  fprintf(stderr, "[ICALL] Failed to resolve VA 0x%08X (total calls: %llu)\n", target,
          (unsigned long long)calls_so_far());
  fprintf(stderr, "  Recent ICALL targets:\n");
  uint32_t pos = ring_word(&icall_ring_pos);
  for (int i = 0; i < 16; i++) {
    uint32_t v = ring_word(&icall_ring[(pos + i) & 15]);
    if (v) fprintf(stderr, "    [%2d] 0x%08X\n", i, v);
  }
  fflush(stderr);
  if (icall_fail_count++ < FAIL_DETAIL_REPORTS) {
    const GuestState &g = guest_state();
    fprintf(stderr,
            "  returning to 0x%08X; eax %08X ebx %08X ecx %08X edx %08X esi %08X edi %08X ebp %08X esp %08X\n"
            "  guest stack, code addresses:",
            guest_word_or_zero(g.esp), g.eax, g.ebx, g.ecx, g.edx, g.esi, g.edi, g.ebp, g.esp);
    int printed = 0;
    for (uint32_t k = 0; guest_code_end && k < STACK_SCAN_WORDS && printed < STACK_SCAN_PRINTED; k++) {
      uint32_t w;
      if (!guest_try_read32(g.esp + 4 * k, &w)) break;  // the stack ends at an unreadable page
      if (w >= guest_code_start && w < guest_code_end) {
        fprintf(stderr, " %08X", w);
        printed++;
      }
    }
    fprintf(stderr, "\n");
  }
  fflush(stderr);
}

void icall_not_code(uint32_t target) {
  HostMutexHold hold(host_mutex_once(&report_lock));
  int slot = report_slot(icall_not_code_targets, icall_not_code_hits, &icall_not_code_used, 16, target);
  if (slot < 0) return;
  uint64_t n = ++icall_not_code_hits[slot];
  if (!report_power_of_ten(n)) return;
  fprintf(stderr,
          "[ICALL] target 0x%08X is not code -- skipped %llu time(s) (null or wild function pointer, at call #%llu, "
          "returning to 0x%08X)\n",
          target, (unsigned long long)n, (unsigned long long)calls_so_far(), guest_word_or_zero(guest_state().esp));
  fflush(stderr);
}

void icall_reset(void) {
  memset(icall_ring, 0, sizeof icall_ring);
  icall_ring_pos = 0;
  icall_count = 0;
  icall_fail_count = 0;
  memset(icall_not_code_targets, 0, sizeof icall_not_code_targets);
  memset(icall_not_code_hits, 0, sizeof icall_not_code_hits);
  icall_not_code_used = 0;
  fail_used = 0;
  fail_untracked_hits = 0;
}
