// Dispatcher objects, waits, the DPC queue and KeSynchronizeExecution.
#include "kernel/sync/sync.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "guest/report.h"
#include "host/clock.h"
#include "host/thread.h"
#include "kernel/bridges/bridge_table.h"
#include "kernel/kernel.h"
#include "kernel/kernel_log.h"
#include "kernel/sync/shadows.h"
#include "kernel/threads/cpu_lock.h"
#include "kernel/threads/routines.h"
#include "kernel/xbox_status.h"

enum : uint32_t {
  HOST_ERROR_NOT_ENOUGH_MEMORY = 8,  // the error reported when a host object cannot be made
  DISPATCHER_HEADER_BYTES = 16,
  TIMER_BYTES = 40,
  DPC_BYTES = 32,
  INTERRUPT_BYTES = 44,
  COUNTED_OBJECT_BYTES = 32,
  DPC_INSERTED_OFFSET = 2,
};

// ---- conversions ----

uint32_t xbox_WaitStatus(uint32_t r, uint32_t n) {
  if (r < n) return r;
  if (r >= HOST_WAIT_ABANDONED_0 && r - HOST_WAIT_ABANDONED_0 < n) return r;
  if (r == HOST_WAIT_ABANDONED_0) return r;
  if (r == HOST_WAIT_IO_COMPLETION) return XBOX_STATUS_ALERTED;
  if (r == HOST_WAIT_TIMEOUT) return XBOX_STATUS_TIMEOUT;
  return XBOX_STATUS_UNSUCCESSFUL;
}

uint32_t xbox_WaitTimeoutMs(const int64_t *timeout) {
  return host_timeout_ms_from_100ns(timeout, (int64_t)host_system_time_100ns());
}

// A guest timeout pointer read into *value: out is null for a null pointer. False when the
// pointer is not readable guest memory.
static bool guest_timeout(uint32_t va, int64_t *value, const int64_t **out) {
  *out = nullptr;
  if (!va) return true;
  if (!guest_ptr(va, 8)) return false;
  *value = (int64_t)guest_read64(va);
  *out = value;
  return true;
}

// A guest buffer an initialiser writes; a refused one is reported once per export.
static ReportCounter reported_event, reported_mutant, reported_counted, reported_semaphore, reported_timer,
    reported_dpc, reported_interrupt;

static bool init_buffer_ok(uint32_t va, uint32_t bytes, const char *name, ReportCounter *reported) {
  if (va && guest_ptr(va, bytes)) return true;
  if (report_once(reported))
    xbox_Print("  [KERNEL] %s: object 0x%08X (%u bytes) is not in guest memory; left unwritten\n", name, va,
               bytes);
  return false;
}

static void write_header(uint32_t va, uint8_t type, uint8_t size, uint8_t last, uint32_t signal) {
  guest_write8(va, type);
  guest_write8(va + 1, 0);
  guest_write8(va + 2, size);
  guest_write8(va + 3, last);
  guest_write32(va + 4, signal);
  guest_write32(va + 8, 0);
  guest_write32(va + 12, 0);
}

// ---- resolving a guest object ----

SyncTarget xbox_SyncResolve(uint32_t value, uint32_t order) {
  SyncTarget t = {nullptr, 0, 0};
  if ((order & RESOLVE_TITLE_EVENT) && (t.host = xbox_ShadowForTitleEvent(value, &t.title_type))) {
    t.title_event_va = value;
    return t;
  }
  if ((order & RESOLVE_SHADOW) && (t.host = xbox_ShadowLookup(value))) return t;
  if (order & RESOLVE_HANDLE) t.host = xbox_HostObjectFromHandle(value);
  return t;
}

void xbox_SyncTargetRelease(SyncTarget *t) {
  host_object_close(t->host);
  t->host = nullptr;
}

// ---- waits ----

static ReportCounter cuts;  // waits cut to 64 objects

