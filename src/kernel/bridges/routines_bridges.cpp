// Bridges of timers, interrupts, system threads and guest critical sections.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/guest_access.h"
#include "kernel/bridges/bridge_table.h"
#include "kernel/kernel.h"
#include "kernel/kernel_log.h"
#include "kernel/memory/heap.h"
#include "kernel/sync/critical_sections.h"
#include "kernel/sync/shadows.h"
#include "kernel/threads/cpu_lock.h"
#include "kernel/threads/routines.h"

enum : uint32_t {
  PLACEHOLDER_THREAD_EX = 0xBEEF0001,
  PLACEHOLDER_THREAD = 0xBEEF0002,
  INTERRUPT_VECTOR_OFFSET = 8,
  INTERRUPT_CONNECTED_OFFSET = 24,
};

// ---- timers and interrupts ----

static void bridge_KeCancelTimer(void) {
  uint32_t timer = xbox_Arg(0);
  int was = xbox_TimerCancel(timer);
  xbox_Log(KLOG_DEBUG, "SYNC", "KeCancelTimer: timer=%p, was_inserted=%d", (void *)guest_host_ptr(timer), was);
  xbox_Return((uint32_t)was);
}

static void bridge_KeConnectInterrupt(void) {
  uint32_t interrupt = xbox_Arg(0);
  if (xbox_ArgPtr(0, INTERRUPT_VECTOR_OFFSET + 4)) {
    uint32_t vector = guest_read32(interrupt + INTERRUPT_VECTOR_OFFSET);
    if (vector < INTERRUPT_VECTORS) {
      xbox_InterruptConnect(vector, interrupt);
      xbox_Print("  [KERNEL] KeConnectInterrupt: vector %u -> routine 0x%08X context 0x%08X\n", vector,
                 guest_read32(interrupt), guest_read32(interrupt + 4));
    }
  }
  xbox_Return(1);
}

static void bridge_KeDisconnectInterrupt(void) {
  uint32_t interrupt = xbox_Arg(0);
  uint32_t was = 0;
  if (xbox_ArgPtr(0, INTERRUPT_CONNECTED_OFFSET + 1)) {
    was = guest_read8(interrupt + INTERRUPT_CONNECTED_OFFSET);
    guest_write8(interrupt + INTERRUPT_CONNECTED_OFFSET, 0);
  }
  xbox_Log(KLOG_DEBUG, "HAL", "KeDisconnectInterrupt: interrupt=%p was_connected=%d", (void *)guest_host_ptr(interrupt),
           (int)was);
  xbox_Return(was);
}

static int64_t due_argument(uint32_t k) { return (int64_t)((uint64_t)xbox_Arg(k + 1) << 32 | xbox_Arg(k)); }

static void bridge_KeSetTimer(void) { xbox_TimerSet(xbox_Arg(0), due_argument(1), 0, xbox_Arg(3)); }
static void bridge_KeSetTimerEx(void) { xbox_TimerSet(xbox_Arg(0), due_argument(1), xbox_Arg(3), xbox_Arg(4)); }

// ---- system threads ----

static std::atomic<int> thread_creations{0};

// Hands a started worker to the title: its guest handle through argument k.
static void store_worker(uint32_t k, HostThread *thread) {
  if (!thread) return;
  if (xbox_ArgPtr(k, 4)) {
    uint32_t handle = xbox_HostObjectHandle(thread);
    if (handle) guest_write32(xbox_Arg(k), handle);
  } else {
    host_object_close(thread);
  }
}

static bool workers_inline(void) {
  const char *v = getenv("RECOMP_WORKERS");
  return v && strcmp(v, "inline") == 0;
}

