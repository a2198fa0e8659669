// Bridges of the memory manager, the executive pool and the virtual-memory exports.
#include <cstdio>
#include <cstring>

#include "guest/guest_access.h"
#include "guest/icall.h"
#include "guest/report.h"
#include "kernel/bridges/bridge_table.h"
#include "kernel/kernel.h"
#include "kernel/kernel_log.h"
#include "kernel/memory/ext_vm.h"
#include "kernel/memory/heap.h"
#include "kernel/memory/layout.h"
#include "kernel/memory/manager.h"
#include "kernel/xbox_status.h"

enum : uint32_t {
  POOL_ALIGN = 16,
  PAGE_ALIGN = 4096,
  WINDOW_TOP = 0x84000000,
  ALIAS_WARNINGS = 8,
  PROTECTION_VALUES_REMEMBERED = 16,
  SMALLEST_CLAMPED_RESERVE = 65536,
};

static void bridge_ExAllocatePool(void) {
  uint32_t size = xbox_Arg(0), va = xbox_GuestAlloc(size, POOL_ALIGN);
  if (xbox_KernelLogBudgetLasts()) {
    xbox_Print("  [KERNEL] ExAllocatePool: size=%u → Xbox VA 0x%08X\n", size, va);
  }
  xbox_Return(va);
}

static void bridge_ExAllocatePoolWithTag(void) {
  uint32_t size = xbox_Arg(0), tag = xbox_Arg(1), va = xbox_GuestAlloc(size, POOL_ALIGN);
  if (xbox_KernelLogBudgetLasts()) {
    xbox_Print("  [KERNEL] ExAllocatePoolWithTag: size=%u tag='%c%c%c%c' → Xbox VA 0x%08X\n", size,
               (char)tag, (char)(tag >> 8), (char)(tag >> 16), (char)(tag >> 24), va);
  }
  xbox_Return(va);
}

static void bridge_FreeFirst(void) {
  xbox_GuestFree(xbox_Arg(0));
  xbox_Return(0);
}

static void bridge_FreeSecond(void) {
  xbox_GuestFree(xbox_Arg(1));
  xbox_Return(0);
}

static void bridge_BlockSize(void) { xbox_Return(xbox_GuestBlockSize(xbox_Arg(0))); }

static void bridge_MmAllocateContiguousMemory(void) {
  uint32_t size = xbox_Arg(0), va = xbox_ContiguousAlloc(size, PAGE_ALIGN);
  if (xbox_KernelLogHalfBudgetLasts()) {
    xbox_Print("  [KERNEL] MmAllocateContiguousMemory: size=%u → Xbox VA 0x%08X\n", size, va);
  }
  xbox_Return(va);
}

static void bridge_MmAllocateContiguousMemoryEx(void) {
  xbox_Return(xbox_MmAllocateContiguousMemoryEx(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2), xbox_Arg(3)));
}

static uint32_t zeroed_alloc(uint32_t size, uint32_t alignment) {
  return size ? xbox_GuestAlloc(size, alignment) : 0;  // every heap block is handed out zero-filled
}

static void bridge_MmAllocateSystemMemory(void) {
  uint32_t size = xbox_Arg(0), va = zeroed_alloc(size, PAGE_ALIGN);
  if (size && !va) {
    xbox_Print("  [KERNEL] MmAllocateSystemMemory: %u bytes REFUSED\n", size);
  }
  xbox_Return(va);
}

static void bridge_ClaimWindowTop(void) {
  uint32_t bytes = xbox_Arg(0);
  xbox_ArgPut32(1, 0);
  xbox_Return(WINDOW_TOP - (bytes == 0xFFFFFFFF ? 0x20000 : bytes));
}

static void bridge_AllocateEnd(void) {
  uint32_t size = xbox_Arg(0), va = xbox_GuestAlloc(size, POOL_ALIGN);
  xbox_Return(va ? va + size : 0);
}