// A wait for more objects than the host takes waits on the first 64, reported at powers of ten.
static uint32_t cut_count(uint32_t count, const char *name) {
  if (count <= HOST_MAXIMUM_WAIT_OBJECTS) return count;
  uint64_t n;
  if (report_first_then_powers(&cuts, 0, &n))
    xbox_Print("  [KERNEL] %s: %u objects, waiting on the first %u (%llu such waits)\n", name, count,
               HOST_MAXIMUM_WAIT_OBJECTS, (unsigned long long)n);
  return HOST_MAXIMUM_WAIT_OBJECTS;
}

static uint32_t wait_hosts(uint32_t n, HostObject *const *objects, bool all, uint32_t alertable,
                           const int64_t *timeout) {
  for (uint32_t i = 0; i < n; i++)
    if (!objects[i]) return XBOX_STATUS_UNSUCCESSFUL;
  uint32_t r = host_wait(n, objects, all, xbox_WaitTimeoutMs(timeout), alertable != 0);
  return xbox_WaitStatus(r, n);
}

// Waits on resolved guest objects. A title event's host event follows its guest state word before
// the wait, and a synchronization event the wait took has its word cleared after it.
static uint32_t wait_targets(SyncTarget *targets, uint32_t n, bool all, uint32_t alertable,
                             uint32_t timeout_va) {
  int64_t value;
  const int64_t *timeout;
  if (!guest_timeout(timeout_va, &value, &timeout)) return XBOX_STATUS_ACCESS_VIOLATION;
  HostObject *objects[HOST_MAXIMUM_WAIT_OBJECTS];
  for (uint32_t i = 0; i < n; i++) {
    objects[i] = targets[i].host;
    if (targets[i].title_event_va && targets[i].host) {
      if (guest_read32(targets[i].title_event_va + 4)) host_event_set(targets[i].host);
      else host_event_reset(targets[i].host);
    }
  }
  uint32_t status = wait_hosts(n, objects, all, alertable, timeout);
  if (status < n)
    for (uint32_t i = 0; i < n; i++)
      if ((all || i == status) && targets[i].title_event_va && targets[i].title_type == 1)
        guest_write32(targets[i].title_event_va + 4, 0);
  return status;
}

static const uint32_t RESOLVE_FOR_WAIT = RESOLVE_TITLE_EVENT | RESOLVE_SHADOW | RESOLVE_HANDLE;

uint32_t xbox_WaitObject(uint32_t object, uint32_t alertable, uint32_t timeout_va) {
  SyncTarget t = xbox_SyncResolve(object, RESOLVE_FOR_WAIT);
  uint32_t status = wait_targets(&t, 1, false, alertable, timeout_va);
  xbox_SyncTargetRelease(&t);
  return status;
}

uint32_t xbox_WaitObjects(uint32_t count, uint32_t objects_va, uint32_t wait_type, uint32_t alertable,
                          uint32_t timeout_va) {
  if (count == 0) return XBOX_STATUS_INVALID_PARAMETER;
  uint32_t n = cut_count(count, "KeWaitForMultipleObjects");
  bool readable = objects_va && guest_ptr(objects_va, 4 * n);
  SyncTarget targets[HOST_MAXIMUM_WAIT_OBJECTS];
  for (uint32_t i = 0; i < n; i++)
    targets[i] = readable ? xbox_SyncResolve(guest_read32(objects_va + 4 * i), RESOLVE_FOR_WAIT)
                          : SyncTarget{nullptr, 0, 0};
  uint32_t status = wait_targets(targets, n, wait_type == 0, alertable, timeout_va);
  for (uint32_t i = 0; i < n; i++) xbox_SyncTargetRelease(&targets[i]);
  return status;
}

uint32_t xbox_NtWaitForMultipleObjectsEx(uint32_t count, HostObject *const *handles, uint32_t wait_type,
                                         uint32_t alertable, const int64_t *timeout) {
  if (count == 0 || !handles) return XBOX_STATUS_INVALID_PARAMETER;
  return wait_hosts(cut_count(count, "NtWaitForMultipleObjectsEx"), handles, wait_type == 0, alertable, timeout);
}

uint32_t xbox_WaitHandle(HostObject *handle, uint32_t alertable, const int64_t *timeout) {
  return wait_hosts(1, &handle, false, alertable, timeout);
}

uint32_t xbox_NtWaitForSingleObjectEx(HostObject *handle, uint32_t mode, uint32_t alertable, const int64_t *timeout) {
  (void)mode;
  return xbox_WaitHandle(handle, alertable, timeout);
}

