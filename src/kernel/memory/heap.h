// Guest memory allocators: the guest heap in emulated RAM with its overflow area above the RAM
// mirrors, the contiguous arena in the contiguous-memory window, and guest thread stacks.
// Every block handed out is zero-filled. Sizes and alignments are guest values: any alignment
// works (0 means the default), and a request that would pass the end of its area fails with 0.
#pragma once
#include <cstdint>

enum : uint32_t {
  GUEST_OVERFLOW_BASE = 0x74000000,
  GUEST_OVERFLOW_SIZE = 128u << 20,
  GUEST_ARENA_START = 0x80001000,
  GUEST_ARENA_LIMIT = 0x83FE0000,
  GUEST_WINDOW_BASE = 0x80000000,
};

// ---- set-up (by the address-space layout) ----
// Starts every allocator afresh: the heap from heap_start to ram_size, an empty arena and no
// stacks; reclaim turns reuse of freed memory on.
void xbox_HeapSetup(uint32_t heap_start, uint32_t ram_size, bool reclaim);
void xbox_OverflowSetup(bool available);  // whether the overflow area is backed
bool xbox_HeapReclaim(void);              // reclaiming freed memory is on

// ---- the guest heap ----
uint32_t xbox_GuestAlloc(uint32_t size, uint32_t alignment);  // heap, then overflow area; 0 when full
void xbox_GuestFree(uint32_t va);                             // unknown addresses and 0 are ignored
bool xbox_GuestFreeHolding(uint32_t va);  // frees the used block holding va; false when none does
uint32_t xbox_GuestBlockSize(uint32_t va);  // bytes from va to the end of the used block holding it, 0 if none
uint32_t xbox_HeapAlloc(uint32_t size, uint32_t alignment);   // the heap alone; caller holds the heap lock

// ---- the overflow area ----
uint32_t xbox_OverflowAlloc(uint32_t size, uint32_t alignment);  // caller holds the heap lock; 0 when none
int xbox_OverflowFree(uint32_t va);  // 1 when va lies in the overflow area
// 1 when va lies in the overflow area; start and size of the used block holding it (0 when none).
int xbox_OverflowFind(uint32_t va, uint32_t *start, uint32_t *size);

// ---- the contiguous arena ----
uint32_t xbox_ContiguousAlloc(uint32_t size, uint32_t alignment);  // 0 when the arena is exhausted
int xbox_ContiguousFree(uint32_t va);        // 1 when a used block started at va (never without reclaiming)
uint32_t xbox_ContiguousBlockSize(uint32_t va);  // size of the used block starting at va (0 without reclaiming)
uint32_t xbox_ContiguousUsed(void);          // arena cursor - 0x80000000
// Marks [va, va+size) of the window used at a fixed address, so the arena never hands it out:
// 1 when done, 0 when it passes the window's end, meets what the arena handed out or another pin.
int xbox_ContiguousPin(uint32_t va, uint32_t size);
int xbox_ContiguousUnpin(uint32_t va);       // 1 when a pin started at va (it is released)

// ---- guest thread stacks ----
uint32_t xbox_StackAlloc(uint32_t size);  // the stack's top (block + size - 16), or 0
uint32_t xbox_StackAllocDefault(void);    // a 512 KiB stack
void xbox_StackFree(uint32_t top);        // a top that no stack has is ignored
