// Checked access to guest memory.
#include "guest/guest_access.h"

#include <atomic>

#include "guest/guest_memory.h"

enum { GUEST_WINDOW_MAX = 64 };

struct GuestWindow {
  uint32_t start;
  uint64_t size;
  GuestRangeCheck check;
};

static GuestWindow windows[GUEST_WINDOW_MAX];
static std::atomic<int> window_count;

void guest_windows_clear(void) { window_count = 0; }

bool guest_window_add(uint32_t start, uint64_t size, GuestRangeCheck check) {
  int n = window_count.load();
  if (n >= GUEST_WINDOW_MAX || (uint64_t)start + size > GUEST_SPACE_BYTES) return false;
  windows[n] = {start, size, check};
  window_count.store(n + 1);
  return true;
}

bool guest_range_ok(uint32_t va, uint64_t length) {
  uint64_t end = (uint64_t)va + length;
  if (end > GUEST_SPACE_BYTES) return false;
  int n = window_count.load();
  for (int i = 0; i < n; i++) {
    const GuestWindow &w = windows[i];
    if (va < w.start || end > w.start + w.size) continue;
    return !w.check || w.check(va, (uint32_t)length);
  }
  return false;
}

void *guest_ptr(uint32_t va, uint32_t length) { return guest_range_ok(va, length) ? guest_host_ptr(va) : nullptr; }

// A terminated text of Char units at va, its memory checked a page at a time as it is read.
template <typename Char>
static const Char *checked_text(uint32_t va, uint32_t max) {
  uint64_t limit = (uint64_t)max * sizeof(Char);
  uint64_t checked = 0;
  for (uint64_t offset = 0; offset + sizeof(Char) <= limit; offset += sizeof(Char)) {
    if (offset + sizeof(Char) > checked) {
      // Check up to the end of this page at once.
      uint64_t page_end = ((uint64_t)va + offset + 4096) & ~4095ull;
      uint64_t chunk = page_end - ((uint64_t)va + offset);
      if (chunk < sizeof(Char)) chunk = sizeof(Char);
      if (offset + chunk > limit) chunk = limit - offset;
      if (!guest_range_ok((uint32_t)(va + offset), chunk)) return nullptr;
      checked = offset + chunk;
    }
    Char c;
    __builtin_memcpy(&c, guest_host_ptr((uint32_t)(va + offset)), sizeof c);
    if (c == 0) return (const Char *)guest_host_ptr(va);
  }
  return nullptr;
}

const char *guest_cstr(uint32_t va, uint32_t max) { return checked_text<char>(va, max); }

const uint16_t *guest_wstr(uint32_t va, uint32_t max) { return checked_text<uint16_t>(va, max); }