// ---- handle-made objects ----

static uint32_t store_created(HostObject **out, HostObject *made, const char *failure) {
  if (!made) {
    xbox_Log(KLOG_ERROR, "SYNC", "%s failed (error %u)", failure, HOST_ERROR_NOT_ENOUGH_MEMORY);
    return XBOX_STATUS_INSUFFICIENT_RESOURCES;
  }
  *out = made;
  return XBOX_STATUS_SUCCESS;
}

uint32_t xbox_NtCreateEvent(HostObject **out, uint32_t attributes, uint32_t type, uint32_t initial_state) {
  (void)attributes;
  if (!out) return XBOX_STATUS_INVALID_PARAMETER;
  uint32_t s = store_created(out, host_event_create(type == 0, initial_state != 0), "NtCreateEvent: CreateEventW");
  if (s == XBOX_STATUS_SUCCESS)
    xbox_Log(KLOG_DEBUG, "SYNC", "NtCreateEvent: handle=%p, type=%s, initial=%d", (void *)*out,
             type == 0 ? "notification" : "synchronization", (int)initial_state);
  return s;
}

uint32_t xbox_NtCreateMutant(HostObject **out, uint32_t attributes, uint32_t initial_owner) {
  (void)attributes;
  if (!out) return XBOX_STATUS_INVALID_PARAMETER;
  uint32_t s = store_created(out, host_mutant_create(initial_owner != 0), "NtCreateMutant: CreateMutexW");
  if (s == XBOX_STATUS_SUCCESS)
    xbox_Log(KLOG_DEBUG, "SYNC", "NtCreateMutant: handle=%p initial_owner=%d", (void *)*out, (int)initial_owner);
  return s;
}

uint32_t xbox_NtCreateSemaphore(HostObject **out, uint32_t attributes, int32_t initial, int32_t maximum) {
  (void)attributes;
  if (!out) return XBOX_STATUS_INVALID_PARAMETER;
  uint32_t s =
      store_created(out, host_semaphore_object_create(initial, maximum), "NtCreateSemaphore: CreateSemaphoreW");
  if (s == XBOX_STATUS_SUCCESS)
    xbox_Log(KLOG_DEBUG, "SYNC", "NtCreateSemaphore: handle=%p, initial=%d, max=%d", (void *)*out, initial, maximum);
  return s;
}

uint32_t xbox_NtSetEvent(HostObject *handle, int32_t *previous_state) {
  if (previous_state) *previous_state = 0;
  HostStatus e = host_event_set(handle);
  if (e == HOST_OK) return XBOX_STATUS_SUCCESS;
  xbox_Log(KLOG_ERROR, "SYNC", "NtSetEvent: SetEvent failed for handle %p (error %u)", (void *)handle, e);
  return XBOX_STATUS_INVALID_HANDLE;
}

uint32_t xbox_NtClearEvent(HostObject *handle) {
  HostStatus e = host_event_reset(handle);
  if (e == HOST_OK) return XBOX_STATUS_SUCCESS;
  xbox_Log(KLOG_ERROR, "SYNC", "NtClearEvent: ResetEvent failed (error %u)", e);
  return XBOX_STATUS_INVALID_HANDLE;
}

uint32_t xbox_NtReleaseMutant(HostObject *handle, int32_t *previous_count) {
  HostStatus e = host_mutant_release(handle);
  if (e == HOST_OK) {
    if (previous_count) *previous_count = 0;
    return XBOX_STATUS_SUCCESS;
  }
  xbox_Log(KLOG_ERROR, "SYNC", "NtReleaseMutant: ReleaseMutex failed (error %u)", e);
  return e == HOST_ERROR_NOT_OWNER ? (uint32_t)XBOX_STATUS_MUTANT_NOT_OWNED : (uint32_t)XBOX_STATUS_INVALID_HANDLE;
}