static void bridge_FreeContiguous(void) {
  uint32_t va = xbox_Arg(0);
  if (!xbox_ContiguousFree(va) && !xbox_ContiguousUnpin(va)) xbox_GuestFree(va);
  xbox_Return(0);
}

static void bridge_PhysicalAddress(void) { xbox_Return(xbox_MmGetPhysicalAddress(xbox_Arg(0))); }

static void bridge_MmMapIoSpace(void) {
  uint32_t phys = xbox_Arg(0), size = xbox_Arg(1), va = xbox_GuestAlloc(size, PAGE_ALIGN);
  xbox_Print("  [KERNEL] MmMapIoSpace: phys=0x%08X size=%u → Xbox VA 0x%08X\n", phys, size, va);
  xbox_Return(va);
}

static void bridge_QueryProtection(void) { xbox_Return(xbox_QueryGuestProtection(xbox_Arg(0))); }

static void bridge_AllocationSize(void) {
  uint32_t va = xbox_Arg(0), n = xbox_ContiguousBlockSize(va);
  xbox_Return(n ? n : xbox_GuestBlockSize(va));
}

static void bridge_MmQueryStatistics(void) {
  xbox_Return(xbox_MmQueryStatistics((uint8_t *)xbox_ArgPtr(0, MEMORY_STATISTICS_BYTES)));
}

static void bridge_SetProtection(void) {
  xbox_ProtectGuestRange(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2));
  xbox_Return(0);
}

static void bridge_AllocateZeroed(void) { xbox_Return(zeroed_alloc(xbox_Arg(0), POOL_ALIGN)); }
static void bridge_Constant10000(void) { xbox_Return(0x10000); }
static void bridge_Identity(void) { xbox_Return(xbox_Arg(0)); }

// ---- virtual memory ----

static uint32_t ram_size(void) {
  const MemoryLayoutInfo *m = xbox_MemoryLayout();
  return m ? m->ram_size : GUEST_RAM_SIZE;
}

static ReportCounter alias_warnings;

// A pure reserve the heap cannot give: the space above RAM, else ever smaller heap blocks.
static uint32_t clamped_reserve(uint32_t *size) {
  if (uint32_t va = xbox_TailAlloc(*size, PAGE_ALIGN)) {
    xbox_Print("  [KERNEL] NtAllocateVirtualMemory: reserve of %u granted at 0x%08X above RAM\n", *size, va);
    return va;
  }
  for (uint32_t want = *size; want > SMALLEST_CLAMPED_RESERVE;) {
    want /= 2;
    if (uint32_t va = xbox_GuestAlloc(want, PAGE_ALIGN)) {
      xbox_Print("  [KERNEL] NtAllocateVirtualMemory: reserve of %u clamped to %u (heap cannot back the full range)\n",
                 *size, want);
      *size = want;
      return va;
    }
  }
  return 0;
}

