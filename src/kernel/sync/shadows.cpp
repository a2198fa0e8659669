// Host objects behind guest handles, the Ke shadow table, title-built events and the thread
// objects and records.
#include "kernel/sync/shadows.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "guest/report.h"
#include "host/thread.h"
#include "kernel/kernel_log.h"
#include "kernel/memory/heap.h"
#include "kernel/memory/layout.h"

// ---- host objects behind guest handles ----

static void host_object_destroy(KernelObject *o) {
  KernelHostObject *h = (KernelHostObject *)o;
  host_object_close(h->host);
  delete h;
}

KernelObject *xbox_HostObjectWrap(HostObject *host) {
  if (!host) return nullptr;
  KernelHostObject *h = new KernelHostObject;
  xbox_ObjectInit(&h->base, KERNEL_OBJECT_HOST, host_object_destroy);
  h->host = host;
  return &h->base;
}

uint32_t xbox_HostObjectHandle(HostObject *host) {
  KernelObject *o = xbox_HostObjectWrap(host);
  if (!o) return 0;
  uint32_t handle = xbox_HandleFromHost(o);
  xbox_ObjectRelease(o);  // the table holds its own reference; without an entry the object goes
  return handle;
}

HostObject *xbox_HostObjectFromHandle(uint32_t value) {
  GuestHandleRef ref = xbox_HandleToHost(value);
  HostObject *host = nullptr;
  if (ref.kind == GUEST_HANDLE_OBJECT && ref.object->kind == KERNEL_OBJECT_HOST)
    host = host_object_duplicate(((KernelHostObject *)ref.object)->host);
  else if (ref.kind == GUEST_HANDLE_PSEUDO && ref.pseudo == -2)
    host = host_object_duplicate(host_thread_current());
  xbox_HandleRefRelease(&ref);
  return host;
}

// ---- Ke shadows ----

struct KeShadow {
  uint32_t guest_va;
  HostObject *object;
  uint32_t kind;
};

static KeShadow shadows[KE_SHADOW_COUNT];
static std::atomic<int> title_events_switch{-1};
static ReportCounter title_events_announced;

static HostMutex *shadow_lock(void) {
  static HostMutex *m = host_mutex_create();
  return m;
}

// The entry of an address (any non-free kind), or null.
static KeShadow *shadow_find(uint32_t va) {
  for (KeShadow &s : shadows)
    if (s.kind != KE_SHADOW_FREE && s.guest_va == va) return &s;
  return nullptr;
}

static KeShadow *shadow_free_entry(void) {
  for (KeShadow &s : shadows)
    if (s.kind == KE_SHADOW_FREE) return &s;
  return nullptr;
}

void xbox_ShadowRegister(uint32_t va, HostObject *object) {
  if (!va || !object) {
    host_object_close(object);
    return;
  }
  HostObject *old = nullptr;
  bool dropped = false;
  host_mutex_lock(shadow_lock());
  if (KeShadow *s = shadow_find(va)) {
    if (s->object != object) old = s->object;
    else old = object;  // registered again: the table keeps its one reference
    s->object = object;
  } else if (KeShadow *f = shadow_free_entry()) {
    *f = {va, object, KE_SHADOW_REGISTERED};
  } else {
    dropped = true;
  }
  host_mutex_unlock(shadow_lock());
  if (dropped) {
    xbox_Print("  [KERNEL] Ke shadow table full; dropping VA 0x%08X\n", va);
    host_object_close(object);
  }
  host_object_close(old);
}

HostObject *xbox_ShadowLookup(uint32_t va) {
  if (!va) return nullptr;
  host_mutex_lock(shadow_lock());
  KeShadow *s = shadow_find(va);
  HostObject *o = s ? host_object_duplicate(s->object) : nullptr;
  host_mutex_unlock(shadow_lock());
  return o;
}

static bool title_events_on(void) {
  int s = title_events_switch.load(std::memory_order_acquire);
  if (s < 0) {
    const char *v = getenv("RECOMP_TITLE_KEVENTS");
    s = v && v[0] == '1';
    title_events_switch.store(s, std::memory_order_release);
  }
  return s;
}