uint32_t xbox_NtReleaseSemaphore(HostObject *handle, int32_t count, int32_t *previous_count) {
  HostStatus e = host_semaphore_object_release(handle, count, previous_count);
  if (e == HOST_OK) return XBOX_STATUS_SUCCESS;
  xbox_Log(KLOG_ERROR, "SYNC", "NtReleaseSemaphore: failed for handle %p (error %u)", (void *)handle, e);
  return XBOX_STATUS_INVALID_HANDLE;
}

// ---- the DPC queue ----

static DpcEntry dpc_queue[DPC_QUEUE_SIZE];
static uint32_t dpc_head, dpc_tail;

static HostMutex *dpc_lock(void) {
  static HostMutex *m = host_mutex_create();
  return m;
}

int xbox_DpcInsert(uint32_t dpc, uint32_t argument1, uint32_t argument2) {
  if (!dpc || !guest_ptr(dpc, DPC_BYTES)) return 0;
  host_mutex_lock(dpc_lock());
  if (guest_read8(dpc + DPC_INSERTED_OFFSET)) {
    host_mutex_unlock(dpc_lock());
    return 0;
  }
  uint32_t next = (dpc_tail + 1) % DPC_QUEUE_SIZE;
  if (next == dpc_head) {
    host_mutex_unlock(dpc_lock());
    xbox_Print("  [KERNEL] DPC queue full, dropping 0x%08X\n", dpc);
    return 0;
  }
  dpc_queue[dpc_tail] = {dpc, argument1, argument2};
  guest_write8(dpc + DPC_INSERTED_OFFSET, 1);
  dpc_tail = next;
  host_mutex_unlock(dpc_lock());
  return 1;
}

int xbox_DpcRemove(uint32_t dpc) {
  if (!dpc || !guest_ptr(dpc, DPC_BYTES)) return 0;
  host_mutex_lock(dpc_lock());
  int was = guest_read8(dpc + DPC_INSERTED_OFFSET) != 0;
  if (was) {
    for (uint32_t i = dpc_head; i != dpc_tail; i = (i + 1) % DPC_QUEUE_SIZE)
      if (dpc_queue[i].dpc == dpc) dpc_queue[i].dpc = 0;
    guest_write8(dpc + DPC_INSERTED_OFFSET, 0);
  }
  host_mutex_unlock(dpc_lock());
  return was;
}

bool xbox_DpcTake(DpcEntry *out) {
  bool found = false;
  host_mutex_lock(dpc_lock());
  while (dpc_head != dpc_tail && !found) {
    *out = dpc_queue[dpc_head];
    dpc_head = (dpc_head + 1) % DPC_QUEUE_SIZE;
    found = out->dpc != 0;
  }
  if (found && guest_ptr(out->dpc, DPC_BYTES)) guest_write8(out->dpc + DPC_INSERTED_OFFSET, 0);
  host_mutex_unlock(dpc_lock());
  return found;
}

void xbox_DpcQueueReset(void) {
  host_mutex_lock(dpc_lock());
  dpc_head = dpc_tail = 0;
  host_mutex_unlock(dpc_lock());
}

void xbox_SyncReportsReset(void) {
  for (ReportCounter *r : {&reported_event, &reported_mutant, &reported_counted, &reported_semaphore,
                           &reported_timer, &reported_dpc, &reported_interrupt})
    report_reset(r);
  report_reset(&cuts);
}

// ---- bridges: initialisers ----

static void bridge_KeInitializeDpc(void) {
  uint32_t dpc = xbox_Arg(0);
  if (init_buffer_ok(dpc, DPC_BYTES, "KeInitializeDpc", &reported_dpc)) {
    memset(guest_ptr(dpc, DPC_BYTES), 0, DPC_BYTES);
    guest_write16(dpc, 19);
    guest_write32(dpc + 12, xbox_Arg(1));
    guest_write32(dpc + 16, xbox_Arg(2));
  }
  guest_state().eax = 0;
}

static void bridge_KeInitializeInterrupt(void) {
  uint32_t interrupt = xbox_Arg(0);
  if (init_buffer_ok(interrupt, INTERRUPT_BYTES, "KeInitializeInterrupt", &reported_interrupt)) {
    memset(guest_ptr(interrupt, INTERRUPT_BYTES), 0, INTERRUPT_BYTES);
    guest_write32(interrupt, xbox_Arg(1));
    guest_write32(interrupt + 4, xbox_Arg(2));
    guest_write32(interrupt + 8, xbox_Arg(3));
  }
  guest_state().eax = 0;
}

