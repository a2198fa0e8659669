// Extended guest virtual memory above the RAM mirrors.
#include "kernel/memory/ext_vm.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/memory.h"
#include "host/thread.h"
#include "kernel/kernel_log.h"
#include "kernel/xbox_status.h"

enum : uint32_t {
  PAGE = 4096,
  GRANULE = 0x10000,
};

struct ExtVmaPage {
  uint32_t allocation_base;  // 0 = free
  uint16_t state;            // XBOX_MEM_COMMIT, XBOX_MEM_RESERVE or 0
  uint16_t protect;          // current protection while committed
  uint32_t allocation_protect;
  bool host_committed;       // the host page is backed (it stays so once committed)
};

static std::atomic<HostMutex *> vma_lock;
static std::vector<ExtVmaPage> pages;
static uint8_t *vma_host_base;
static uint32_t vma_ram_size, vma_start, vma_end;
static bool vma_on;

int xbox_ExtVmaInit(uint8_t *host_base, uint32_t ram_size, uint32_t start) {
  HostMutexHold hold(host_mutex_once(&vma_lock));
  if (vma_on || !getenv("RECOMP_EXT_VMA")) return vma_on;
  if (start >= EXT_VMA_LIMIT) {
    xbox_Print("  Extended VMA: the mirrors reach 0x%llX, past user space; nothing above them to track\n",
               (unsigned long long)start);
    return 0;
  }
  // The range is part of the guest reservation already, so all of it is free for the tracker.
  uint32_t free_bytes = (EXT_VMA_LIMIT - start) & ~(GRANULE - 1);
  pages.assign(free_bytes / PAGE, ExtVmaPage{});
  vma_host_base = host_base;
  vma_ram_size = ram_size;
  vma_start = start;
  vma_end = start + free_bytes;
  vma_on = true;
  xbox_Print("  Extended VMA: reserved %u MB at %p, guest 0x%08X..0x%08X%s\n", free_bytes >> 20,
             (void *)(host_base + start), vma_start, vma_end,
             vma_end < EXT_VMA_LIMIT ? " (the host has something above that)" : "");
  return 1;
}

int xbox_ExtVmaOn(void) { return vma_on; }

void xbox_ExtVmaShutdown(void) {
  HostMutexHold hold(host_mutex_once(&vma_lock));
  pages.clear();
  pages.shrink_to_fit();
  vma_on = false;
}

static ExtVmaPage &page_of(uint32_t va) { return pages[(va - vma_start) / PAGE]; }

bool xbox_ExtVmaCommitted(uint32_t va, uint32_t length) {
  HostMutexHold hold(host_mutex_once(&vma_lock));
  if (!vma_on || va < vma_start || (uint64_t)va + length > vma_end) return false;
  for (uint64_t p = va & ~(PAGE - 1); p < (uint64_t)va + length; p += PAGE)
    if (page_of((uint32_t)p).state != XBOX_MEM_COMMIT) return false;
  return true;
}

int guest_vmem(uint32_t start, uint32_t end) {
  if (host_memory_commit(vma_host_base + start, end - start, HOST_PROTECT_READWRITE)) return 1;
  xbox_Print("guest_vmem: failed to commit %p (%u bytes, error %lu)\n", (void *)(vma_host_base + start),
             end - start, (unsigned long)errno);
  return 0;
}

// Backs the pages of [start, end) that are not backed yet (committing again would zero them).
static bool back_pages(uint32_t start, uint32_t end) {
  for (uint32_t va = start; va < end;) {
    if (page_of(va).host_committed) {
      va += PAGE;
      continue;
    }
    uint32_t run = va;
    while (run < end && !page_of(run).host_committed) run += PAGE;
    if (!guest_vmem(va, run)) return false;
    for (uint32_t p = va; p < run; p += PAGE) page_of(p).host_committed = true;
    va = run;
  }
  return true;
}

static int answer(uint32_t *status, uint32_t value) {
  *status = value;
  return 1;
}

