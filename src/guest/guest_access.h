// Checked access to guest memory for host code that follows guest pointers (kernel bridges,
// hooks): a guest pointer and length are accepted only when the whole range lies inside one
// window of guest memory that exists, without wrapping past 4 GiB.
#pragma once
#include <cstdint>

// A window whose pages may come and go (extended virtual memory) answers through a check.
typedef bool (*GuestRangeCheck)(uint32_t va, uint32_t length);

// ---- the windows (registered by the address-space layout before guest code runs) ----
void guest_windows_clear(void);
bool guest_window_add(uint32_t start, uint64_t size, GuestRangeCheck check);  // false when the table is full
bool guest_range_ok(uint32_t va, uint64_t length);  // [va, va+length) lies in one window

// ---- checked pointers ----
void *guest_ptr(uint32_t va, uint32_t length);  // host address of the range, or null
// The guest's NUL-terminated 8-bit text at va, or null when no NUL lies within max bytes of backed memory.
const char *guest_cstr(uint32_t va, uint32_t max);
// The guest's NUL-terminated UTF-16 text at va, or null when no NUL lies within max characters.
const uint16_t *guest_wstr(uint32_t va, uint32_t max);