// Registers made as the shadow of va; false (with the failure line) when it could not be made.
static bool shadow_made(uint32_t va, HostObject *made, const char *failure) {
  if (!made) {
    xbox_Print("  [KERNEL] %s failed (error %u)\n", failure, HOST_ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  xbox_ShadowRegister(va, made);
  return true;
}

static void bridge_KeInitializeEvent(void) {
  uint32_t event = xbox_Arg(0), type = xbox_Arg(1), state = xbox_Arg(2);
  if (init_buffer_ok(event, DISPATCHER_HEADER_BYTES, "KeInitializeEvent", &reported_event) &&
      shadow_made(event, host_event_create(type == 0, state != 0), "KeInitializeEvent: CreateEventW"))
    write_header(event, type ? 1 : 0, 16, 1, state ? 1 : 0);
  guest_state().eax = 0;
}

static void bridge_KeInitializeMutant(void) {
  uint32_t mutant = xbox_Arg(0), owner = xbox_Arg(1);
  if (init_buffer_ok(mutant, DISPATCHER_HEADER_BYTES, "KeInitializeMutant", &reported_mutant) &&
      shadow_made(mutant, host_mutant_create(owner != 0), "KeInitializeMutant: CreateMutexW"))
    write_header(mutant, 19, 16, 1, owner ? 1 : 0);
  guest_state().eax = 0;
}

static void bridge_InitializeCountedObject(void) {
  uint32_t object = xbox_Arg(0);
  if (init_buffer_ok(object, COUNTED_OBJECT_BYTES, "KeInitializeQueue", &reported_counted)) {
    write_header(object, 0, 0, 1, 0);
    guest_write32(object + 12, xbox_Arg(1));
    for (uint32_t at = 16; at < COUNTED_OBJECT_BYTES; at += 4) guest_write32(object + at, 0);
  }
  guest_state().eax = object;
}

static void bridge_KeInitializeSemaphore(void) {
  uint32_t semaphore = xbox_Arg(0), count = xbox_Arg(1), limit = xbox_Arg(2);
  if (init_buffer_ok(semaphore, DISPATCHER_HEADER_BYTES, "KeInitializeSemaphore", &reported_semaphore) &&
      shadow_made(semaphore, host_semaphore_object_create((int32_t)count, (int32_t)limit),
                  "KeInitializeSemaphore: CreateSemaphoreW"))
    write_header(semaphore, 18, 16, 1, count);
  guest_state().eax = 0;
}

static void bridge_KeInitializeTimerEx(void) {
  uint32_t timer = xbox_Arg(0), type = xbox_Arg(1);
  if (init_buffer_ok(timer, TIMER_BYTES, "KeInitializeTimerEx", &reported_timer)) {
    memset(guest_ptr(timer, TIMER_BYTES), 0, TIMER_BYTES);
    write_header(timer, (uint8_t)(8 + (type & 1)), TIMER_BYTES, 0, 0);
    shadow_made(timer, host_event_create(type == 0, false), "KeInitializeTimerEx: CreateEventW");
  }
  guest_state().eax = 0;
}

// ---- bridges: signalling ----

// Pulse and reset: the host event, and a title event's state word cleared.
static void event_unsignal(HostStatus (*op)(HostObject *)) {
  SyncTarget t = xbox_SyncResolve(xbox_Arg(0), RESOLVE_TITLE_EVENT | RESOLVE_SHADOW);
  if (t.host) op(t.host);
  if (t.title_event_va) guest_write32(t.title_event_va + 4, 0);
  xbox_SyncTargetRelease(&t);
  guest_state().eax = 0;
}

static void bridge_KePulseEvent(void) { event_unsignal(host_event_pulse); }
static void bridge_KeResetEvent(void) { event_unsignal(host_event_reset); }

uint32_t xbox_SetEventObject(uint32_t value) {
  SyncTarget t = xbox_SyncResolve(value, RESOLVE_TITLE_EVENT | RESOLVE_SHADOW | RESOLVE_HANDLE);
  uint32_t result = 0;
  if (t.title_event_va) {
    result = guest_read32(t.title_event_va + 4) != 0;
    guest_write32(t.title_event_va + 4, 1);
    host_event_set(t.host);
  } else if (t.host) {
    result = host_event_set(t.host) == HOST_OK;
  }
  xbox_SyncTargetRelease(&t);
  return result;
}

static void bridge_KeSetEvent(void) { guest_state().eax = xbox_SetEventObject(xbox_Arg(0)); }

static void bridge_KeSetEventBoostPriority(void) {
  SyncTarget t = xbox_SyncResolve(xbox_Arg(0), RESOLVE_SHADOW);
  if (t.host) host_event_set(t.host);
  xbox_SyncTargetRelease(&t);
  guest_state().eax = 0;
}

static void bridge_KeReleaseMutant(void) {
  SyncTarget t = xbox_SyncResolve(xbox_Arg(0), RESOLVE_SHADOW);
  if (t.host) host_mutant_release(t.host);
  xbox_SyncTargetRelease(&t);
  guest_state().eax = 0;
}

static void bridge_KeReleaseSemaphore(void) {
  SyncTarget t = xbox_SyncResolve(xbox_Arg(0), RESOLVE_SHADOW);
  if (t.host) host_semaphore_object_release(t.host, (int32_t)xbox_Arg(2), nullptr);
  xbox_SyncTargetRelease(&t);
  guest_state().eax = 0;
}

// ---- bridges: DPCs, synchronised execution, waits ----

static void bridge_KeInsertQueueDpc(void) { guest_state().eax = xbox_DpcInsert(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2)); }
static void bridge_KeRemoveQueueDpc(void) { guest_state().eax = xbox_DpcRemove(xbox_Arg(0)); }

static void bridge_KeSynchronizeExecution(void) {
  uint32_t routine = xbox_Arg(1), context = xbox_Arg(2);
  GuestFn fn = xbox_GuestRoutine(routine);
  if (!fn) {
    xbox_Print("  [KERNEL] KeSynchronizeExecution: routine 0x%08X not in dispatch\n", routine);
    guest_state().eax = 0;
    return;
  }
  GuestState &g = guest_state();
  uint32_t esp = g.esp;
  g.esp -= 4;
  guest_write32(g.esp, context);
  g.esp -= 4;
  guest_write32(g.esp, 0);
  int took = xbox_GuestLockTake();
  fn();
  xbox_GuestLockGive(took);
  g.esp = esp;  // the bridge never moves ESP, whatever the routine popped
}

static void bridge_KeWaitForMultipleObjects(void) {
  if (xbox_AlertableApcsRan(xbox_Arg(5))) return;
  guest_state().eax = xbox_WaitObjects(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2), xbox_Arg(5), xbox_Arg(6));
}