int xbox_ExtVmaAllocate(uint32_t *base, uint32_t *size, uint32_t type, uint32_t protect, uint32_t *status) {
  if (!vma_on || *base < vma_ram_size) return 0;
  HostMutexHold hold(host_mutex_once(&vma_lock));
  if (*base < vma_start || (*base >= vma_end && *base < EXT_VMA_LIMIT)) return answer(status, XBOX_STATUS_CONFLICTING_ADDRESSES);
  bool reserve = type & XBOX_MEM_RESERVE, commit = type & XBOX_MEM_COMMIT;
  uint64_t range_start = *base & ~(uint64_t)((reserve ? GRANULE : PAGE) - 1);
  uint64_t range_end = ((uint64_t)*base + *size + PAGE - 1) & ~(uint64_t)(PAGE - 1);
  if (*size == 0 || (!reserve && !commit) || range_start < vma_start || range_end > vma_end || range_end <= range_start)
    return answer(status, XBOX_STATUS_INVALID_PARAMETER);
  uint32_t first = (uint32_t)range_start, last = (uint32_t)range_end;
  if (!reserve) {
    uint32_t owner = page_of(first).allocation_base;
    for (uint32_t va = first; va < last; va += PAGE)
      if (!owner || page_of(va).allocation_base != owner) return answer(status, XBOX_STATUS_CONFLICTING_ADDRESSES);
    if (!back_pages(first, last)) return answer(status, XBOX_STATUS_NO_MEMORY);
    for (uint32_t va = first; va < last; va += PAGE) {
      page_of(va).state = XBOX_MEM_COMMIT;
      page_of(va).protect = (uint16_t)protect;
    }
  } else {
    for (uint32_t va = first; va < last; va += PAGE)
      if (page_of(va).allocation_base) return answer(status, XBOX_STATUS_CONFLICTING_ADDRESSES);
    if (commit && !back_pages(first, last)) return answer(status, XBOX_STATUS_NO_MEMORY);
    for (uint32_t va = first; va < last; va += PAGE) {
      ExtVmaPage &p = page_of(va);
      p.allocation_base = first;
      p.state = commit ? XBOX_MEM_COMMIT : XBOX_MEM_RESERVE;
      p.allocation_protect = protect;
      p.protect = commit ? (uint16_t)protect : 0;
    }
  }
  *base = first;
  *size = last - first;
  return answer(status, XBOX_STATUS_SUCCESS);
}

int xbox_ExtVmaFree(uint32_t *base, uint32_t *size, uint32_t type, uint32_t *status) {
  if (!vma_on || *base < vma_ram_size) return 0;
  HostMutexHold hold(host_mutex_once(&vma_lock));
  if (*base < vma_start || *base >= vma_end || !page_of(*base).allocation_base) return answer(status, XBOX_STATUS_INVALID_PARAMETER);
  uint32_t owner = page_of(*base).allocation_base;
  uint32_t first, last;
  if (type == XBOX_MEM_RELEASE) {
    if (*size != 0 || *base != owner) return answer(status, XBOX_STATUS_INVALID_PARAMETER);
    first = last = owner;
    while (last < vma_end && page_of(last).allocation_base == owner) last += PAGE;
  } else if (type == XBOX_MEM_DECOMMIT) {
    if (*size == 0) return answer(status, XBOX_STATUS_INVALID_PARAMETER);
    uint64_t end = ((uint64_t)*base + *size + PAGE - 1) & ~(uint64_t)(PAGE - 1);
    first = *base & ~(PAGE - 1);
    if (end > vma_end) return answer(status, XBOX_STATUS_INVALID_PARAMETER);
    last = (uint32_t)end;
    for (uint32_t va = first; va < last; va += PAGE)
      if (page_of(va).allocation_base != owner) return answer(status, XBOX_STATUS_INVALID_PARAMETER);
  } else {
    return answer(status, XBOX_STATUS_INVALID_PARAMETER);
  }
  for (uint32_t va = first; va < last; va += PAGE) {
    ExtVmaPage &p = page_of(va);
    if (p.state == XBOX_MEM_COMMIT) memset(vma_host_base + va, 0, PAGE);
    bool backed = p.host_committed;
    if (type == XBOX_MEM_RELEASE)
      p = ExtVmaPage{};
    else
      p.state = XBOX_MEM_RESERVE, p.protect = 0;
    p.host_committed = backed;
  }
  *base = first;
  *size = last - first;
  return answer(status, XBOX_STATUS_SUCCESS);
}

int xbox_ExtVmaQuery(uint32_t base, ExtVmaRegion *out) {
  if (!vma_on || base < vma_ram_size || base >= EXT_VMA_LIMIT) return 0;
  HostMutexHold hold(host_mutex_once(&vma_lock));
  if (base < vma_start || base >= vma_end) {
    uint32_t from = base < vma_start ? vma_ram_size : vma_end, to = base < vma_start ? vma_start : EXT_VMA_LIMIT;
    *out = {from, from, 0, to - from, XBOX_MEM_RESERVE, 0, XBOX_MEM_PRIVATE};
    return 1;
  }
  uint32_t first = base & ~(PAGE - 1);
  const ExtVmaPage &p = page_of(first);
  uint32_t last = first + PAGE;
  while (last < vma_end) {
    const ExtVmaPage &q = page_of(last);
    if (q.allocation_base != p.allocation_base || q.state != p.state || q.protect != p.protect) break;
    last += PAGE;
  }
  *out = {first, p.allocation_base, p.allocation_protect, last - first, p.allocation_base ? p.state : (uint32_t)XBOX_MEM_FREE,
          p.protect, p.allocation_base ? (uint32_t)XBOX_MEM_PRIVATE : 0u};
  return 1;
}
