// Checked reads and writes of guest memory for the input layer: a range that is not backed reads
// as 0 and is not written.
#pragma once
#include <cstdint>
#include <cstring>

#include "guest/guest_access.h"

inline void input_guest_write(uint32_t va, const void *bytes, uint32_t length) {
  if (void *p = guest_ptr(va, length)) memcpy(p, bytes, length);
}

inline void input_guest_read(uint32_t va, void *bytes, uint32_t length) {
  if (const void *p = guest_ptr(va, length))
    memcpy(bytes, p, length);
  else
    memset(bytes, 0, length);
}

inline uint32_t input_guest_u32(uint32_t va) {
  uint32_t v;
  input_guest_read(va, &v, 4);
  return v;
}

inline uint16_t input_guest_u16(uint32_t va) {
  uint16_t v;
  input_guest_read(va, &v, 2);
  return v;
}

inline float input_guest_f32(uint32_t va) {
  float v;
  input_guest_read(va, &v, 4);
  return v;
}

inline void input_guest_put_u32(uint32_t va, uint32_t v) { input_guest_write(va, &v, 4); }
inline void input_guest_put_f32(uint32_t va, float v) { input_guest_write(va, &v, 4); }
