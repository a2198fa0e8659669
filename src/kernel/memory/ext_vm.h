// Extended guest virtual memory: reservations and commits a title makes at addresses of its own
// choosing above the RAM mirrors (with RECOMP_EXT_VMA), tracked page by page.
#pragma once
#include <cstdint>

#include "kernel/xbox_status.h"

enum : uint32_t {
  EXT_VMA_LIMIT = 0x7FFE0000,
};

// What a virtual-memory query answers.
struct ExtVmaRegion {
  uint32_t base_address, allocation_base, allocation_protect, region_size, state, protect, type;
};

// ---- life cycle ----
// Turns the tracker on above the mirrors (start = end of the last mirror) when RECOMP_EXT_VMA is
// present; 1 when on. The range lies inside the guest reservation at host_base.
int xbox_ExtVmaInit(uint8_t *host_base, uint32_t ram_size, uint32_t start);
int xbox_ExtVmaOn(void);
void xbox_ExtVmaShutdown(void);  // drops the table; the host range goes with the guest reservation

// ---- requests (1 = handled, with the NT status in *status) ----
int xbox_ExtVmaAllocate(uint32_t *base, uint32_t *size, uint32_t type, uint32_t protect, uint32_t *status);
int xbox_ExtVmaFree(uint32_t *base, uint32_t *size, uint32_t type, uint32_t *status);
int xbox_ExtVmaQuery(uint32_t base, ExtVmaRegion *out);

// Whether every page of [va, va+length) is committed (the checked-access window of the tracker).
bool xbox_ExtVmaCommitted(uint32_t va, uint32_t length);

// Commits the host pages of [start, end) read-write; 1 on success (a line on stderr otherwise).
int guest_vmem(uint32_t start, uint32_t end);
