// Guest memory allocators: heap, overflow area, contiguous arena and thread stacks.
#include "kernel/memory/heap.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "guest/guest_memory.h"
#include "guest/report.h"
#include "host/thread.h"
#include "kernel/kernel_log.h"

// Rounds v up to a multiple of alignment (any alignment, not only powers of two).
static uint64_t align_up(uint64_t v, uint64_t alignment) { return (v + alignment - 1) / alignment * alignment; }

static void zero_guest(uint32_t va, uint64_t size) { memset(guest_host_ptr(va), 0, (size_t)size); }

// Blocks of one area in address order. Free blocks are also indexed by size class (four classes
// per power of two), each class in address order, so a first-fit search looks only at classes that can hold
// the request and stops each class at the best address found so far: the answer is the same as
// a walk of every free block in address order. The table grows as needed, so no block is ever
// left unrecorded.
struct BlockMap {
  struct Block {
    uint32_t size;
    bool free;
  };
  std::map<uint32_t, Block> blocks;
  enum { CLASSES = 33 * 4 };
  std::set<uint32_t> free_by_class[CLASSES];

  // Sizes below 4 have a class each; above, the power of two and the next two bits.
  static int size_class(uint64_t size) {
    if (size < 4) return (int)size;
    int e = 63 - __builtin_clzll(size);
    return e * 4 + (int)((size >> (e - 2)) & 3);
  }

  void clear() {
    blocks.clear();
    for (auto &c : free_by_class) c.clear();
  }

  void put(uint32_t va, uint32_t size, bool free) {
    auto it = blocks.find(va);
    if (it != blocks.end() && it->second.free) free_by_class[size_class(it->second.size)].erase(va);
    blocks[va] = {size, free};
    if (free) free_by_class[size_class(size)].insert(va);
  }

  void remove(uint32_t va) {
    auto it = blocks.find(va);
    if (it == blocks.end()) return;
    if (it->second.free) free_by_class[size_class(it->second.size)].erase(va);
    blocks.erase(it);
  }

  // The lowest-addressed free block of at least min_size bytes that fits(address, size); 0 if none.
  template <typename Fits>
  uint32_t lowest_free(uint64_t min_size, Fits fits) const {
    uint64_t best = UINT64_MAX;
    for (int c = size_class(min_size); c < CLASSES; c++) {
      for (uint32_t va : free_by_class[c]) {
        if (va >= best) break;
        uint32_t size = blocks.at(va).size;
        if (size >= min_size && fits(va, size)) {
          best = va;
          break;
        }
      }
    }
    return best == UINT64_MAX ? 0 : (uint32_t)best;
  }

  // The lowest free block that holds size bytes at an aligned start: it becomes the used block,
  // and what lies before and after it stays free. 0 when no free block fits.
  uint32_t take_first_fit(uint64_t size, uint64_t alignment) {
    uint32_t va = lowest_free(size, [&](uint32_t start, uint32_t length) {
      return align_up(start, alignment) + size <= (uint64_t)start + length;
    });
    if (!va) return 0;
    uint64_t start = va, end = start + blocks[va].size;
    uint64_t result = align_up(start, alignment);
    if (result > start) put(va, (uint32_t)(result - start), true);
    put((uint32_t)result, (uint32_t)size, false);
    if (result + size < end) put((uint32_t)(result + size), (uint32_t)(end - result - size), true);
    return (uint32_t)result;
  }

  // Frees the used block that starts at va and merges it with free neighbours that touch it.
  bool release(uint32_t va) {
    auto it = blocks.find(va);
    if (it == blocks.end() || it->second.free) return false;
    uint32_t start = va, size = it->second.size;
    auto next = std::next(it);
    if (next != blocks.end() && next->second.free && (uint64_t)start + size == next->first) {
      size += next->second.size;
      remove(next->first);
    }
    it = blocks.find(va);
    if (it != blocks.begin()) {
      auto prev = std::prev(it);
      if (prev->second.free && (uint64_t)prev->first + prev->second.size == start) {
        start = prev->first;
        size += prev->second.size;
        remove(va);
      }
    }
    put(start, size, true);
    return true;
  }

  // The used block that holds va, or end().
  std::map<uint32_t, Block>::const_iterator used_block_holding(uint32_t va) const {
    auto it = blocks.upper_bound(va);
    if (it == blocks.begin()) return blocks.end();
    --it;
    bool inside = (uint64_t)va < (uint64_t)it->first + it->second.size;
    return inside && !it->second.free ? it : blocks.end();
  }

  uint64_t free_bytes() const {
    uint64_t total = 0;
    for (auto &[va, b] : blocks)
      if (b.free) total += b.size;
    return total;
  }
};

