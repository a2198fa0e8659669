// Memory-manager services.
#include "kernel/memory/manager.h"

#include <cstdio>
#include <cstring>

#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "kernel/kernel.h"
#include "kernel/kernel_log.h"
#include "kernel/memory/ext_vm.h"
#include "kernel/memory/heap.h"
#include "kernel/xbox_status.h"

enum : uint32_t { PAGE_BYTES = 4096, WINDOW_BYTES = 0x4000000 };

// ---- protection ----

uint32_t xbox_ProtectionToHost(uint32_t protection) {
  uint32_t low = protection & 0xFF;
  switch (low) {
    case 1: case 2: case 8: case 16: case 32: case 64: return low;
    default: return 4;
  }
}

HostProtect xbox_HostPageProtect(uint32_t protection) {
  switch (xbox_ProtectionToHost(protection)) {
    case 1: return HOST_PROTECT_NONE;
    case 2: case 16: case 32: return HOST_PROTECT_READ;
    default: return HOST_PROTECT_READWRITE;
  }
}

uint32_t xbox_ProtectionFromHost(HostProtect protect) {
  switch (protect) {
    case HOST_PROTECT_NONE: return XBOX_PAGE_NOACCESS;
    case HOST_PROTECT_READ: return XBOX_PAGE_READONLY;
    default: return XBOX_PAGE_READWRITE;
  }
}

bool xbox_ProtectGuestRange(uint32_t va, uint32_t size, uint32_t protection) {
  uint32_t start = va & ~(PAGE_BYTES - 1);
  uint64_t end = ((uint64_t)va + (size ? size : 1) + PAGE_BYTES - 1) & ~(uint64_t)(PAGE_BYTES - 1);
  if (!va || end > 0x100000000ull || !guest_range_ok(start, end - start)) return false;
  return host_memory_protect(guest_host_ptr(start), (size_t)(end - start), xbox_HostPageProtect(protection));
}

uint32_t xbox_QueryGuestProtection(uint32_t va) {
  if (!va) return 0;
  if (!guest_range_ok(va, 1)) return XBOX_PAGE_NOACCESS;
  return xbox_ProtectionFromHost(host_memory_query_protect(guest_host_ptr(va)));
}

// ---- contiguous memory ----

uint32_t xbox_MmAllocateContiguousMemoryEx(uint32_t size, uint32_t lowest, uint32_t highest, uint32_t alignment) {
  if (lowest && highest >= lowest && (uint64_t)size + PAGE_BYTES >= (uint64_t)highest - lowest + 1) {
    uint32_t va = GUEST_WINDOW_BASE + lowest;
    void *host = (uint64_t)lowest + size <= WINDOW_BYTES ? guest_ptr(va, size ? size : 1) : nullptr;
    if (!host || !xbox_ContiguousPin(va, size)) {
      xbox_Print("  [KERNEL] MmAllocateContiguousMemoryEx: size=%u pinned phys 0x%08X refused (outside the window or "
                 "in use)\n",
                 size, lowest);
      return 0;
    }
    memset(host, 0, size);
    if (xbox_KernelLogHalfBudgetLasts()) {
      xbox_Print("  [KERNEL] MmAllocateContiguousMemoryEx: size=%u pinned phys 0x%08X -> Xbox VA 0x%08X (zeroed)\n",
                 size, lowest, va);
    }
    return va;
  }
  uint32_t va = xbox_ContiguousAlloc(size, alignment < PAGE_BYTES ? PAGE_BYTES : alignment);
  if (xbox_KernelLogHalfBudgetLasts()) {
    xbox_Print("  [KERNEL] MmAllocateContiguousMemoryEx: size=%u align=%u → Xbox VA 0x%08X\n", size, alignment, va);
  }
  return va;
}

uint32_t xbox_MmGetPhysicalAddress(uint32_t va) {
  return va - (uint32_t)GUEST_WINDOW_BASE < (uint32_t)WINDOW_BYTES ? va - (uint32_t)GUEST_WINDOW_BASE : va;
}

// ---- statistics ----

uint32_t xbox_MmQueryStatistics(uint8_t *record) {
  if (!record) return XBOX_STATUS_INVALID_PARAMETER;
  uint64_t available;
  if (!host_memory_available_bytes(&available)) return XBOX_STATUS_UNSUCCESSFUL;
  uint64_t pages = available / PAGE_BYTES;
  uint32_t words[3] = {(uint32_t)MEMORY_STATISTICS_BYTES, (uint32_t)MEMORY_TOTAL_PAGES,
                       pages > MEMORY_TOTAL_PAGES ? (uint32_t)MEMORY_REPORTED_PAGES_CAP : (uint32_t)pages};
  memset(record, 0, MEMORY_STATISTICS_BYTES);
  memcpy(record, words, sizeof words);
  return 0;
}

// ---- freeing virtual memory ----

uint32_t xbox_NtFreeVirtualMemory(uint32_t *base, uint64_t *size, uint32_t free_type) {
  if (!base || !*base) return XBOX_STATUS_INVALID_PARAMETER;
  bool release = free_type & XBOX_MEM_RELEASE;
  uint64_t asked = release || !size ? 0 : *size;
  uint32_t at = *base, held = xbox_GuestBlockSize(at);
  // Only what the heap handed out is given back; a guest-chosen range is never unmapped.
  if (!held) {
    xbox_Log(KLOG_WARN, "MEM", "NtFreeVirtualMemory failed: base=%p type=0x%X err=%u", (void *)(uintptr_t)at,
             free_type, 87u);
    return XBOX_STATUS_UNSUCCESSFUL;
  }
  if (release) {
    xbox_GuestFreeHolding(at);  // the block holding the base, whether or not it starts there
    *base = 0;
  } else {
    uint32_t n = asked && asked < held ? (uint32_t)asked : held;
    if (void *p = guest_ptr(at, n)) memset(p, 0, n);
  }
  return 0;
}
