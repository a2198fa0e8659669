// Page write watches on the shared trap dispatcher: they run before every other handler.
#include "host/watch.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include "host/memory.h"
#include "host/trap.h"

enum { WATCH_PAGE = 4096, WATCH_TRAP_ORDER = -100 };

struct Watch {
  std::atomic<uint8_t *> page;  // null: free
  HostWatchWrite on_write;
  HostWatchDone on_done;
  void *user;
};

static Watch watches[HOST_WATCH_MAX];
static std::mutex watches_lock;
static int trap_id = -1;
// The watches whose write this thread is stepping over (one bit each); the page is protected
// again on the step.
static thread_local uint32_t stepping;

static uint8_t *page_of(const void *address) { return (uint8_t *)((uintptr_t)address & ~(uintptr_t)(WATCH_PAGE - 1)); }

static HostTrapResult watch_trap(const HostTrap *trap, void *) {
  if (trap->kind == HOST_TRAP_ACCESS) {
    if (!trap->is_write) return HOST_TRAP_PASS;
    uint8_t *page = page_of(trap->address);
    uint32_t hit = 0;
    for (int i = 0; i < HOST_WATCH_MAX; i++) {
      if (watches[i].page.load(std::memory_order_acquire) != page) continue;
      hit |= 1u << i;
      if (watches[i].on_write) watches[i].on_write(watches[i].user, trap->address, trap->pc);
    }
    if (!hit) return HOST_TRAP_PASS;
    host_memory_protect(page, WATCH_PAGE, HOST_PROTECT_READWRITE);
    stepping |= hit;
    host_trap_set_step(trap->context, true);
    return HOST_TRAP_HANDLED;
  }
  if (trap->kind != HOST_TRAP_STEP || !stepping) return HOST_TRAP_PASS;
  uint32_t done = stepping;
  stepping = 0;
  for (int i = 0; i < HOST_WATCH_MAX; i++) {
    if (!(done & (1u << i))) continue;
    uint8_t *page = watches[i].page.load(std::memory_order_acquire);
    if (!page) continue;
    if (watches[i].on_done) watches[i].on_done(watches[i].user);
    host_memory_protect(page, WATCH_PAGE, HOST_PROTECT_READ);
  }
  host_trap_set_step(trap->context, false);
  return HOST_TRAP_HANDLED;
}

int host_watch_add(void *address, HostWatchWrite on_write, HostWatchDone on_done, void *user, int *error) {
  std::lock_guard hold(watches_lock);
  *error = 0;
  if (trap_id < 0) trap_id = host_trap_add(watch_trap, nullptr, WATCH_TRAP_ORDER);
  if (trap_id < 0) {
    *error = ENOSPC;
    return -1;
  }
  int id = -1;
  for (int i = 0; i < HOST_WATCH_MAX && id < 0; i++)
    if (!watches[i].page.load()) id = i;
  if (id < 0) {
    *error = ENOSPC;
    return -1;
  }
  uint8_t *page = page_of(address);
  errno = 0;
  if (!host_memory_protect(page, WATCH_PAGE, HOST_PROTECT_READ)) {
    *error = errno ? errno : EINVAL;
    return -1;
  }
  watches[id].on_write = on_write;
  watches[id].on_done = on_done;
  watches[id].user = user;
  watches[id].page.store(page, std::memory_order_release);
  return id;
}

void host_watch_remove(int id) {
  std::lock_guard hold(watches_lock);
  if (id < 0 || id >= HOST_WATCH_MAX) return;
  uint8_t *page = watches[id].page.exchange(nullptr);
  if (page) host_memory_protect(page, WATCH_PAGE, HOST_PROTECT_READWRITE);
}