// ---- the heap and the overflow area (one lock) ----

static std::atomic<HostRwLock *> heap_lock;
static BlockMap heap_blocks;
static uint32_t heap_start = 0xF80000, heap_cursor = 0xF80000, heap_end = 0x4000000;
static bool heap_reclaim;
static int heap_allocations, heap_frees, heap_matched_frees, overflow_allocations;
static ReportCounter heap_reported;

static BlockMap overflow_blocks;
static bool overflow_available;

static void arena_reset(void);
static void stacks_reset(void);

void xbox_HeapSetup(uint32_t start, uint32_t ram_size, bool reclaim) {
  arena_reset();
  stacks_reset();
  HostRwHold hold(host_rwlock_once(&heap_lock));
  heap_blocks.clear();
  heap_start = heap_cursor = start;
  heap_end = ram_size;
  heap_reclaim = reclaim;
  heap_allocations = heap_frees = heap_matched_frees = overflow_allocations = 0;
  report_reset(&heap_reported);
}

void xbox_OverflowSetup(bool available) {
  HostRwHold hold(host_rwlock_once(&heap_lock));
  overflow_available = available;
  overflow_blocks.clear();
  if (available) overflow_blocks.put(GUEST_OVERFLOW_BASE, GUEST_OVERFLOW_SIZE, true);
}

bool xbox_HeapReclaim(void) { return heap_reclaim; }

// The one-time report of what the heap holds when it first runs out.
static void report_heap_contents(void) {
  uint64_t live = 0, largest_free = 0;
  std::map<uint32_t, uint32_t> by_size;  // block size -> count
  for (auto &[va, b] : heap_blocks.blocks) {
    if (b.free) {
      largest_free = std::max<uint64_t>(largest_free, b.size);
      continue;
    }
    live += b.size;
    if (by_size.size() < 256 || by_size.count(b.size)) by_size[b.size]++;
  }
  uint64_t free_total = heap_blocks.free_bytes() + (heap_end - heap_cursor);
  largest_free = std::max<uint64_t>(largest_free, heap_end - heap_cursor);
  xbox_Print("  [HEAP] %u KB live, %u KB free, largest free block %u KB, reclaim %s\n", (unsigned)(live / 1024),
             (unsigned)(free_total / 1024), (unsigned)(largest_free / 1024), heap_reclaim ? "on" : "off");
  for (auto &[size, count] : by_size)
    if ((uint64_t)count * size > 0xFFFFF)
      xbox_Print("  [HEAP] %d live blocks of %u bytes (%u KB)\n", (int)count, size,
                 (unsigned)((uint64_t)count * size / 1024));
}

uint32_t xbox_HeapAlloc(uint32_t size, uint32_t alignment) {
  uint64_t align = alignment < 4 ? 4 : alignment;
  uint64_t want = size < 16 ? 16 : size;
  if (heap_reclaim) {
    uint64_t rounded = align_up(want, 16);
    if (rounded <= 0xFFFFFFFFu) {
      if (uint32_t va = heap_blocks.take_first_fit(rounded, align)) {
        zero_guest(va, rounded);
        return va;
      }
    }
  } else {
    // Without reclaiming a freed block is reused only by a request that fits it as it is.
    uint32_t va = heap_blocks.lowest_free(want, [&](uint32_t start, uint32_t) { return start % align == 0; });
    if (va) {
      heap_blocks.put(va, heap_blocks.blocks[va].size, false);
      zero_guest(va, want);
      return va;
    }
  }
  uint64_t result = align_up(heap_cursor, align);
  if (result + want <= heap_end) {
    heap_cursor = (uint32_t)(result + want);
    zero_guest((uint32_t)result, want);
    heap_blocks.put((uint32_t)result, (uint32_t)want, false);
    heap_allocations++;
    if (heap_allocations <= 32 || heap_allocations % 512 == 0)
      xbox_Print("  [HEAP] #%d: size=%u align=%u \xE2\x86\x92 0x%08X..0x%08X (used %u/%u)\n", heap_allocations,
                 (unsigned)want, (unsigned)align, (unsigned)result, heap_cursor, heap_cursor - heap_start,
                 heap_end - heap_start);
    return (uint32_t)result;
  }
  xbox_Print("xbox_HeapAlloc: out of memory (requested %u, used %u/%u)\n", (unsigned)want,
             heap_cursor - heap_start, heap_end - heap_start);
  if (report_once(&heap_reported)) {
    report_heap_contents();
  }
  return 0;
}

