// SuspendTable, priorities, alerts, delays and stack slots.
//
// SuspendTable entries are keyed by the host thread object, which the entry holds a reference on,
// so an ended thread's object (and its id) can never be mistaken for a new thread's while the entry
// lives. A thread that runs guest code attaches its suspension mark (the guest-lock suspend count,
// one atomic of its own) and detaches it when it ends; the count in the entry is mirrored into the
// mark, which is all the guest CPU lock reads.
#include "kernel/threads/threads.h"

#include <atomic>
#include <climits>

#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "host/clock.h"
#include "kernel/bridges/bridge_table.h"
#include "kernel/kernel_log.h"
#include "kernel/sync/shadows.h"
#include "kernel/sync/sync.h"
#include "kernel/threads/cpu_lock.h"
#include "kernel/threads/routines.h"
#include "kernel/xbox_status.h"

struct SuspendEntry {
  HostThread *thread;            // null: free
  std::atomic<int32_t> *mark;    // the thread's own suspend count once it attached, else null
  int32_t count;
};

static SuspendEntry suspend_table[SUSPEND_TABLE_SIZE];

static HostMutex *suspend_lock(void) {
  static HostMutex *m = host_mutex_create();
  return m;
}

static void entry_publish(SuspendEntry *e) {
  if (e->mark) e->mark->store(e->count, std::memory_order_release);
}

static void entry_clear(SuspendEntry *e) {
  host_object_close(e->thread);
  *e = {nullptr, nullptr, 0};
}

// The entry of thread, made in a free entry when create is set; null when missing or the table is
// full. Caller holds the lock.
static SuspendEntry *entry_find(HostThread *thread, bool create) {
  SuspendEntry *free_entry = nullptr;
  for (SuspendEntry &e : suspend_table) {
    if (e.thread == thread) return &e;
    if (!e.thread && !free_entry) free_entry = &e;
  }
  if (!create || !free_entry) return nullptr;
  *free_entry = {host_object_duplicate(thread), nullptr, 0};
  return free_entry;
}

// An entry that holds nothing any more goes.
static void entry_settle(SuspendEntry *e) {
  if (e && !e->mark && e->count == 0) entry_clear(e);
}

// ---- threads that run guest code ----

void xbox_ThreadAttach(void) {
  host_mutex_lock(suspend_lock());
  if (SuspendEntry *e = entry_find(host_thread_current(), true)) {
    e->mark = xbox_GuestLockSuspendCount();
    entry_publish(e);
  }
  host_mutex_unlock(suspend_lock());
}

void xbox_ThreadDetach(void) {
  host_mutex_lock(suspend_lock());
  if (SuspendEntry *e = entry_find(host_thread_current(), false)) {
    if (e->mark) e->mark->store(0, std::memory_order_release);
    entry_clear(e);
  }
  host_mutex_unlock(suspend_lock());
}

// ---- suspension ----

bool xbox_SuspendPending(void) { return xbox_GuestLockSuspendCount()->load(std::memory_order_acquire) > 0; }

int32_t xbox_SuspendCount(HostThread *thread) {
  host_mutex_lock(suspend_lock());
  SuspendEntry *e = thread ? entry_find(thread, false) : nullptr;
  int32_t count = e ? e->count : 0;
  host_mutex_unlock(suspend_lock());
  return count;
}

static bool is_thread(HostThread *thread) { return host_object_kind(thread) == HOST_OBJECT_THREAD; }

