// Guest memory for tests: the full 4 GiB + guard reservation with a few ranges backed.
//
// Backed ranges are views of shared sections, so writes made in a death test's child process
// are visible to the parent afterwards. The fixture publishes guest_mem_base for its lifetime and
// puts the previous value back at the end. One fixture at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "guest/guest_memory.h"
#include "host/memory.h"

class GuestMemoryFixture {
 public:
  // Reserves the guest space and backs guest addresses [0, ram_bytes) (a multiple of the page size).
  explicit GuestMemoryFixture(size_t ram_bytes = 16u << 20);
  ~GuestMemoryFixture();
  GuestMemoryFixture(const GuestMemoryFixture &) = delete;
  GuestMemoryFixture &operator=(const GuestMemoryFixture &) = delete;

  bool ok() const { return base_ != nullptr; }          // the reservation and the RAM view exist
  bool back(uint32_t va, size_t size);                  // backs one more page-aligned range, zero-filled
  bool protect(uint32_t va, size_t size, HostProtect p);  // changes a backed range's protection
  uint8_t *host(uint32_t va) const { return base_ + va; }  // host byte of guest address va (no wrap)
  uint8_t *reservation_begin() const { return base_; }
  uint8_t *reservation_end() const { return base_ + GUEST_RESERVATION_BYTES; }

 private:
  uint8_t *base_ = nullptr;
  uint64_t previous_base_ = 0;
  std::vector<HostSection> sections_;
};

inline GuestMemoryFixture::GuestMemoryFixture(size_t ram_bytes) {
  base_ = (uint8_t *)host_memory_reserve(GUEST_RESERVATION_BYTES, nullptr);
  if (!base_) return;
  if (!back(0, ram_bytes)) {
    host_memory_release(base_, GUEST_RESERVATION_BYTES);
    base_ = nullptr;
    return;
  }
  previous_base_ = guest_mem_base;
  guest_mem_base = (uint64_t)(uintptr_t)base_;
}

inline GuestMemoryFixture::~GuestMemoryFixture() {
  if (!base_) return;
  guest_mem_base = previous_base_;
  host_memory_release(base_, GUEST_RESERVATION_BYTES);
  for (HostSection &s : sections_) host_section_close(&s);
}

inline bool GuestMemoryFixture::back(uint32_t va, size_t size) {
  HostSection s;
  if (!host_section_create(size, &s)) return false;
  sections_.push_back(s);
  return host_section_map(&s, 0, size, base_ + va, HOST_PROTECT_READWRITE);
}

inline bool GuestMemoryFixture::protect(uint32_t va, size_t size, HostProtect p) {
  return host_memory_protect(base_ + va, size, p);
}
