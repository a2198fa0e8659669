// Kernel objects of the title that live in two worlds: host objects behind guest handles, and the
// host object (KeShadow) that stands for a dispatcher object the title built in guest memory, found
// by the object's guest address. Also the guest-side records the kernel fabricates for threads:
// the thread object that answers for a thread handle and the thread record of a new guest thread.
#pragma once
#include <cstdint>

#include "host/waitable.h"
#include "kernel/call/handles.h"

enum : uint32_t {
  KERNEL_OBJECT_HOST = 0x54534F48,  // a KernelHostObject ("HOST")
  KE_SHADOW_COUNT = 4096,
  KE_SHADOW_FREE = 0,
  KE_SHADOW_REGISTERED = 1,   // registered by a kernel initialiser bridge
  KE_SHADOW_TITLE_EVENT = 2,  // an event header the title built itself
  THREAD_OBJECT_COUNT = 64,
  THREAD_OBJECT_BYTES = 320,
  THREAD_RECORD_BYTES = 512,
  THREAD_RECORD_ID_OFFSET = 300,
  THREAD_FIRST_ID = 260,
};

// ---- host objects behind guest handles ----
// A host waitable object (event, mutant, semaphore, timer, thread) as a guest-handle table entry.
struct KernelHostObject {
  KernelObject base;
  HostObject *host;  // one reference, dropped with the record
};
KernelObject *xbox_HostObjectWrap(HostObject *host);  // takes over host's reference; null when host is null
uint32_t xbox_HostObjectHandle(HostObject *host);     // a new guest handle for host (reference taken over); 0 on failure
// The host object a guest handle value stands for, with a reference of its own (close it), or null:
// a table entry holding a host object, or the current-thread pseudo-handle.
HostObject *xbox_HostObjectFromHandle(uint32_t value);

// ---- Ke shadows ----
// address and object non-zero; the entry of the address gets the object (the old one is closed),
// otherwise a free one does ("  [KERNEL] Ke shadow table full; dropping VA 0x%08X" and object closed).
// The table takes over the caller's reference.
void xbox_ShadowRegister(uint32_t guest_va, HostObject *object);
HostObject *xbox_ShadowLookup(uint32_t guest_va);  // a new reference, or null (also for 0)
// With RECOMP_TITLE_KEVENTS on, the host event of the event header the title built at guest_va
// (type byte 0 or 1, size byte 4), made on first use; a new reference, or null. *type gets the header type.
HostObject *xbox_ShadowForTitleEvent(uint32_t guest_va, uint32_t *type);
void xbox_ShadowTableReset(void);  // closes every shadow and reads RECOMP_TITLE_KEVENTS afresh (tests)

// ---- thread objects and thread records ----
// The guest thread object (type 6, signal state at 4, exit status at 288) answering for a guest
// thread handle, refreshed from the host thread; 0 when the table or the guest heap is used up.
uint32_t xbox_ThreadObjectFor(uint32_t guest_handle);
int xbox_IsThreadObject(uint32_t guest_va);  // 1 for an object xbox_ThreadObjectFor handed out
// A new 512-byte thread record copied from the boot thread's (thread block + 40) with the new id at
// +300; 0 when the heap is used up (the id is taken anyway).
uint32_t xbox_NewThreadRecord(uint32_t *id);
void xbox_ThreadObjectsReset(void);  // forgets the thread objects and restarts the ids (tests)