static void bridge_KeWaitForSingleObject(void) {
  if (xbox_AlertableApcsRan(xbox_Arg(3))) return;
  guest_state().eax = xbox_WaitObject(xbox_Arg(0), xbox_Arg(3), xbox_Arg(4));
}

static const KernelBridgeRow sync_rows[] = {
    {107, bridge_KeInitializeDpc},
    {108, bridge_KeInitializeEvent},
    {109, bridge_KeInitializeInterrupt},
    {110, bridge_KeInitializeMutant},
    {111, bridge_InitializeCountedObject},
    {112, bridge_KeInitializeSemaphore},
    {113, bridge_KeInitializeTimerEx},
    {119, bridge_KeInsertQueueDpc},
    {123, bridge_KePulseEvent},
    {131, bridge_KeReleaseMutant},
    {132, bridge_KeReleaseSemaphore},
    {137, bridge_KeRemoveQueueDpc},
    {138, bridge_KeResetEvent},
    {145, bridge_KeSetEvent},
    {146, bridge_KeSetEventBoostPriority},
    {153, bridge_KeSynchronizeExecution},
    {158, bridge_KeWaitForMultipleObjects},
    {159, bridge_KeWaitForSingleObject},
};

const KernelBridgeTable kernel_bridges_sync = {sync_rows, sizeof sync_rows / sizeof sync_rows[0]};