uint32_t xbox_NtSuspendThread(HostThread *thread, uint32_t *previous) {
  if (!is_thread(thread)) return XBOX_STATUS_UNSUCCESSFUL;
  if (!xbox_GuestLockQuery()) {
    int32_t r = host_thread_suspend(thread);
    if (r < 0) {
      xbox_Log(KLOG_ERROR, "THREAD", "NtSuspendThread: SuspendThread failed (error %u)", HOST_ERROR_INVALID_HANDLE);
      return XBOX_STATUS_UNSUCCESSFUL;
    }
    if (previous) *previous = (uint32_t)r;
    xbox_Log(KLOG_DEBUG, "THREAD", "NtSuspendThread: thread=%p previous_count=%u", (void *)thread, (uint32_t)r);
    return XBOX_STATUS_SUCCESS;
  }
  bool self = thread == host_thread_current();
  if (self) xbox_ThreadAttach();
  int32_t before = 0;
  host_mutex_lock(suspend_lock());
  if (SuspendEntry *e = entry_find(thread, true)) {
    before = e->count++;
    entry_publish(e);
  }
  host_mutex_unlock(suspend_lock());
  if (previous) *previous = (uint32_t)before;
  if (self)
    while (xbox_SuspendPending()) host_sleep(1, false);
  return XBOX_STATUS_SUCCESS;
}

uint32_t xbox_NtResumeThread(HostThread *thread, uint32_t *previous) {
  if (!is_thread(thread)) return XBOX_STATUS_UNSUCCESSFUL;
  if (xbox_GuestLockQuery()) {
    bool lowered = false;
    int32_t before = 0;
    host_mutex_lock(suspend_lock());
    SuspendEntry *e = entry_find(thread, false);
    if (e && e->count > 0) {
      before = e->count--;
      entry_publish(e);
      entry_settle(e);
      lowered = true;
    }
    host_mutex_unlock(suspend_lock());
    if (lowered) {
      if (previous) *previous = (uint32_t)before;
      return XBOX_STATUS_SUCCESS;
    }
  }
  int32_t r = host_thread_resume(thread);
  if (r < 0) {
    xbox_Log(KLOG_ERROR, "THREAD", "NtResumeThread: ResumeThread failed (error %u)", HOST_ERROR_INVALID_HANDLE);
    return XBOX_STATUS_UNSUCCESSFUL;
  }
  if (previous) *previous = (uint32_t)r;
  xbox_Log(KLOG_DEBUG, "THREAD", "NtResumeThread: thread=%p previous_count=%u", (void *)thread, (uint32_t)r);
  return XBOX_STATUS_SUCCESS;
}

void xbox_SuspendTableReset(void) {
  host_mutex_lock(suspend_lock());
  for (SuspendEntry &e : suspend_table) {
    if (e.mark) e.mark->store(0, std::memory_order_release);
    if (e.thread) entry_clear(&e);
  }
  host_mutex_unlock(suspend_lock());
}

// ---- priorities ----

struct PriorityRow {
  int32_t lowest_increment;  // the row holds from here up to the next row
  int level;
};
static const PriorityRow priority_rows[] = {
    {INT32_MIN, -15}, {-14, -2}, {-1, -1}, {0, 0}, {1, 1}, {2, 2}, {3, 15},
};
static const int known_levels[] = {1, 2, 15, -15, -2, -1};

int xbox_PriorityToHost(int32_t increment) {
  int level = priority_rows[0].level;
  for (const PriorityRow &r : priority_rows)
    if (increment >= r.lowest_increment) level = r.level;
  return level;
}

int32_t xbox_PriorityFromHost(int level) {
  for (int known : known_levels)
    if (level == known) return level;
  return 0;
}

int32_t xbox_ThreadPriority(HostThread *thread) { return xbox_PriorityFromHost(host_thread_get_priority(thread)); }

int32_t xbox_KeSetBasePriorityThread(HostThread *thread, int32_t increment) {
  int32_t before = xbox_ThreadPriority(thread);
  int level = xbox_PriorityToHost(increment);
  host_thread_set_priority(thread, level);
  xbox_Log(KLOG_DEBUG, "THREAD", "KeSetBasePriorityThread: thread=%p, increment=%d (win32=%d), prev=%d",
           (void *)thread, increment, level, before);
  return before;
}

// ---- alerts, delays, yields ----

