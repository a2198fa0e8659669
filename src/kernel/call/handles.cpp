// The lock-free handle table.
//
// Entry word: bit 31 live, bits 0-30 the lookups that have pinned the entry. An entry is claimed by
// compare-and-swap of its object from null; it is freed (object back to null) by whoever drops the
// last pin after the live bit went, or by the remover when nobody had it pinned.
#include "kernel/call/handles.h"

#include <cstdio>

#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "kernel/kernel_log.h"

enum : uint32_t { ENTRY_LIVE = 0x80000000u };

struct HandleEntry {
  std::atomic<KernelObject *> object;
  std::atomic<uint32_t> word;
};

static HandleEntry entries[GUEST_HANDLE_LIMIT];

// ---- objects ----

void xbox_ObjectInit(KernelObject *o, uint32_t kind, void (*destroy)(KernelObject *)) {
  o->refs.store(1, std::memory_order_relaxed);
  o->kind = kind;
  o->destroy = destroy;
}

void xbox_ObjectRetain(KernelObject *o) { o->refs.fetch_add(1, std::memory_order_relaxed); }

void xbox_ObjectRelease(KernelObject *o) {
  if (o && o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1 && o->destroy) o->destroy(o);
}

// ---- entries ----

static void free_entry(HandleEntry *e) {
  KernelObject *o = e->object.load(std::memory_order_acquire);
  e->object.store(nullptr, std::memory_order_release);
  xbox_ObjectRelease(o);
}

static void unpin(HandleEntry *e) {
  if (e->word.fetch_sub(1, std::memory_order_acq_rel) == 1) free_entry(e);
}

// Pins a live entry; false when it is not live.
static bool pin(HandleEntry *e) {
  uint32_t w = e->word.load(std::memory_order_acquire);
  while (w & ENTRY_LIVE)
    if (e->word.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel)) return true;
  return false;
}

static HandleEntry *entry_of(uint32_t handle) {
  if ((handle & 0xFF000000u) != GUEST_HANDLE_BASE) return nullptr;
  uint32_t index = handle & 0x00FFFFFFu;
  if (index < 1 || index > GUEST_HANDLE_LIMIT) return nullptr;
  return &entries[index - 1];
}

static uint32_t claim(KernelObject *o) {
  for (uint32_t i = 0; i < GUEST_HANDLE_LIMIT; i++) {
    KernelObject *expected = nullptr;
    if (entries[i].object.load(std::memory_order_relaxed) ||
        !entries[i].object.compare_exchange_strong(expected, o, std::memory_order_acq_rel))
      continue;
    xbox_ObjectRetain(o);
    entries[i].word.store(ENTRY_LIVE, std::memory_order_release);
    return GUEST_HANDLE_BASE | (i + 1);
  }
  xbox_Print("  [BRIDGE] handle table full\n");
  return 0;
}

uint32_t xbox_HandleFromHost(KernelObject *o) {
  if (!o || o == (KernelObject *)~(uintptr_t)0) return 0;
  for (uint32_t i = 0; i < GUEST_HANDLE_LIMIT; i++)
    if (entries[i].object.load(std::memory_order_acquire) == o &&
        (entries[i].word.load(std::memory_order_acquire) & ENTRY_LIVE))
      return GUEST_HANDLE_BASE | (i + 1);
  return claim(o);
}

uint32_t xbox_HandleDuplicate(uint32_t handle) {
  GuestHandleRef ref = xbox_HandleToHost(handle);
  if (ref.kind != GUEST_HANDLE_OBJECT) return 0;
  uint32_t copy = claim(ref.object);
  xbox_HandleRefRelease(&ref);
  return copy;
}

int xbox_HandleRemove(uint32_t handle) {
  HandleEntry *e = entry_of(handle);
  if (!e) return 0;
  uint32_t w = e->word.load(std::memory_order_acquire);
  do {
    if (!(w & ENTRY_LIVE)) return 0;
  } while (!e->word.compare_exchange_weak(w, w & ~ENTRY_LIVE, std::memory_order_acq_rel));
  if ((w & ~ENTRY_LIVE) == 0) free_entry(e);
  return 1;
}

void xbox_HandleStoreNew(uint32_t guest_va, KernelObject *o) {
  if (!guest_va) return;
  if (guest_ptr(guest_va, 4)) guest_write32(guest_va, xbox_HandleFromHost(o));
}

GuestHandleRef xbox_HandleToHost(uint32_t value) {
  GuestHandleRef ref = {GUEST_HANDLE_INVALID, nullptr, 0};
  if (value >= GUEST_PSEUDO_HANDLE_MIN) {
    ref.kind = GUEST_HANDLE_PSEUDO;
    ref.pseudo = (int64_t)(int32_t)value;
    return ref;
  }
  if (value == GUEST_DVD_HANDLE) {
    ref.kind = GUEST_HANDLE_DVD;
    return ref;
  }
  HandleEntry *e = entry_of(value);
  if (!e || !pin(e)) return ref;
  KernelObject *o = e->object.load(std::memory_order_acquire);
  if (o) {
    xbox_ObjectRetain(o);
    ref.kind = GUEST_HANDLE_OBJECT;
    ref.object = o;
  }
  unpin(e);
  return ref;
}

void xbox_HandleRefRelease(GuestHandleRef *ref) {
  if (ref->kind == GUEST_HANDLE_OBJECT) xbox_ObjectRelease(ref->object);
  ref->kind = GUEST_HANDLE_INVALID;
  ref->object = nullptr;
}

void xbox_HandleTableReset(void) {
  for (HandleEntry &e : entries) {
    if (e.word.load() & ENTRY_LIVE) {
      e.word.store(0);
      free_entry(&e);
    }
  }
}
