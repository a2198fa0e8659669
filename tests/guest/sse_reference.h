// Reference values for the SSE helper tests: lanes built from bits or floats, the host's own
// instructions on them, and random lanes rich in NaNs, infinities, signed zeros and denormals.
#pragma once
#include <immintrin.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "guest/guest_state.h"

static inline Xmm128 xmm_bits(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  Xmm128 x;
  x.u32[0] = a;
  x.u32[1] = b;
  x.u32[2] = c;
  x.u32[3] = d;
  return x;
}
static inline Xmm128 xmm(float a, float b, float c, float d) {
  return xmm_bits(std::bit_cast<uint32_t>(a), std::bit_cast<uint32_t>(b), std::bit_cast<uint32_t>(c),
                  std::bit_cast<uint32_t>(d));
}
static inline __m128 m(Xmm128 x) { return _mm_loadu_ps(x.f32); }
static inline Xmm128 of(__m128 v) {
  Xmm128 x;
  _mm_storeu_ps(x.f32, v);
  return x;
}
static inline bool same(Xmm128 a, Xmm128 b) { return memcmp(&a, &b, 16) == 0; }

// Random lanes with NaNs (two payloads), infinities, signed zeros, denormals and ordinary values.
static inline std::vector<Xmm128> lanes(int n, uint32_t seed) {
  const uint32_t specials[] = {0x7FC00000, 0xFFC12345, 0x7F800000, 0xFF800000, 0x00000000, 0x80000000,
                               0x00000001, 0x807FFFFF, 0x3F800000, 0x40800000};
  std::mt19937 rng(seed);
  std::vector<Xmm128> v;
  for (int i = 0; i < n; i++) {
    Xmm128 x;
    for (int l = 0; l < 4; l++) x.u32[l] = rng() % 4 == 0 ? specials[rng() % 10] : rng();
    v.push_back(x);
  }
  return v;
}

// The host instruction on the two values in memory. (The intrinsics are no reference for add and
// mul: the compiler treats them as commutative and may swap which of two NaNs survives.)
#define HW_PS(name, insn)                                                                              \
  static inline Xmm128 name(Xmm128 a, Xmm128 b) {                                                      \
    Xmm128 r;                                                                                          \
    __asm__ volatile("movups %1, %%xmm0\n\tmovups %2, %%xmm1\n\t" insn " %%xmm1, %%xmm0\n\tmovups %%xmm0, %0" \
                     : "=m"(r)                                                                         \
                     : "m"(a), "m"(b)                                                                  \
                     : "xmm0", "xmm1");                                                                \
    return r;                                                                                          \
  }
HW_PS(hw_addps, "addps")
HW_PS(hw_subps, "subps")
HW_PS(hw_mulps, "mulps")
HW_PS(hw_divps, "divps")
HW_PS(hw_sqrtps, "sqrtps")

// cvtss2si / cvttss2si on the host with its rounding field set to rc.
static inline int32_t hw_cvtss2si(float f, uint32_t rc, int truncate) {
  unsigned saved = _mm_getcsr();
  _mm_setcsr((saved & ~0x6000u) | rc << 13);
  int32_t r = truncate ? _mm_cvttss_si32(_mm_set_ss(f)) : _mm_cvtss_si32(_mm_set_ss(f));
  _mm_setcsr(saved);
  return r;
}

