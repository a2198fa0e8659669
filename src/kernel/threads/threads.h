// What the kernel does to guest threads on the title's request: suspension and resumption
// (cooperative through the guest CPU lock while it is on), priorities mapped between the Xbox
// increments and the Windows levels, alerts, delays and yields, and the guest stack slots of the
// kernel's own timer thread.
#pragma once
#include <cstdint>

#include "host/thread.h"

enum : uint32_t {
  SUSPEND_TABLE_SIZE = 128,
  STACK_SLOT_COUNT = 16,
};

// ---- threads that run guest code ----
// Publishes the calling thread's suspension mark (its guest-lock suspend count) in SuspendTable
// under its host thread object, so that suspensions by other threads stop it at its next lock
// acquire. Starting guest threads call it; a self-suspension does it by itself.
void xbox_ThreadAttach(void);
// Clears the calling thread's entry (any suspension with it); threads call it when they end.
void xbox_ThreadDetach(void);

// ---- suspension ----
bool xbox_SuspendPending(void);  // the calling thread's suspend count is above 0 (one atomic read)
int32_t xbox_SuspendCount(HostThread *thread);  // its count in SuspendTable; 0 when it has no entry
// Guest CPU lock on: raises the thread's count in SuspendTable (previous count to *previous), a
// self-suspension returning once resumed; off: suspends the host thread. 0 or 0xC0000001.
uint32_t xbox_NtSuspendThread(HostThread *thread, uint32_t *previous);
// Lowers a count above 0 in SuspendTable, else resumes the host thread. 0 or 0xC0000001.
uint32_t xbox_NtResumeThread(HostThread *thread, uint32_t *previous);
void xbox_SuspendTableReset(void);  // empties the table (tests; no suspended thread may be left)

// ---- priorities ----
int xbox_PriorityToHost(int32_t increment);  // Windows level of an Xbox priority increment
int32_t xbox_PriorityFromHost(int level);    // increment of a Windows level (0 for unknown levels)
int32_t xbox_KeSetBasePriorityThread(HostThread *thread, int32_t increment);  // the previous increment
int32_t xbox_ThreadPriority(HostThread *thread);  // the thread's current increment

// ---- alerts, delays, yields ----
uint32_t xbox_KeAlertThread(HostThread *thread);  // ends its next alertable wait with 0x101; 0 or 0xC0000001
// Sleeps for an interval in 100-ns units (negative relative, at least 1 ms; positive absolute; 0
// yields): 0, 0x101 when alertable and an alert ended it, 0xC000000D without an interval.
uint32_t xbox_DelayExecution(uint32_t alertable, const int64_t *interval);
uint32_t xbox_YieldThread(void);  // 0 after giving up the time slice

// ---- stack slots ----
int32_t xbox_StackSlotClaim(void);  // slot 0..15 for the process's life, or -1 when all are taken
void xbox_StackSlotsReset(void);    // every slot free again (tests)
