// One process-wide host mutex and the per-thread held and in-guest words.
#include "kernel/threads/cpu_lock.h"

#include <cstdio>
#include <cstdlib>

#include "guest/guest_state.h"
#include "guest/report.h"
#include "host/clock.h"
#include "host/thread.h"
#include "kernel/kernel_log.h"

static std::atomic<int> lock_switch{-1};  // -1 not read, 0 off, 1 on
static HostMutex *cpu_lock;
static ReportCounter announced;
static constinit thread_local std::atomic<int32_t> suspend_count{0};

static HostMutex *the_lock(void) {
  static HostMutex *l = host_mutex_create();
  return l;
}

int xbox_GuestLockEnabled(void) {
  int s = lock_switch.load(std::memory_order_acquire);
  if (s >= 0) return s;
  const char *v = getenv("RECOMP_GUEST_LOCK");
  s = v && v[0] == '1';
  if (s) {
    cpu_lock = the_lock();
    if (!cpu_lock) {
      xbox_Print("  [KERNEL] guest CPU lock cannot be made; guest threads run unlocked\n");
      s = 0;
    } else if (report_once(&announced)) {
      xbox_Print("  [KERNEL] guest CPU lock on: one guest thread runs at a time\n");
    }
  }
  lock_switch.store(s, std::memory_order_release);
  return s;
}

int xbox_GuestLockQuery(void) { return xbox_GuestLockEnabled(); }

void xbox_GuestLockSwitchReload(void) { lock_switch.store(-1, std::memory_order_release); }

std::atomic<int32_t> *xbox_GuestLockSuspendCount(void) { return &suspend_count; }

void xbox_GuestLockAcquire(void) {
  if (!xbox_GuestLockEnabled()) return;  // callers test first; an off lock has nothing to take
  for (;;) {
    while (suspend_count.load(std::memory_order_acquire) > 0) host_delay_ns(1000000);
    host_mutex_lock(cpu_lock);
    if (suspend_count.load(std::memory_order_acquire) <= 0) break;
    // Suspended while waiting: give the turn away so the thread that suspended us can go on.
    host_mutex_unlock(cpu_lock);
  }
  guest_kernel_words().holds_lock = 1;
}

static void release_held(void) {
  guest_kernel_words().holds_lock = 0;
  host_mutex_unlock(cpu_lock);
}

int xbox_GuestLockTake(void) {
  if (!xbox_GuestLockEnabled() || guest_kernel_words().holds_lock) return 0;
  xbox_GuestLockAcquire();
  return 1;
}

void xbox_GuestLockGive(int took) {
  if (took && guest_kernel_words().holds_lock) release_held();
}

void xbox_GuestEnter(void) {
  guest_kernel_words().in_guest = 1;
  if (xbox_GuestLockEnabled() && !guest_kernel_words().holds_lock) xbox_GuestLockAcquire();
}

void xbox_GuestLeave(void) {
  if (guest_kernel_words().holds_lock) release_held();
  guest_kernel_words().in_guest = 0;
}

int xbox_GuestLockRelease(void) {
  if (!guest_kernel_words().holds_lock) return 0;
  release_held();
  return 1;
}

void xbox_GuestLockReacquire(int was_held) {
  if (was_held && !guest_kernel_words().holds_lock && xbox_GuestLockEnabled()) xbox_GuestLockAcquire();
}
