// The Nt members over events, mutants, semaphores, timers, threads and waits: guest handles turned
// into host objects, the host services of the synchronisation and thread layers, results written
// back through the guest's out pointers.
#include <cstdio>

#include "guest/guest_memory.h"
#include "guest/report.h"
#include "host/waitable.h"
#include "kernel/bridges/bridge_table.h"
#include "kernel/call/handles.h"
#include "kernel/kernel_log.h"
#include "kernel/sync/shadows.h"
#include "kernel/sync/sync.h"
#include "kernel/threads/routines.h"
#include "kernel/threads/threads.h"
#include "kernel/xbox_status.h"

namespace {

// The host object of a guest handle argument, released at the end of the bridge.
struct HandleArg {
  HostObject *object;
  explicit HandleArg(uint32_t k) : object(xbox_HostObjectFromHandle(xbox_Arg(k))) {}
  ~HandleArg() { host_object_close(object); }
  HandleArg(const HandleArg &) = delete;
  HandleArg &operator=(const HandleArg &) = delete;
};

// Stores the guest handle of a created object through argument 0 (0 when creation failed).
uint32_t hand_out(uint32_t status, HostObject *created) {
  uint32_t handle = (int32_t)status >= 0 && created ? xbox_HostObjectHandle(created) : 0;
  if ((int32_t)status >= 0 && created && !handle) status = XBOX_STATUS_INSUFFICIENT_RESOURCES;
  xbox_ArgPut32(0, handle);
  return status;
}

void bridge_NtCancelTimer(void) {  // 185: handle, state out (not written)
  HandleArg timer(0);
  if (host_object_kind(timer.object) == HOST_OBJECT_TIMER) host_timer_cancel(timer.object);
  xbox_Return(0);
}

void bridge_NtClearEvent(void) {  // 186
  HandleArg event(0);
  xbox_Return(xbox_NtClearEvent(event.object));
}

void bridge_NtCreateEvent(void) {  // 189: handle out, attributes, type, initial state
  HostObject *created = nullptr;
  uint32_t status = xbox_NtCreateEvent(&created, xbox_Arg(1), xbox_Arg(2), xbox_Arg(3) & 0xFF);
  status = hand_out(status, created);
  xbox_Print("  [BRIDGE] NtCreateEvent: handle_ptr=0x%08X type=%u init=%u \xE2\x86\x92 status=0x%08X handle=0x%08X\n",
             xbox_Arg(0), xbox_Arg(2), xbox_Arg(3), status, xbox_ArgPtr(0, 4) ? guest_read32(xbox_Arg(0)) : 0u);
  xbox_Return(status);
}

void bridge_NtCreateMutant(void) {  // 192: handle out, attributes, initial owner
  HostObject *created = nullptr;
  uint32_t status = xbox_NtCreateMutant(&created, xbox_Arg(1), xbox_Arg(2) & 0xFF);  // before created is read
  xbox_Return(hand_out(status, created));
}

void bridge_NtCreateSemaphore(void) {  // 193: handle out, attributes, initial, maximum
  HostObject *created = nullptr;
  uint32_t status = xbox_NtCreateSemaphore(&created, xbox_Arg(1), (int32_t)xbox_Arg(2), (int32_t)xbox_Arg(3));
  xbox_Return(hand_out(status, created));
}

void bridge_NtCreateTimer(void) {  // 194: handle out, attributes and type (not used)
  HostObject *timer = host_timer_create(true);
  if (!timer) {
    xbox_Print("  [KERNEL] NtCreateTimer: CreateWaitableTimerW failed (error %u)\n", 0u);
    xbox_Return(XBOX_STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  xbox_Return(hand_out(0, timer));
}

void bridge_NtDuplicateObject(void) {  // 197: source handle, target out, options
  if (!xbox_ArgPtr(1, 4)) {
    xbox_Return(XBOX_STATUS_INVALID_PARAMETER);
    return;
  }
  uint32_t copy = xbox_HandleDuplicate(xbox_Arg(0));
  if (!copy) {
    static ReportCounter reported;
    if (report_first(&reported, 8)) {
      xbox_Print("  [KERNEL] NtDuplicateObject: token=0x%08X handle=%p failed (error %lu)\n", xbox_Arg(0),
                 (void *)nullptr, 6ul);
    }
    xbox_Return(XBOX_STATUS_UNSUCCESSFUL);
    return;
  }
  if (xbox_Arg(2) & 1) xbox_HandleRemove(xbox_Arg(0));  // close the source
  guest_write32(xbox_Arg(1), copy);
  xbox_Return(0);
}

void bridge_NtPulseEvent(void) {  // 205: handle, state out (not written)
  HandleArg event(0);
  if (host_object_kind(event.object) == HOST_OBJECT_EVENT) host_event_pulse(event.object);
  xbox_Return(0);
}

void bridge_NtReleaseMutant(void) {  // 221: handle, previous count out
  HandleArg mutant(0);
  int32_t previous = 0;
  uint32_t status = xbox_NtReleaseMutant(mutant.object, &previous);
  if ((int32_t)status >= 0) xbox_ArgPut32(1, (uint32_t)previous);
  xbox_Return(status);
}

void bridge_NtReleaseSemaphore(void) {  // 222: handle, count, previous count out
  HandleArg semaphore(0);
  int32_t previous = 0;
  uint32_t status = xbox_NtReleaseSemaphore(semaphore.object, (int32_t)xbox_Arg(1), &previous);
  if ((int32_t)status >= 0) xbox_ArgPut32(2, (uint32_t)previous);
  xbox_Return(status);
}

void bridge_NtResumeThread(void) {  // 224: thread handle, previous count out
  HandleArg thread(0);
  uint32_t previous = 0;
  uint32_t status = xbox_NtResumeThread(thread.object, &previous);
  if ((int32_t)status >= 0) xbox_ArgPut32(1, previous);
  xbox_Return(status);
}

void bridge_NtSetEvent(void) {  // 225: handle, previous state out
  HandleArg event(0);
  int32_t previous = 0;
  uint32_t status = xbox_NtSetEvent(event.object, &previous);
  if ((int32_t)status >= 0) xbox_ArgPut32(1, (uint32_t)previous);
  xbox_Return(status);
}

void bridge_NtSuspendThread(void) {  // 231: thread handle, previous count out
  HandleArg thread(0);
  uint32_t previous = 0;
  uint32_t status = xbox_NtSuspendThread(thread.object, &previous);
  if ((int32_t)status >= 0) xbox_ArgPut32(1, previous);
  xbox_Return(status);
}

// The guest's 64-bit timeout at argument k, or null for none (also for an unreadable one).
const int64_t *timeout_arg(uint32_t k) { return (const int64_t *)xbox_ArgPtr(k, 8); }

void bridge_NtWaitForSingleObject(void) {  // 233: handle, alertable, timeout
  if (xbox_AlertableApcsRan(xbox_Arg(1))) return;
  HandleArg object(0);
  xbox_Return(xbox_WaitHandle(object.object, xbox_Arg(1), timeout_arg(2)));
}

void bridge_NtWaitForSingleObjectEx(void) {  // 234: handle, mode, alertable, timeout
  if (xbox_AlertableApcsRan(xbox_Arg(2))) return;
  HandleArg object(0);
  static ReportCounter logged;
  if (report_first(&logged, 20)) {
    xbox_Print("  [KERNEL] NtWaitForSingleObjectEx: token=0x%08X handle=%p timeout=%s\n", xbox_Arg(0),
               (void *)object.object, xbox_Arg(3) ? "finite" : "INFINITE");
  }
  xbox_Return(xbox_NtWaitForSingleObjectEx(object.object, xbox_Arg(1) & 0xFF, xbox_Arg(2), timeout_arg(3)));
}

void bridge_NtWaitForMultipleObjectsEx(void) {  // 235: count, handles, type, mode, alertable, timeout
  if (xbox_AlertableApcsRan(xbox_Arg(4))) return;
  uint32_t count = xbox_Arg(0), array = xbox_Arg(1);
  if (count == 0 || count > HOST_MAXIMUM_WAIT_OBJECTS || !array || !xbox_ArgPtr(1, 4 * count)) {
    xbox_Return(XBOX_STATUS_INVALID_PARAMETER);
    return;
  }
  HostObject *objects[HOST_MAXIMUM_WAIT_OBJECTS];
  for (uint32_t i = 0; i < count; i++) objects[i] = xbox_HostObjectFromHandle(guest_read32(array + 4 * i));
  static ReportCounter logged;
  if (report_first(&logged, 20)) {
    xbox_Print("  [KERNEL] NtWaitForMultipleObjectsEx: count=%u type=%u timeout=%s\n", count, xbox_Arg(2),
               xbox_Arg(5) ? "finite" : "INFINITE");
    for (uint32_t i = 0; i < count; i++)
      xbox_Print("      [%u] token=0x%08X host=%p\n", i, guest_read32(array + 4 * i), (void *)objects[i]);
  }
  uint32_t status = xbox_NtWaitForMultipleObjectsEx(count, objects, xbox_Arg(2), xbox_Arg(4), timeout_arg(5));
  for (uint32_t i = 0; i < count; i++) host_object_close(objects[i]);
  xbox_Return(status);
}

void bridge_NtYieldExecution(void) { xbox_Return(xbox_YieldThread()); }  // 238

const KernelBridgeRow nt_sync_rows[] = {
    {185, bridge_NtCancelTimer},         {186, bridge_NtClearEvent},         {189, bridge_NtCreateEvent},
    {192, bridge_NtCreateMutant},        {193, bridge_NtCreateSemaphore},    {194, bridge_NtCreateTimer},
    {197, bridge_NtDuplicateObject},     {205, bridge_NtPulseEvent},         {221, bridge_NtReleaseMutant},
    {222, bridge_NtReleaseSemaphore},    {224, bridge_NtResumeThread},       {225, bridge_NtSetEvent},
    {231, bridge_NtSuspendThread},       {233, bridge_NtWaitForSingleObject}, {234, bridge_NtWaitForSingleObjectEx},
    {235, bridge_NtWaitForMultipleObjectsEx}, {238, bridge_NtYieldExecution},
};

}  // namespace

const KernelBridgeTable kernel_bridges_nt_sync = {nt_sync_rows, sizeof nt_sync_rows / sizeof nt_sync_rows[0]};