uint32_t xbox_OverflowAlloc(uint32_t size, uint32_t alignment) {
  if (!overflow_available || size == 0 || size > GUEST_OVERFLOW_SIZE) return 0;
  uint64_t rounded = align_up(size, 4096);
  uint64_t align = align_up(alignment < 4096 ? 4096 : alignment, 4096);
  uint32_t va = overflow_blocks.take_first_fit(rounded, align);
  if (!va) return 0;
  zero_guest(va, rounded);
  if (++overflow_allocations <= 16)
    xbox_Print("  [HEAP] %u bytes from the overflow area at 0x%08X (no free block that size in the heap)\n",
               (unsigned)rounded, va);
  return va;
}

static bool in_overflow(uint32_t va) { return va >= GUEST_OVERFLOW_BASE && va - GUEST_OVERFLOW_BASE < GUEST_OVERFLOW_SIZE; }

int xbox_OverflowFree(uint32_t va) {
  if (!in_overflow(va)) return 0;
  overflow_blocks.release(va);
  return 1;
}

int xbox_OverflowFind(uint32_t va, uint32_t *start, uint32_t *size) {
  *start = *size = 0;
  if (!in_overflow(va)) return 0;
  auto it = overflow_blocks.used_block_holding(va);
  if (it != overflow_blocks.blocks.end()) {
    *start = it->first;
    *size = it->second.size;
  }
  return 1;
}

uint32_t xbox_GuestAlloc(uint32_t size, uint32_t alignment) {
  HostRwHold hold(host_rwlock_once(&heap_lock));
  if (uint32_t va = xbox_HeapAlloc(size, alignment)) return va;
  return xbox_OverflowAlloc(size, alignment);
}

// The start of the used heap or overflow block holding va, or 0; the caller holds the heap lock.
static uint32_t used_block_start(uint32_t va) {
  uint32_t start, size;
  if (xbox_OverflowFind(va, &start, &size)) return size ? start : 0;
  auto it = heap_blocks.used_block_holding(va);
  return it == heap_blocks.blocks.end() ? 0 : it->first;
}

static void free_locked(uint32_t va) {
  if (xbox_OverflowFree(va)) return;
  if (++heap_frees <= 8)
    xbox_Print("  [HEAP] free #%d va=0x%08X blocks=%d\n", heap_frees, va, (int)heap_blocks.blocks.size());
  if (!heap_blocks.release(va)) return;
  if (++heap_matched_frees % 512 == 0)
    xbox_Print("  [HEAP] frees=%d matched=%d blocks=%d\n", heap_frees, heap_matched_frees,
               (int)heap_blocks.blocks.size());
}

void xbox_GuestFree(uint32_t va) {
  if (va == 0) return;
  HostRwHold hold(host_rwlock_once(&heap_lock));
  free_locked(va);
}

bool xbox_GuestFreeHolding(uint32_t va) {
  HostRwHold hold(host_rwlock_once(&heap_lock));
  uint32_t start = used_block_start(va);
  if (start) free_locked(start);
  return start != 0;
}

uint32_t xbox_GuestBlockSize(uint32_t va) {
  HostRwSharedHold hold(host_rwlock_once(&heap_lock));
  uint32_t start, size;
  if (xbox_OverflowFind(va, &start, &size)) return size ? start + size - va : 0;
  auto it = heap_blocks.used_block_holding(va);
  return it == heap_blocks.blocks.end() ? 0 : it->first + it->second.size - va;
}

// ---- the contiguous arena ----

static std::atomic<HostRwLock *> arena_lock;
static BlockMap arena_blocks;  // used only when reclaiming
static uint32_t arena_cursor = GUEST_ARENA_START;

// Ranges pinned at fixed addresses; all lie at or above the cursor when made, and the cursor skips them.
enum { ARENA_PINS = 32 };
struct ArenaPin {
  uint32_t start, end;  // end 0: slot free
};
static ArenaPin arena_pins[ARENA_PINS];

static void arena_reset(void) {
  HostRwHold hold(host_rwlock_once(&arena_lock));
  arena_blocks.clear();
  arena_cursor = GUEST_ARENA_START;
  for (ArenaPin &p : arena_pins) p = {};
}

// The first aligned start at or after at whose want bytes meet no pin.
static uint64_t past_pins(uint64_t at, uint64_t want, uint64_t align) {
  for (bool moved = true; moved;) {
    moved = false;
    for (const ArenaPin &p : arena_pins)
      if (p.end && at < p.end && at + want > p.start) {
        at = align_up(p.end, align);
        moved = true;
      }
  }
  return at;
}

