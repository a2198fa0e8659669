// Guest critical sections on recursive host locks, found through a growing open-addressed map.
#include "kernel/sync/critical_sections.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/guest_access.h"
#include "guest/guest_state.h"
#include "guest/icall.h"
#include "guest/report.h"
#include "kernel/kernel_log.h"
#include "kernel/threads/threads.h"

struct CsLock {
  HostMutex *mutex;
  std::atomic<uint32_t> owner{0};  // host thread id of the holder, 0 when free
  std::atomic<int32_t> depth{0};    // written by the holder only
  std::atomic<uint32_t> caller{0};  // guest return address of the kernel call that took it
};

// An open-addressed table of guest addresses to locks. Entries are never removed and a filled
// key never changes, so searches read it without a lock: an insert writes the lock before it
// publishes the key, and growth publishes a new table, keeping the old ones for searches still in
// them (an address missing there is looked up again under the insert lock).
struct CsTable {
  uint32_t size;  // a power of two
  std::atomic<uint32_t> *keys;  // guest address, 0 = empty
  CsLock **locks;
  CsTable *older;
};

// Never destroyed: guest threads may still take guest locks while the process ends.
static std::atomic<CsTable *> cs_table{nullptr};
static uint32_t cs_entries = 0;  // under the insert lock
static std::atomic<long> enters{0}, leaves{0}, contentions{0};

static HostMutex *insert_lock(void) {
  static HostMutex *m = host_mutex_create();
  return m;
}

struct CsSwitches {
  bool single, trace, trace_all;
  uint32_t watch;
};
static CsSwitches switches = {};
static std::atomic<bool> switches_read{false};  // switches is written once, before this is set
static CsLock *single_lock = nullptr;

static const CsSwitches &cs_switches(void) {
  if (switches_read.load(std::memory_order_acquire)) return switches;
  host_mutex_lock(insert_lock());
  if (!switches_read.load(std::memory_order_relaxed)) {
    const char *mode = getenv("RECOMP_CS_MODE");
    const char *trace = getenv("RECOMP_CS_TRACE_CRT");
    const char *watch = getenv("RECOMP_CS_WATCH");
    switches.single = mode && strcmp(mode, "single") == 0;
    switches.trace = trace != nullptr;
    switches.trace_all = trace && strcmp(trace, "all") == 0;
    switches.watch = watch ? (uint32_t)strtoul(watch, nullptr, 0) : 0;
    switches_read.store(true, std::memory_order_release);
  }
  host_mutex_unlock(insert_lock());
  return switches;
}

// The calling thread's host id, asked of the system once per thread (enter and leave need it every time).
static uint32_t my_thread_id(void) {
  static constinit thread_local uint32_t id = 0;
  if (!id) id = host_current_thread_id();
  return id;
}

static CsLock *lock_new(void) {
  CsLock *l = new CsLock;
  l->mutex = host_mutex_create();
  return l;
}

static CsLock *table_find(const CsTable *t, uint32_t key) {
  if (!t) return nullptr;
  uint32_t mask = t->size - 1;
  for (uint32_t i = (key >> 4) & mask, n = 0; n <= mask; i = (i + 1) & mask, n++) {
    uint32_t k = t->keys[i].load(std::memory_order_acquire);
    if (k == key) return t->locks[i];
    if (!k) return nullptr;
  }
  return nullptr;
}

static void table_place(CsTable *t, uint32_t key, CsLock *lock) {
  uint32_t mask = t->size - 1;
  uint32_t i = (key >> 4) & mask;
  while (t->keys[i].load(std::memory_order_relaxed)) i = (i + 1) & mask;
  t->locks[i] = lock;
  t->keys[i].store(key, std::memory_order_release);
}

static CsTable *table_new(uint32_t size, CsTable *older) {
  CsTable *t = new CsTable{size, new std::atomic<uint32_t>[size], new CsLock *[size](), older};
  for (uint32_t i = 0; i < size; i++) t->keys[i].store(0, std::memory_order_relaxed);
  return t;
}

// The current table, doubled first when it is half full, so searches stay short and an empty entry
// always exists. Caller holds the insert lock.
static CsTable *table_with_room(void) {
  CsTable *t = cs_table.load(std::memory_order_relaxed);
  if (t && (cs_entries + 1) * 2 <= t->size) return t;
  CsTable *grown = table_new(t ? t->size * 2 : (uint32_t)CS_MAP_INITIAL, t);
  if (t)
    for (uint32_t i = 0; i < t->size; i++)
      if (uint32_t k = t->keys[i].load(std::memory_order_relaxed)) table_place(grown, k, t->locks[i]);
  cs_table.store(grown, std::memory_order_release);
  if (t) xbox_Log(KLOG_DEBUG, "RTL", "critical-section map grown to %u entries", grown->size);
  return grown;
}

static CsLock *cs_lock_for(uint32_t va) {
  if (!va) return nullptr;
  if (cs_switches().single) {
    static ReportCounter announced;
    host_mutex_lock(insert_lock());
    if (!single_lock) single_lock = lock_new();
    CsLock *l = single_lock;
    host_mutex_unlock(insert_lock());
    if (report_once(&announced))
      xbox_Print("  [CS] RECOMP_CS_MODE=single: every guest lock shares one recursive lock\n");
    return l;
  }
  if (CsLock *l = table_find(cs_table.load(std::memory_order_acquire), va)) return l;
  host_mutex_lock(insert_lock());
  CsLock *l = table_find(cs_table.load(std::memory_order_relaxed), va);
  if (!l) {
    l = lock_new();
    table_place(table_with_room(), va, l);
    cs_entries++;
  }
  host_mutex_unlock(insert_lock());
  return l;
}