HostObject *xbox_ShadowForTitleEvent(uint32_t va, uint32_t *type) {
  if (!title_events_on() || va < 0x10000 || (va & 3) || (va & 0x7C000000) || !guest_ptr(va, 8)) return nullptr;
  uint32_t header = guest_read32(va);
  uint32_t t = header & 0xFF;
  if (t > 1 || ((header >> 16) & 0xFF) != 4) return nullptr;
  if (type) *type = t;
  HostObject *answer = nullptr;
  bool made = false;
  host_mutex_lock(shadow_lock());
  if (KeShadow *s = shadow_find(va)) {
    if (s->kind == KE_SHADOW_TITLE_EVENT) answer = host_object_duplicate(s->object);
  } else if (KeShadow *f = shadow_free_entry()) {
    if (HostObject *e = host_event_create(t == 0, guest_read32(va + 4) != 0)) {
      *f = {va, e, KE_SHADOW_TITLE_EVENT};
      answer = host_object_duplicate(e);
      made = report_first(&title_events_announced, 16);
    }
  }
  host_mutex_unlock(shadow_lock());
  if (made)
    xbox_Print("  [KERNEL] event 0x%08X built by the title: host event created (%s)\n", va,
               t == 0 ? "notification" : "synchronization");
  return answer;
}

void xbox_ShadowTableReset(void) {
  host_mutex_lock(shadow_lock());
  for (KeShadow &s : shadows) {
    if (s.kind != KE_SHADOW_FREE) host_object_close(s.object);
    s = {};
  }
  report_reset(&title_events_announced);
  host_mutex_unlock(shadow_lock());
  title_events_switch.store(-1, std::memory_order_release);
}

// ---- thread objects and thread records ----

enum : uint32_t { THREAD_OBJECT_TYPE = 6, THREAD_SIGNAL_OFFSET = 4, THREAD_EXIT_OFFSET = 288 };

struct ThreadObjectEntry {
  uint32_t guest_handle, guest_va;
};

static ThreadObjectEntry thread_objects[THREAD_OBJECT_COUNT];
static uint32_t thread_object_count;
static std::atomic<uint32_t> next_thread_id{THREAD_FIRST_ID - 4};

static HostMutex *thread_object_lock(void) {
  static HostMutex *m = host_mutex_create();
  return m;
}

static void thread_object_refresh(uint32_t handle, uint32_t va) {
  uint32_t code = HOST_STILL_ACTIVE;
  bool ended = false;
  if ((handle & 0xFF000000u) == GUEST_HANDLE_BASE) {
    HostObject *t = xbox_HostObjectFromHandle(handle);
    ended = host_thread_exit_code(t, &code) && code != HOST_STILL_ACTIVE;
    host_object_close(t);
  }
  guest_write32(va + THREAD_SIGNAL_OFFSET, ended ? 1 : 0);
  if (ended) guest_write32(va + THREAD_EXIT_OFFSET, code);
}

uint32_t xbox_ThreadObjectFor(uint32_t handle) {
  uint32_t va = 0;
  host_mutex_lock(thread_object_lock());
  for (uint32_t i = 0; i < thread_object_count && !va; i++)
    if (thread_objects[i].guest_handle == handle) va = thread_objects[i].guest_va;
  if (!va && thread_object_count < THREAD_OBJECT_COUNT) {
    va = xbox_GuestAlloc(THREAD_OBJECT_BYTES, 16);  // zero-filled
    if (va) {
      guest_write32(va, THREAD_OBJECT_TYPE);
      thread_objects[thread_object_count++] = {handle, va};
    }
  }
  host_mutex_unlock(thread_object_lock());
  if (va) thread_object_refresh(handle, va);
  return va;
}

int xbox_IsThreadObject(uint32_t va) {
  int found = 0;
  host_mutex_lock(thread_object_lock());
  for (uint32_t i = 0; i < thread_object_count && !found; i++) found = va && thread_objects[i].guest_va == va;
  host_mutex_unlock(thread_object_lock());
  return found;
}

uint32_t xbox_NewThreadRecord(uint32_t *id) {
  uint32_t va = xbox_GuestAlloc(THREAD_RECORD_BYTES, 16);
  uint32_t new_id = next_thread_id.fetch_add(4) + 4;
  if (id) *id = new_id;
  uint8_t *record = va ? (uint8_t *)guest_ptr(va, THREAD_RECORD_BYTES) : nullptr;
  if (!record) return 0;
  uint32_t source = guest_ptr(GUEST_TIB_VA + 40, 4) ? guest_read32(GUEST_TIB_VA + 40) : 0;
  const uint8_t *from = source ? (const uint8_t *)guest_ptr(source, THREAD_RECORD_BYTES) : nullptr;
  if (from) memmove(record, from, THREAD_RECORD_BYTES);  // else it stays as the heap gave it: zero-filled
  guest_write32(va + THREAD_RECORD_ID_OFFSET, new_id);
  return va;
}

void xbox_ThreadObjectsReset(void) {
  host_mutex_lock(thread_object_lock());
  thread_object_count = 0;
  host_mutex_unlock(thread_object_lock());
  next_thread_id.store(THREAD_FIRST_ID - 4);
}