static void bridge_NtAllocateVirtualMemory(void) {
  uint32_t *base_p = (uint32_t *)xbox_ArgPtr(0, 4), *size_p = (uint32_t *)xbox_ArgPtr(2, 4);
  uint32_t type = xbox_Arg(3), protect = xbox_Arg(4);
  uint32_t base = base_p ? *base_p : 0, size = size_p ? *size_p : 0;
  bool budget = xbox_KernelLogBudgetLasts();
  if (budget) {
    xbox_Print("  [KERNEL] NtAllocateVirtualMemory: base=0x%08X size=%u type=0x%X prot=0x%X\n", base, size, type,
               protect);
  }
  uint32_t status;
  if (base_p && size_p) {
    uint32_t b = base, s = size;
    if (xbox_ExtVmaAllocate(&b, &s, type, protect, &status)) {
      if (budget)
        xbox_Print("  [KERNEL] NtAllocateVirtualMemory (extended VMA): base=0x%08X size=%u status=0x%08X\n", b, s,
                   status);
      if (status == 0) *base_p = b, *size_p = s;
      return xbox_Return(status);
    }
  }
  if (size == 0) return xbox_Return(XBOX_STATUS_INVALID_PARAMETER_2);
  bool reserve = type & XBOX_MEM_RESERVE, pure_reserve = (type & 0x3000) == XBOX_MEM_RESERVE;
  uint32_t start, length;
  bool aliases = base >= ram_size() && !(xbox_OverflowFind(base, &start, &length) && length);
  if (aliases && report_first(&alias_warnings, ALIAS_WARNINGS)) {
    xbox_Print("  [KERNEL] WARNING: allocation at 0x%08X is above %u MB mapped; it aliases 0x%08X\n", base,
               ram_size() >> 20, base % ram_size());
  }
  if (base == 0 || reserve) {
    uint32_t va = xbox_GuestAlloc(size, PAGE_ALIGN);
    if (!va && !pure_reserve) return xbox_Return(XBOX_STATUS_NO_MEMORY);
    if (!va) va = clamped_reserve(&size);
    if (!va) return xbox_Return(XBOX_STATUS_NO_MEMORY);
    if (base_p) *base_p = va;
    if (size_p) *size_p = size;
    return xbox_Return(0);
  }
  // A commit at a base above RAM that no overflow block holds would land on a mirror of RAM
  // and overwrite what lives there: refused.
  if (aliases) return xbox_Return(XBOX_STATUS_CONFLICTING_ADDRESSES);
  if (budget) {
    xbox_Print("  [KERNEL] → MEM_COMMIT on existing region 0x%08X, no-op\n", base);
  }
  xbox_Return(0);
}

static void bridge_NtFreeVirtualMemory(void) {
  uint32_t *base_p = (uint32_t *)xbox_ArgPtr(0, 4), *size_p = (uint32_t *)xbox_ArgPtr(1, 4);
  uint32_t type = xbox_Arg(2), status;
  if (base_p && size_p) {
    uint32_t b = *base_p, s = *size_p;
    if (xbox_ExtVmaFree(&b, &s, type, &status)) {
      if (status == 0) *base_p = b, *size_p = s;
      return xbox_Return(status);
    }
    uint32_t held = xbox_HeapReclaim() ? xbox_GuestBlockSize(*base_p) : 0;
    if (held) {
      uint32_t at = *base_p;
      xbox_ProtectGuestRange(at, held, XBOX_PAGE_READWRITE);
      if (type & XBOX_MEM_RELEASE) {
        xbox_GuestFreeHolding(at);  // the block holding the base, whether or not it starts there
        *size_p = 0;
      } else {
        uint32_t n = *size_p && *size_p < held ? *size_p : held;
        if (void *p = guest_ptr(at, n)) memset(p, 0, n);
      }
      return xbox_Return(0);
    }
  }
  uint64_t size64 = size_p ? *size_p : 0;
  xbox_Return(xbox_NtFreeVirtualMemory(base_p, size_p ? &size64 : nullptr, type));
}

static uint32_t protection_seen[PROTECTION_VALUES_REMEMBERED];
static uint64_t protection_seen_calls[PROTECTION_VALUES_REMEMBERED];
static int32_t protection_seen_count;

static void bridge_NtProtectVirtualMemory(void) {
  uint32_t *base_p = (uint32_t *)xbox_ArgPtr(0, 4), *size_p = (uint32_t *)xbox_ArgPtr(1, 4);
  uint32_t protection = xbox_Arg(2), base = base_p ? *base_p : 0, size = size_p ? *size_p : 0;
  // The first time each of the first few distinct values is asked for.
  int slot = report_slot(protection_seen, protection_seen_calls, &protection_seen_count,
                         PROTECTION_VALUES_REMEMBERED, protection);
  if (slot >= 0 && protection_seen_calls[slot]++ == 0) {
    xbox_Print("  [KERNEL] NtProtectVirtualMemory: protection 0x%X (first at 0x%08X, %u bytes, from 0x%08X)\n",
               protection, base, size, guest_kernel_words().return_address);
  }
  uint32_t previous = xbox_QueryGuestProtection(base);
  if (!xbox_ProtectGuestRange(base, size, protection)) return xbox_Return(XBOX_STATUS_ACCESS_VIOLATION);
  xbox_ArgPut32(3, previous);
  xbox_Return(0);
}