int xbox_ContiguousPin(uint32_t va, uint32_t size) {
  uint64_t end = (uint64_t)va + (size ? size : 1);
  if (va < GUEST_WINDOW_BASE || end > GUEST_WINDOW_BASE + 0x4000000ull) return 0;
  HostRwHold hold(host_rwlock_once(&arena_lock));
  if (end > GUEST_ARENA_START && va < arena_cursor) return 0;
  ArenaPin *free_slot = nullptr;
  for (ArenaPin &p : arena_pins) {
    if (p.end && va < p.end && end > p.start) return 0;
    if (!p.end && !free_slot) free_slot = &p;
  }
  if (!free_slot) return 0;
  *free_slot = {va, (uint32_t)end};
  return 1;
}

int xbox_ContiguousUnpin(uint32_t va) {
  HostRwHold hold(host_rwlock_once(&arena_lock));
  for (ArenaPin &p : arena_pins)
    if (p.end && p.start == va) {
      p = {};
      return 1;
    }
  return 0;
}

uint32_t xbox_ContiguousAlloc(uint32_t size, uint32_t alignment) {
  HostRwHold hold(host_rwlock_once(&arena_lock));
  uint64_t align = align_up(alignment < 4096 ? 4096 : alignment, 4096);
  uint64_t want = size;
  if (heap_reclaim) {
    want = size == 0 ? 4096 : align_up(size, 4096);
    if (uint32_t va = arena_blocks.take_first_fit(want, align)) {
      zero_guest(va, want);
      return va;
    }
  }
  uint64_t result = past_pins(align_up(arena_cursor, align), want ? want : 1, align);
  if (result + want > GUEST_ARENA_LIMIT) {
    xbox_Print("  [CONTIG] arena exhausted (%u requested, %u of %u used)\n", size,
               arena_cursor - GUEST_WINDOW_BASE, 0x4000000u);
    return 0;
  }
  if (heap_reclaim) {
    // A gap that holds a pin is never recorded as free: reuse would hand the pinned range out.
    bool skipped_pin = result != align_up(arena_cursor, align);
    if (result > arena_cursor && !skipped_pin)
      arena_blocks.put(arena_cursor, (uint32_t)(result - arena_cursor), true);
    arena_blocks.put((uint32_t)result, (uint32_t)want, false);
  }
  arena_cursor = (uint32_t)(result + want);
  zero_guest((uint32_t)result, want);
  return (uint32_t)result;
}

int xbox_ContiguousFree(uint32_t va) {
  HostRwHold hold(host_rwlock_once(&arena_lock));
  return heap_reclaim && arena_blocks.release(va) ? 1 : 0;
}

uint32_t xbox_ContiguousBlockSize(uint32_t va) {
  HostRwSharedHold hold(host_rwlock_once(&arena_lock));
  auto it = arena_blocks.blocks.find(va);
  return it != arena_blocks.blocks.end() && !it->second.free ? it->second.size : 0;
}

uint32_t xbox_ContiguousUsed(void) {
  HostRwSharedHold hold(host_rwlock_once(&arena_lock));
  return arena_cursor - GUEST_WINDOW_BASE;
}

// ---- guest thread stacks ----

enum { STACK_SLOTS = 128, STACK_MIN = 64 * 1024 };

struct StackSlot {
  uint32_t top, size;
};

static std::atomic<HostMutex *> stack_lock;
static StackSlot stacks[STACK_SLOTS];
static int stacks_live;

static void stacks_reset(void) {
  HostMutexHold hold(host_mutex_once(&stack_lock));
  memset(stacks, 0, sizeof stacks);
  stacks_live = 0;
}

uint32_t xbox_StackAlloc(uint32_t size) {
  HostMutexHold hold(host_mutex_once(&stack_lock));
  if (stacks_live >= STACK_SLOTS) return 0;
  uint64_t bytes = size < STACK_MIN ? (uint64_t)STACK_MIN : align_up(size, 4096);
  if (bytes > 0xFFFFF000u) return 0;
  uint32_t block = xbox_GuestAlloc((uint32_t)bytes, 4096);
  if (!block) return 0;
  stacks_live++;
  uint32_t top = block + (uint32_t)bytes - 16;
  for (StackSlot &s : stacks) {
    if (s.top) continue;
    s = {top, (uint32_t)bytes};
    break;
  }
  return top;
}

uint32_t xbox_StackAllocDefault(void) { return xbox_StackAlloc(0x80000); }

void xbox_StackFree(uint32_t top) {
  HostMutexHold hold(host_mutex_once(&stack_lock));
  for (StackSlot &s : stacks) {
    if (s.top != top || !top) continue;
    // Only a stack this allocator made is freed: an unknown top could name someone else's block.
    uint32_t block = top - s.size + 16;
    s = {0, 0};
    xbox_GuestFree(block);
    if (stacks_live > 0) stacks_live--;
    return;
  }
}