static void bridge_PsCreateSystemThreadEx(void) {
  uint32_t size = xbox_Arg(2), context1 = xbox_Arg(5), context2 = xbox_Arg(6);
  bool suspended = (xbox_Arg(7) & 0xFF) != 0;
  uint32_t routine = xbox_Arg(9);
  int count = thread_creations.fetch_add(1) + 1;
  bool first = count == 1;
  xbox_Print("  [KERNEL] PsCreateSystemThreadEx #%d: routine=0x%08X ctx1=0x%08X ctx2=0x%08X\n", count, routine,
             context1, context2);
  xbox_ArgPut32(0, PLACEHOLDER_THREAD_EX);
  xbox_Return(0);
  if (!routine) return;
  uint32_t id = 0;
  uint32_t record = xbox_NewThreadRecord(&id);
  xbox_ArgPut32(4, id);
  if (first && record && guest_ptr(guest_state().fs_base + TIB_RECORD_OFFSET, 4))
    guest_write32(guest_state().fs_base + TIB_RECORD_OFFSET, record);
  else if (!first)
    kernel_thread.pending_thread_record = record, kernel_thread.pending_tls_bytes = xbox_Arg(3);
  GuestFn fn = xbox_GuestRoutine(routine);
  if (!fn) {
    xbox_Print("  [KERNEL] PsCreateSystemThreadEx: start routine 0x%08X not found in dispatch!\n", routine);
    return;
  }
  if (first) {
    xbox_CallGuest(fn, context1, context2);  // the title's main routine, without the guest lock
    xbox_Print("  [KERNEL] PsCreateSystemThreadEx: main thread returned (g_eax=0x%08X)\n", guest_state().eax);
  } else if (workers_inline()) {
    xbox_Print("  [KERNEL] RECOMP_WORKERS=inline: running worker 0x%08X on this thread\n", routine);
    xbox_CallGuest(fn, context1, context2);
  } else if (uint32_t top = xbox_StackAlloc(size); !top) {
    xbox_Print("  [KERNEL] PsCreateSystemThreadEx: out of thread stacks (asked for %u bytes), running worker 0x%08X "
               "inline\n",
               size, routine);
    xbox_CallGuest(fn, context1, context2);
  } else {
    HostThread *t = xbox_WorkerCreateEx(fn, context1, context2, top, suspended);
    if (!t) xbox_StackFree(top);
    xbox_Print("  [KERNEL] PsCreateSystemThreadEx: spawned worker 0x%08X (ctx=0x%08X, stack top 0x%08X, %u bytes "
               "asked%s)\n",
               routine, context1, top, size, suspended ? ", suspended" : "");
    store_worker(0, t);
  }
  xbox_Return(0);
}

static void bridge_PsCreateSystemThread(void) {
  uint32_t context1 = xbox_Arg(4), context2 = xbox_Arg(5), routine = xbox_Arg(6);
  bool first = thread_creations.fetch_add(1) == 0;
  xbox_ArgPut32(0, PLACEHOLDER_THREAD);
  xbox_Return(0);
  if (!routine) return;
  GuestFn fn = xbox_GuestRoutine(routine);
  if (!fn) {
    xbox_Print("  [KERNEL] PsCreateSystemThread: start routine 0x%08X not found in dispatch!\n", routine);
    return;
  }
  uint32_t top = 0;
  if (first) {
    xbox_CallGuest(fn, context1, context2);  // the title's main routine, without the guest lock
  } else if (!workers_inline() && (top = xbox_StackAllocDefault()) != 0) {
    HostThread *t = xbox_WorkerCreate(fn, context1, context2, top);
    if (!t) xbox_StackFree(top);
    store_worker(0, t);
  } else {
    int took = xbox_GuestLockTake();
    xbox_CallGuest(fn, context1, context2);
    xbox_GuestLockGive(took);
  }
  xbox_Return(0);
}

static void bridge_PsTerminateSystemThread(void) {
  uint32_t status = xbox_Arg(0);
  bool worker = xbox_IsWorker();
  xbox_Print("  [KERNEL] PsTerminateSystemThread: status=0x%08X%s\n", status, worker ? " (worker)" : " (main)");
  xbox_Return(status);
  if (worker) xbox_WorkerExit(status);
}

static void bridge_ObjectOfThreadHandle(void) {
  uint32_t object = 0;
  if (xbox_Arg(1) == xbox_KernelDataBlock() + 64) object = xbox_ThreadObjectFor(xbox_Arg(0));
  xbox_ArgPut32(2, object);
  xbox_Return(0);
}

void xbox_SystemThreadsReset(void) { thread_creations.store(0); }

// ---- critical sections ----

static void bridge_CsInit(void) {
  xbox_CsInit(xbox_Arg(0));
  xbox_Return(0);
}
static void bridge_CsEnter(void) {
  xbox_CsEnter(xbox_Arg(0));
  xbox_Return(0);
}
static void bridge_CsTryEnter(void) { xbox_Return((uint32_t)xbox_CsTryEnter(xbox_Arg(0))); }
static void bridge_CsLeave(void) {
  xbox_CsLeave(xbox_Arg(0));
  xbox_Return(0);
}

static const KernelBridgeRow routine_rows[] = {
    {97, bridge_KeCancelTimer},          {98, bridge_KeConnectInterrupt},
    {100, bridge_KeDisconnectInterrupt}, {149, bridge_KeSetTimer},
    {150, bridge_KeSetTimerEx},          {246, bridge_ObjectOfThreadHandle},
    {254, bridge_PsCreateSystemThread},  {255, bridge_PsCreateSystemThreadEx},
    {258, bridge_PsTerminateSystemThread},
};
const KernelBridgeTable kernel_bridges_routines = {routine_rows, sizeof routine_rows / sizeof routine_rows[0]};

static const KernelBridgeRow cs_rows[] = {
    {277, bridge_CsEnter}, {278, bridge_CsEnter}, {291, bridge_CsInit},
    {294, bridge_CsLeave}, {295, bridge_CsLeave}, {306, bridge_CsTryEnter},
};
const KernelBridgeTable kernel_bridges_cs = {cs_rows, sizeof cs_rows / sizeof cs_rows[0]};