HostMutex *xbox_CsLookup(uint32_t guest_va) {
  CsLock *l = cs_lock_for(guest_va);
  return l ? l->mutex : nullptr;
}

// ---- diagnostics ----

static void stack_dump(int n) {
  uint32_t esp = guest_state().esp;
  if (!esp || !guest_code_end) return;
  for (uint32_t i = 0, printed = 0; i < 256 && printed < (uint32_t)n; i++) {
    uint32_t *at = (uint32_t *)guest_ptr(esp + 4 * i, 4);
    if (!at) break;
    if (*at >= guest_code_start && *at < guest_code_end) {
      xbox_Print("  [CS]     guest 0x%08X\n", *at);
      printed++;
    }
  }
}

static void trace(const char *operation, uint32_t va) {
  const CsSwitches &s = cs_switches();
  if (!s.trace) return;
  unsigned long tid = my_thread_id();
  if (s.watch && s.watch == va) {
    xbox_Print("  [CSWATCH] t%-6lu %s 0x%08X\n", tid, operation, va);
    stack_dump(8);
  }
  if (s.trace_all) {
    xbox_Print("  [CSTRACE] t%-6lu %-4s 0x%08X idx %d\n", tid, operation, va, -1);
  }
}

// ---- holding ----

static void holder_set(CsLock *l) {
  l->owner.store(my_thread_id(), std::memory_order_relaxed);
  l->caller.store(guest_kernel_words().return_address, std::memory_order_relaxed);
  l->depth.fetch_add(1, std::memory_order_relaxed);
}

static void holder_drop(CsLock *l) {
  if (l->depth.fetch_sub(1, std::memory_order_relaxed) <= 1) {
    l->depth.store(0, std::memory_order_relaxed);
    l->owner.store(0, std::memory_order_relaxed);
  }
}

static void acquire(CsLock *l, uint32_t va) {
  enters.fetch_add(1);
  trace("take", va);
  if (host_mutex_try_lock(l->mutex)) {
    holder_set(l);
    return;
  }
  long n = contentions.fetch_add(1) + 1;
  unsigned long me = my_thread_id();
  if (n <= (long)CS_CONTENTION_REPORTS) {
    uint32_t holder = l->owner.load(std::memory_order_relaxed);
    xbox_Print("  [CS] thread %lu waiting on guest lock 0x%08X (held by thread %lu)\n", me, va,
               (unsigned long)holder);
    if (holder && !cs_switches().single)
      xbox_Print("  [CS]   holder thread %lu took it at guest 0x%08X (depth %ld)\n", (unsigned long)holder,
                 l->caller.load(std::memory_order_relaxed), (long)l->depth.load(std::memory_order_relaxed));
    long e = enters.load(), v = leaves.load();
    xbox_Print("  [CS] enters=%ld leaves=%ld (outstanding %ld)\n", e, v, e - v);
    stack_dump(10);
  }
  host_mutex_lock(l->mutex);
  holder_set(l);
  if (contentions.load() <= (long)CS_CONTENTION_REPORTS) {
    xbox_Print("  [CS] thread %lu acquired 0x%08X\n", me, va);
  }
}

void xbox_CsInit(uint32_t guest_va) { cs_lock_for(guest_va); }

void xbox_CsEnter(uint32_t guest_va) {
  CsLock *l = cs_lock_for(guest_va);
  if (!l) return;
  for (;;) {
    acquire(l, guest_va);
    if (l->depth.load(std::memory_order_relaxed) > 1 || !xbox_SuspendPending()) return;
    // A thread suspended by the title never keeps a newly taken guest lock while it waits.
    leaves.fetch_add(1);
    holder_drop(l);
    host_mutex_unlock(l->mutex);
    while (xbox_SuspendPending()) host_sleep(1, false);
  }
}

int xbox_CsTryEnter(uint32_t guest_va) {
  CsLock *l = cs_lock_for(guest_va);
  if (!l || !host_mutex_try_lock(l->mutex)) return 0;
  holder_set(l);
  return 1;
}

void xbox_CsLeave(uint32_t guest_va) {
  CsLock *l = cs_lock_for(guest_va);
  if (!l) return;
  if (l->owner.load(std::memory_order_relaxed) != my_thread_id()) {
    static ReportCounter reported;
    if (report_first(&reported, 16))
      xbox_Log(KLOG_ERROR, "RTL", "critical section 0x%08X left by thread %u, which does not hold it; ignored", guest_va,
               my_thread_id());
    return;
  }
  leaves.fetch_add(1);
  trace("drop", guest_va);
  holder_drop(l);
  host_mutex_unlock(l->mutex);
}

CsCounters xbox_CsCounters(void) {
  host_mutex_lock(insert_lock());
  CsTable *t = cs_table.load(std::memory_order_relaxed);
  CsCounters c = {enters.load(), leaves.load(), contentions.load(), cs_entries, t ? t->size : 0};
  host_mutex_unlock(insert_lock());
  return c;
}

void xbox_CsReset(void) {
  host_mutex_lock(insert_lock());
  CsTable *t = cs_table.exchange(nullptr);
  if (t)
    for (uint32_t i = 0; i < t->size; i++)
      if (t->keys[i].load(std::memory_order_relaxed)) {
        host_mutex_destroy(t->locks[i]->mutex);
        delete t->locks[i];
      }
  while (t) {
    CsTable *older = t->older;
    delete[] t->keys;
    delete[] t->locks;
    delete t;
    t = older;
  }
  cs_entries = 0;
  if (single_lock) {
    host_mutex_destroy(single_lock->mutex);
    delete single_lock;
    single_lock = nullptr;
  }
  switches = {};
  switches_read.store(false);
  enters = leaves = contentions = 0;
  host_mutex_unlock(insert_lock());
}
