// Guest handles: the 32-bit values the title holds for host kernel objects.
//
// A GuestHandle is 0x48000000 | index (1..16383). Each entry of the table is a record of its own
// that holds one reference on its object: duplicating a handle makes a second record on the same
// object, and closing one handle leaves the other working. A lookup pins the record while it takes
// a reference on the object, so closing a handle while another thread uses it never frees the
// object under that thread; the object goes when its last reference is released.
#pragma once
#include <atomic>
#include <cstdint>

#include "kernel/xbox_status.h"

enum : uint32_t {
  GUEST_HANDLE_BASE = 0x48000000,
  GUEST_HANDLE_LIMIT = 16383,       // highest index
  GUEST_PSEUDO_HANDLE_MIN = 0xFFFFFFF0,
  GUEST_DVD_HANDLE = 0xDECD0001,    // the DVD device; not in the table
};

// A host kernel object behind guest handles. Kinds are the topics' own; destroy frees the object
// when the last reference goes.
struct KernelObject {
  std::atomic<int32_t> refs;
  uint32_t kind;
  void (*destroy)(KernelObject *object);
};

// ---- objects ----
void xbox_ObjectInit(KernelObject *object, uint32_t kind, void (*destroy)(KernelObject *));  // one reference, the creator's
void xbox_ObjectRetain(KernelObject *object);
void xbox_ObjectRelease(KernelObject *object);  // destroys at the last reference; null is ignored

// ---- handles ----
// The handle of the object (the same one each time), or 0 for a null object or a full table
// ("  [BRIDGE] handle table full"). The table takes a reference of its own on a new entry.
uint32_t xbox_HandleFromHost(KernelObject *object);
uint32_t xbox_HandleDuplicate(uint32_t handle);  // a new handle on the same object; 0 when invalid or full
// 1 when the handle named an entry: it is emptied and its reference dropped (the object lives on
// while others hold references); 0 otherwise.
int xbox_HandleRemove(uint32_t handle);
void xbox_HandleStoreNew(uint32_t guest_va, KernelObject *object);  // writes the object's handle at guest_va (not 0)

enum GuestHandleKind { GUEST_HANDLE_INVALID, GUEST_HANDLE_OBJECT, GUEST_HANDLE_PSEUDO, GUEST_HANDLE_DVD };
struct GuestHandleRef {
  GuestHandleKind kind;
  KernelObject *object;  // GUEST_HANDLE_OBJECT: referenced, released by xbox_HandleRefRelease
  int64_t pseudo;        // GUEST_HANDLE_PSEUDO: the value sign-extended (-1 current process, -2 current thread)
};
// What a guest handle value stands for. Values that are neither a live table entry, a
// pseudo-handle nor the DVD handle are invalid (the caller answers XBOX_STATUS_INVALID_HANDLE).
GuestHandleRef xbox_HandleToHost(uint32_t value);
void xbox_HandleRefRelease(GuestHandleRef *ref);  // drops the reference a lookup took
void xbox_HandleTableReset(void);                 // empties every entry (tests; no other thread may use handles)