static void put_region(uint32_t *out, const ExtVmaRegion &r) { memcpy(out, &r, sizeof r); }

static void bridge_NtQueryVirtualMemory(void) {
  uint32_t base = xbox_Arg(0);
  uint32_t *out = (uint32_t *)xbox_ArgPtr(1, sizeof(ExtVmaRegion));
  if (!out) return xbox_Return(XBOX_STATUS_INVALID_PARAMETER);
  ExtVmaRegion r;
  if (xbox_ExtVmaQuery(base, &r)) {
    put_region(out, r);
    return xbox_Return(0);
  }
  uint32_t page = base & ~(PAGE_ALIGN - 1), start, length;
  if (xbox_OverflowFind(base, &start, &length) && length) {
    put_region(out, {page, start, 4, start + length - page, XBOX_MEM_COMMIT, 4, XBOX_MEM_PRIVATE});
    return xbox_Return(0);
  }
  if (page >= guest_code_start && page <= 0x3FFFFFF) {
    r = {page, page, 4, 0x4000000 - page, XBOX_MEM_COMMIT, 4, XBOX_MEM_PRIVATE};
  } else {
    uint32_t region = PAGE_ALIGN;
    if (xbox_ExtVmaOn()) {
      if (page < guest_code_start) region = guest_code_start - page;
      else if (page >= EXT_VMA_LIMIT) region = 0xFFFFFFFF - page;
    }
    r = {page, page, 0, region, XBOX_MEM_FREE, 4, 0};
  }
  if (xbox_KernelLogBudgetLasts()) {
    xbox_Print("  [KERNEL] NtQueryVirtualMemory: base=0x%08X -> state=0x%X size=%u\n", base, r.state,
               r.region_size);
  }
  put_region(out, r);
  xbox_Return(0);
}

static const KernelBridgeRow memory_rows[] = {
    {14, bridge_ExAllocatePool},
    {15, bridge_ExAllocatePoolWithTag},
    {17, bridge_FreeFirst},
    {23, bridge_BlockSize},
    {165, bridge_MmAllocateContiguousMemory},
    {166, bridge_MmAllocateContiguousMemoryEx},
    {167, bridge_MmAllocateSystemMemory},
    {168, bridge_ClaimWindowTop},
    {169, bridge_AllocateEnd},
    {170, bridge_FreeSecond},
    {171, bridge_FreeContiguous},
    {172, bridge_FreeFirst},
    {173, bridge_PhysicalAddress},
    {174, xbox_BridgeOne},
    {175, xbox_BridgeNothing},
    {176, xbox_BridgeNothing},
    {177, bridge_MmMapIoSpace},
    {178, xbox_BridgeNothing},
    {179, bridge_QueryProtection},
    {180, bridge_AllocationSize},
    {181, bridge_MmQueryStatistics},
    {182, bridge_SetProtection},
    {183, bridge_FreeFirst},
    {184, bridge_NtAllocateVirtualMemory},
    {199, bridge_NtFreeVirtualMemory},
    {204, bridge_NtProtectVirtualMemory},
    {217, bridge_NtQueryVirtualMemory},
    {374, bridge_AllocateZeroed},
    {375, bridge_FreeFirst},
    {376, bridge_Constant10000},
    {377, xbox_BridgeNothing},
    {378, bridge_Identity},
};

const KernelBridgeTable kernel_bridges_memory = {memory_rows, sizeof memory_rows / sizeof memory_rows[0]};