uint32_t xbox_KeAlertThread(HostThread *thread) {
  if (host_thread_alert(thread)) return XBOX_STATUS_SUCCESS;
  xbox_Log(KLOG_WARN, "THREAD", "KeAlertThread: QueueUserAPC failed (error %u)", HOST_ERROR_INVALID_HANDLE);
  return XBOX_STATUS_UNSUCCESSFUL;
}

uint32_t xbox_DelayExecution(uint32_t alertable, const int64_t *interval) {
  if (!interval) return XBOX_STATUS_INVALID_PARAMETER;
  if (*interval == 0) return xbox_YieldThread();
  int64_t now = (int64_t)host_system_time_100ns();
  if (*interval > 0 && *interval - now < 1) return XBOX_STATUS_SUCCESS;
  uint32_t ms = host_timeout_ms_from_100ns(interval, now);
  uint32_t r = host_sleep(ms, alertable != 0);
  return alertable && r == HOST_WAIT_IO_COMPLETION ? XBOX_STATUS_ALERTED : XBOX_STATUS_SUCCESS;
}

uint32_t xbox_YieldThread(void) {
  host_yield();
  return XBOX_STATUS_SUCCESS;
}

// ---- stack slots ----

static std::atomic<uint32_t> stack_slots[STACK_SLOT_COUNT];

int32_t xbox_StackSlotClaim(void) {
  for (int32_t i = 0; i < (int32_t)STACK_SLOT_COUNT; i++) {
    uint32_t expected = 0;
    if (stack_slots[i].compare_exchange_strong(expected, 1)) return i;
  }
  return -1;
}

void xbox_StackSlotsReset(void) {
  for (std::atomic<uint32_t> &s : stack_slots) s.store(0);
}

// ---- bridges ----

static void bridge_KeAlertThread(void) {
  HostObject *thread = xbox_HostObjectFromHandle(xbox_Arg(0));
  guest_state().eax = xbox_KeAlertThread(thread);
  host_object_close(thread);
}

static void bridge_KeDelayExecutionThread(void) {
  if (xbox_AlertableApcsRan(xbox_Arg(1))) return;
  uint32_t va = xbox_Arg(2);
  if (va && !guest_ptr(va, 8)) {
    guest_state().eax = XBOX_STATUS_ACCESS_VIOLATION;
    return;
  }
  int64_t interval = va ? (int64_t)guest_read64(va) : 0;
  guest_state().eax = xbox_DelayExecution(xbox_Arg(1), va ? &interval : nullptr);
}

// A guest thread object has no host thread behind it, so its priority reads as 0.
static void bridge_KeQueryBasePriorityThread(void) { guest_state().eax = (uint32_t)xbox_ThreadPriority(nullptr); }

static void bridge_KeSetBasePriorityThread(void) {
  guest_state().eax = (uint32_t)xbox_KeSetBasePriorityThread(nullptr, (int32_t)xbox_Arg(1));
}

// The previous host suspend count of the handle's thread after op; 0 for 0, all ones on failure.
static uint32_t by_handle(uint32_t value, int32_t (*op)(HostThread *)) {
  if (!value) return 0;
  HostObject *thread = xbox_HostObjectFromHandle(value);
  int32_t r = op(thread);
  host_object_close(thread);
  return r < 0 ? 0xFFFFFFFFu : (uint32_t)r;
}

static void bridge_KeResumeThread(void) { guest_state().eax = by_handle(xbox_Arg(0), host_thread_resume); }
static void bridge_KeSuspendThread(void) { guest_state().eax = by_handle(xbox_Arg(0), host_thread_suspend); }

static const KernelBridgeRow thread_rows[] = {
    {93, bridge_KeAlertThread},
    {99, bridge_KeDelayExecutionThread},
    {124, bridge_KeQueryBasePriorityThread},
    {140, bridge_KeResumeThread},
    {143, bridge_KeSetBasePriorityThread},
    {152, bridge_KeSuspendThread},
};

const KernelBridgeTable kernel_bridges_threads = {thread_rows, sizeof thread_rows / sizeof thread_rows[0]};
