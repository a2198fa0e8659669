// Kernel synchronisation: the dispatcher objects the title initialises in guest memory (each backed
// by a host object, its Ke shadow), their signalling, the waits with their status and timeout
// conversions, the DPC queue's insert and remove, KeSynchronizeExecution, and the host functions
// behind the handle-based exports (create, set, clear, release, wait by handle).
#pragma once
#include <cstdint>

#include "host/waitable.h"
#include "kernel/xbox_status.h"

enum : uint32_t {
  DPC_QUEUE_SIZE = 64,  // holds at most 63 pending DPCs
};

// ---- conversions ----
// Guest status of a host wait result r over n objects: r < n gives r, an abandoned mutant
// (128 + i, i < n) gives 128 + i, 192 (queued callbacks ran) 0x101, 258 0x102, else 0xC0000001.
uint32_t xbox_WaitStatus(uint32_t r, uint32_t n);
// Milliseconds for a timeout in 100-ns units: null waits forever, 0 polls, negative is relative (at
// least 1 ms), positive an absolute system time (0 once past); finite values clamp to 0xFFFFFFFE.
uint32_t xbox_WaitTimeoutMs(const int64_t *timeout);

// ---- resolving a guest object ----
enum : uint32_t {
  RESOLVE_TITLE_EVENT = 1,  // an event header the title built itself
  RESOLVE_SHADOW = 2,       // a Ke shadow
  RESOLVE_HANDLE = 4,       // a guest handle value
};
struct SyncTarget {
  HostObject *host;         // referenced (xbox_SyncTargetRelease), null when nothing answered
  uint32_t title_event_va;  // the guest event when it is a title-built one, else 0
  uint32_t title_type;      // its header type (0 notification, 1 synchronization)
};
SyncTarget xbox_SyncResolve(uint32_t value, uint32_t order);  // tries the sources of order in that order
void xbox_SyncTargetRelease(SyncTarget *target);
// Sets the event a title event header, Ke shadow or guest handle stands for; its previous state.
uint32_t xbox_SetEventObject(uint32_t value);

// ---- waits on guest objects (Ke) and by host object (Nt) ----
// status of a wait for one guest object (title event, shadow, handle) with a guest timeout pointer
uint32_t xbox_WaitObject(uint32_t object, uint32_t alertable, uint32_t timeout_va);
// status of a wait for count guest objects at objects_va, all of them when wait_type is 0
uint32_t xbox_WaitObjects(uint32_t count, uint32_t objects_va, uint32_t wait_type, uint32_t alertable,
                          uint32_t timeout_va);
uint32_t xbox_NtWaitForMultipleObjectsEx(uint32_t count, HostObject *const *handles, uint32_t wait_type,
                                         uint32_t alertable, const int64_t *timeout);
uint32_t xbox_WaitHandle(HostObject *handle, uint32_t alertable, const int64_t *timeout);
uint32_t xbox_NtWaitForSingleObjectEx(HostObject *handle, uint32_t mode, uint32_t alertable, const int64_t *timeout);

// ---- handle-made objects (the host side of the Nt exports) ----
// Each stores a new host object at *out: 0, 0xC000000D for a null out, 0xC000009A when creation fails.
uint32_t xbox_NtCreateEvent(HostObject **out, uint32_t attributes, uint32_t type, uint32_t initial_state);
uint32_t xbox_NtCreateMutant(HostObject **out, uint32_t attributes, uint32_t initial_owner);
uint32_t xbox_NtCreateSemaphore(HostObject **out, uint32_t attributes, int32_t initial, int32_t maximum);
uint32_t xbox_NtSetEvent(HostObject *handle, int32_t *previous_state);  // 0 or 0xC0000008
uint32_t xbox_NtClearEvent(HostObject *handle);                         // 0 or 0xC0000008
// 0; 0xC0000046 when the caller does not own it; 0xC0000008 otherwise
uint32_t xbox_NtReleaseMutant(HostObject *handle, int32_t *previous_count);
uint32_t xbox_NtReleaseSemaphore(HostObject *handle, int32_t count, int32_t *previous_count);  // 0 or 0xC0000008

// ---- the DPC queue (64 entries; the timer thread drains it) ----
struct DpcEntry {
  uint32_t dpc, argument1, argument2;  // dpc 0: removed, skipped by the drain
};
int xbox_DpcInsert(uint32_t dpc, uint32_t argument1, uint32_t argument2);  // 1 when queued
int xbox_DpcRemove(uint32_t dpc);  // 1 when it was queued (its entries are blanked)
bool xbox_DpcTake(DpcEntry *out);  // the oldest queued DPC, its inserted flag cleared; false when empty
void xbox_DpcQueueReset(void);     // empties the queue (tests)

// ---- reports ----
void xbox_SyncReportsReset(void);  // the once-only and rate-limited lines are printed afresh (tests)
