// The memory-manager services: contiguous requests (pinned or from the arena), the protection
// mapping between Xbox values and host pages, the memory statistics record, and the host side
// of freeing virtual memory.
#pragma once
#include <cstdint>

#include "host/memory.h"
#include "kernel/xbox_status.h"

enum : uint32_t {
  MEMORY_STATISTICS_BYTES = 36,
  MEMORY_TOTAL_PAGES = 16384,
  MEMORY_REPORTED_PAGES_CAP = 8192,
};

// ---- protection ----
uint32_t xbox_ProtectionToHost(uint32_t protection);  // the low byte's value kept for 1, 2, 8, 16, 32, 64; else 4
HostProtect xbox_HostPageProtect(uint32_t protection);  // what a host page can give for an Xbox value
uint32_t xbox_ProtectionFromHost(HostProtect protect);  // 1, 2 or 4
// Sets the host pages backing the guest range to the Xbox protection; false for a range outside guest memory.
bool xbox_ProtectGuestRange(uint32_t va, uint32_t size, uint32_t protection);
uint32_t xbox_QueryGuestProtection(uint32_t va);  // 0 for address 0; the page's value; 1 when unknown

// ---- contiguous memory ----
// Pinned when lowest is set and the range is at most a page larger than size: the window
// address of lowest, zeroed and kept from the arena (0 when it passes the window or is taken);
// otherwise from the arena with the alignment raised to 4096.
uint32_t xbox_MmAllocateContiguousMemoryEx(uint32_t size, uint32_t lowest, uint32_t highest, uint32_t alignment);
uint32_t xbox_MmGetPhysicalAddress(uint32_t va);  // window addresses less 0x80000000, others unchanged

// ---- statistics ----
// Fills the 36-byte record; available pages from the host's free memory (8192 above 16384).
uint32_t xbox_MmQueryStatistics(uint8_t *record);  // status

// ---- freeing virtual memory ----
// Frees only memory the heap handed out (release) or zeroes it (decommit); anything else is refused.
uint32_t xbox_NtFreeVirtualMemory(uint32_t *base, uint64_t *size, uint32_t free_type);
