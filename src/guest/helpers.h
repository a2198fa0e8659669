// The per-file helpers of translated code: integer rotates and parity, x87 rounding and integer
// stores, SSE and MMX operations.
//
// Every generated source file includes this header; each helper has internal linkage, so every
// file carries its own inlinable copy and files that use the same helper still link. They touch
// neither GuestState nor guest memory, except the memory helpers, the x87 BCD and state saves, and
// sse_cvt_to_int32 (mxcsr).
// Host floating-point control state is never changed: the guest's precision and rounding control
// are emulated here in software.
#pragma once
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "guest/guest_memory.h"
#include "guest/guest_state.h"

// ---- integer ----

// The x86 parity flag of bits 0-7 of x: 1 when they hold an even number of ones.
static inline uint32_t parity8(uint32_t x) {
  x ^= x >> 4;
  x ^= x >> 2;
  x ^= x >> 1;
  return (~x) & 1;
}

// value rotated left by count & 31.
static inline uint32_t rol32(uint32_t value, uint32_t count) {
  count &= 31;
  return count ? (value << count) | (value >> (32 - count)) : value;
}

// value rotated right by count & 31.
static inline uint32_t ror32(uint32_t value, uint32_t count) {
  count &= 31;
  return count ? (value >> count) | (value << (32 - count)) : value;
}

// The byte rotated left by count & 7.
static inline uint8_t rol8(uint8_t value, uint32_t count) {
  count &= 7;
  return count ? (uint8_t)((value << count) | (value >> (8 - count))) : value;
}

// The byte rotated right by count & 7.
static inline uint8_t ror8(uint8_t value, uint32_t count) {
  count &= 7;
  return count ? (uint8_t)((value >> count) | (value << (8 - count))) : value;
}

// rcl (left non-zero) or rcr of a width-bit value (8, 16 or 32) through *carry, which it updates.
static inline uint32_t rotate_carry(uint32_t value, uint32_t count, uint32_t *carry, uint32_t width, int left) {
  uint64_t c = *carry & 1;
  uint32_t n = count & 31;
  uint64_t mask = 0xFFFFFFFFull;
  if (width != 32) {
    mask = (1ull << width) - 1;
    value &= (uint32_t)mask;
    n %= width + 1;
  }
  uint64_t e = (c << width) | value;
  if (n) {
    uint64_t span = (1ull << (width + 1)) - 1;
    e = left ? (e << n) | (e >> (width + 1 - n)) : (e >> n) | (e << (width + 1 - n));
    e &= span;
  }
  *carry = (uint32_t)((e >> width) & 1);
  return (uint32_t)(e & mask);
}

// ---- x87 ----

// x with its significand rounded to 24 bits (nearest even), keeping the double's exponent range.
static inline double x87_round_to_single(double x) {
  double a = std::fabs(x);
  if ((a >= 1.1754943508222875e-38 && a <= 3.4028234663852886e38) || a == 0.0 || std::isnan(x) || std::isinf(a))
    return (double)(float)x;
  int e;
  double m = std::frexp(x, &e);  // 0.5 <= |m| < 1: always inside the single range
  return std::ldexp((double)(float)m, e);
}

// x rounded to an integral value by the control word's bits 10-11 (0 nearest even, 1 down, 2 up,
// 3 toward zero); NaN and infinities unchanged; a zero result takes the sign of x.
static inline double x87_round_rc(double x, uint16_t cw) {
  if (!std::isfinite(x)) return x;
  double c;
  switch ((cw >> 10) & 3) {
    case 1: c = std::floor(x); break;
    case 2: c = std::ceil(x); break;
    case 3: c = std::trunc(x); break;
    default: {
      c = std::floor(x);
      double d = x - c;
      if (d > 0.5 || (d == 0.5 && std::fmod(c, 2.0) != 0.0)) c += 1.0;
      break;
    }
  }
  return c == 0.0 ? std::copysign(0.0, x) : c;
}

// fist/fistp: the integer to store in its low width bits (16, 32 or 64), by the control word's
// rounding; NaN, infinities and out-of-range values give the integer indefinite (1 then zeros).
static inline int64_t x87_store_int(double x, uint16_t cw, int32_t width) {
  double r = x87_round_rc(x, cw);
  double limit = std::ldexp(1.0, width - 1);
  // Checked before converting: a C++ conversion of NaN or an out-of-range value is undefined.
  if (!std::isfinite(r) || r < -limit || r >= limit)
    return width == 64 ? INT64_MIN : (int64_t)((uint64_t)-1 << (width - 1));
  return (int64_t)r;
}

// fxam's condition bits: C0 NaN, C2|C0 infinity, C3 zero, C2 otherwise; C1 when the sign bit is set.
static inline uint16_t x87_examine(double x) {
  uint16_t cc;
  if (std::isnan(x))
    cc = 0x0100;
  else if (std::isinf(x))
    cc = 0x0500;
  else if (x == 0.0)
    cc = 0x4000;
  else
    cc = 0x0400;
  return std::signbit(x) ? cc | 0x0200 : cc;
}

// An x87 extended real (significand with its explicit integer bit, sign-and-exponent word) as
// the nearest double, ties to even. Values below the normal double range are rounded once, from
// the full 64-bit significand; NaNs keep their sign and top payload bits and come back quiet.
static inline double x87_from_m80(uint64_t s, uint16_t se) {
  int ex = se & 0x7FFF;
  double v;
  if (ex == 0x7FFF) {
    if (!(s << 1)) {
      v = HUGE_VAL;
    } else {
      uint64_t b = 0x7FF8000000000000ull | ((s >> 11) & 0x0007FFFFFFFFFFFFull);
      memcpy(&v, &b, 8);
    }
  } else if (ex == 0 || s == 0) {
    v = 0.0;  // every extended denormal lies far below the double range
  } else {
    int e = ex - 16383 - 63;
    int top = 63 - __builtin_clzll(s);
    if (e + top >= -1022 || e >= -1074) {
      v = std::ldexp((double)s, e);  // (double)s rounds once; ldexp is then exact or overflows
    } else {
      int sh = -1074 - e;  // bits below the smallest denormal
      uint64_t q = sh >= 64 ? 0 : s >> sh;
      uint64_t rest = sh >= 64 ? (sh == 64 ? s : 0) : s & ((1ull << sh) - 1);
      uint64_t half = sh >= 64 ? (sh == 64 ? 1ull << 63 : 0) : 1ull << (sh - 1);
      if (half && (rest > half || (rest == half && (q & 1)))) ++q;
      v = std::ldexp((double)q, -1074);
    }
  }
  return (se & 0x8000) ? -v : v;
}

// x as an extended real: exact for every double (denormals normalised, NaNs keep payload and
// quiet bit).
static inline void x87_to_m80(double x, uint64_t *significand, uint16_t *sign_exponent) {
  uint64_t b;
  memcpy(&b, &x, 8);
  uint16_t se = (uint16_t)((b >> 48) & 0x8000u);
  int ex = (int)((b >> 52) & 0x7FF);
  uint64_t s = (b << 11) & ~(1ull << 63);
  if (ex == 0x7FF) {
    se |= 0x7FFF;
    s |= 1ull << 63;
  } else if (ex) {
    se |= (uint16_t)(ex - 1023 + 16383);
    s |= 1ull << 63;
  } else if (s) {
    int z = __builtin_clzll(s);
    s <<= z;
    se |= (uint16_t)(1 - 1023 + 16383 - z);
  }
  *significand = s;
  *sign_exponent = se;
}

// The x87 default NaN (negative, quiet), the result of an invalid operation.
static inline double x87_default_nan(void) { return std::copysign(std::nan(""), -1.0); }

// fscale: x times 2 to the power of `by` truncated toward zero. A count beyond the 32-bit range
// saturates (an infinite or huge `by` overflows or underflows as the processor's would) and a NaN
// operand gives that NaN; 0 by +infinity and infinity by -infinity are invalid.
static inline double x87_scale(double x, double by) {
  if (std::isnan(x) || std::isnan(by)) return x + by;
  if (std::isinf(by) && (by > 0 ? x == 0.0 : std::isinf(x))) return x87_default_nan();
  int32_t n = by >= 2147483647.0 ? INT32_MAX : by <= -2147483648.0 ? INT32_MIN : (int32_t)by;
  return std::ldexp(x, n);
}

// fxtract: the significand of x (1 <= |s| < 2, the sign of x) into *significand, its unbiased
// exponent returned. Zero gives -infinity and the zero; infinity +infinity and itself; a NaN both.
static inline double x87_extract(double x, double *significand) {
  if (std::isnan(x)) {
    *significand = x + x;
    return x + x;
  }
  if (std::isinf(x)) {
    *significand = x;
    return HUGE_VAL;
  }
  if (x == 0.0) {
    *significand = x;
    return -HUGE_VAL;
  }
  int e;
  *significand = 2.0 * std::frexp(x, &e);
  return (double)(e - 1);
}

// fprem (nearest 0: quotient truncated) and fprem1 (nearest 1: quotient to nearest even): the
// exact remainder of x by y, a zero with the sign of x. The condition bits in *cc get C0, C3, C1
// from bits 2, 1, 0 of the quotient's magnitude and C2 clear, since a double's reduction always
// completes in one step; an invalid or NaN operand gives a NaN and leaves them as they were.
static inline double x87_remainder(double x, double y, int32_t nearest, uint32_t *cc) {
  if (std::isnan(x) || std::isnan(y)) return x + y;
  if (std::isinf(x) || y == 0.0) return x87_default_nan();
  double ax = std::fabs(x), ay = std::fabs(y);
  double r = std::fmod(ax, ay);
  // The quotient's low three bits: the remainder by 8y exceeds r by (quotient mod 8) times y.
  // 8y beyond the double range leaves ax, whose quotient is below 8 anyway.
  uint32_t q = (uint32_t)std::floor((std::fmod(ax, 8.0 * ay) - r) / ay + 0.5) & 7;
  if (nearest && (r + r > ay || (r + r == ay && (q & 1)))) {
    r -= ay;  // exact: ay/2 < r < ay
    q = (q + 1) & 7;
  }
  *cc = (*cc & ~0x4700u) | (q & 4 ? 0x0100u : 0) | (q & 2 ? 0x4000u : 0) | (q & 1 ? 0x0200u : 0);
  return std::signbit(x) ? -r : r;
}

// fbld: the packed BCD integer at a (18 digits, two to a byte from byte 0 up, low digit in the low
// nibble; the sign in bit 7 of byte 9) as the nearest double. Nibbles above 9 count by their value.
static inline double x87_load_bcd(uint32_t a) {
  uint64_t lo;
  uint16_t hi;
  guest_read_m80(a, &lo, &hi);
  uint64_t v = 0;
  for (int i = 17; i >= 0; --i) {
    uint32_t pair = i < 16 ? (uint32_t)(lo >> (8 * (i / 2))) & 0xFF : hi & 0xFFu;
    v = v * 10 + ((i & 1) ? pair >> 4 : pair & 15);
  }
  double d = (double)v;
  return (hi & 0x8000) ? -d : d;
}

// fbstp: x rounded by the control word's rounding, written at a as packed BCD with the sign of x;
// NaN, infinities and magnitudes beyond 18 digits write the BCD indefinite (FFFF C000 0..0).
static inline void x87_store_bcd(uint32_t a, double x, uint16_t cw) {
  double r = x87_round_rc(x, cw);
  uint64_t lo = 0;
  uint16_t hi = 0;
  if (!(std::fabs(r) < 1e18)) {  // NaN fails the test too
    lo = 0xC000000000000000ull;
    hi = 0xFFFF;
  } else {
    uint64_t v = (uint64_t)std::fabs(r);
    for (int i = 0; i < 18; ++i, v /= 10) {
      if (i < 16)
        lo |= (v % 10) << (4 * i);
      else
        hi = (uint16_t)(hi | (v % 10) << (4 * (i - 16)));
    }
    if (std::signbit(r)) hi |= 0x8000;
  }
  guest_write64(a, lo);
  guest_write16(a + 8, hi);
}

// fnstenv: the 28-byte protected-mode environment at a, then all exceptions masked. Control and
// status word, a tag word, the instruction and operand pointers (not kept: zero), the reserved
// halves all ones as the processor writes them. Registers carry no tags and none is ever empty
// here: each gets the tag of its value as the processor tags a loaded register (0 valid, 1 zero,
// 2 NaN or infinity; double denormals are normal extended values).
static inline void x87_store_env(GuestState &g, uint32_t a) {
  uint32_t tags = 0;
  for (int r = 0; r < 8; ++r) {
    double v = g.fpu_st[r];
    tags |= (v == 0.0 ? 1u : std::isfinite(v) ? 0u : 2u) << (2 * r);
  }
  guest_write32(a, 0xFFFF0000u | g.fpu_cw);
  guest_write32(a + 4, 0xFFFF0000u | ((uint32_t)(g.fpu_top & 7) << 11) | (g.fpu_cc & 0xFFFFu));
  guest_write32(a + 8, 0xFFFF0000u | tags);
  guest_write32(a + 12, 0);
  guest_write32(a + 16, 0);
  guest_write32(a + 20, 0);
  guest_write32(a + 24, 0xFFFF0000u);
  g.fpu_cw |= 0x3F;
}

// fldenv: control word, stack top and condition bits from the environment at a; the tag word and
// the pointers are ignored (nothing models them).
static inline void x87_load_env(GuestState &g, uint32_t a) {
  g.fpu_cw = guest_read16(a);
  uint32_t sw = guest_read16(a + 4);
  g.fpu_top = (int32_t)((sw >> 11) & 7);
  g.fpu_cc = sw & 0x4700u;
}

// fnsave: the environment, ST(0) to ST(7) as extended reals (108 bytes at a), then fninit.
static inline void x87_save(GuestState &g, uint32_t a) {
  x87_store_env(g, a);
  for (int i = 0; i < 8; ++i) {
    uint64_t s;
    uint16_t se;
    x87_to_m80(g.fpu_st[(g.fpu_top + i) & 7], &s, &se);
    guest_write64(a + 28 + 10 * i, s);
    guest_write16(a + 36 + 10 * i, se);
  }
  g.fpu_cw = 0x037F;
  g.fpu_top = 0;
  g.fpu_cc = 0;
}

// frstor: the environment, then ST(0) to ST(7) of the restored stack top from the 108 bytes at a.
static inline void x87_restore(GuestState &g, uint32_t a) {
  x87_load_env(g, a);
  for (int i = 0; i < 8; ++i) {
    uint64_t s;
    uint16_t se;
    guest_read_m80(a + 28 + 10 * i, &s, &se);
    g.fpu_st[(g.fpu_top + i) & 7] = x87_from_m80(s, se);
  }
}

// ---- SSE moves ----

// movaps/movups load: the 16 bytes at a, one host access.
static inline Xmm128 sse_load128(uint32_t a) {
  Xmm128 r;
  guest_read128(a, r.u32);
  return r;
}

// movaps/movups store: lanes 0..3 as the 16 bytes at a, one host access.
static inline void sse_store128(uint32_t a, Xmm128 v) { guest_write128(a, v.u32); }

// movss xmm, m32: {value, 0, 0, 0}, the value's bits unchanged.
static inline Xmm128 sse_load_ss(float value) {
  Xmm128 r = {};
  memcpy(&r.u32[0], &value, 4);
  return r;
}

// xorps of a register with itself.
static inline Xmm128 sse_zero128(void) { return Xmm128{}; }

// movlps (h 0) / movhps (h 1) load: lanes 2h and 2h+1 from a and a+4; the other half kept.
static inline void sse_load_half(Xmm128 *x, uint32_t a, int32_t h) {
  x->u32[2 * h] = guest_read32_part(a, 0);
  x->u32[2 * h + 1] = guest_read32_part(a, 4);
}

// movlps / movhps store: lanes 2h and 2h+1 to a and a+4.
static inline void sse_store_half(uint32_t a, Xmm128 x, int32_t h) {
  uint32_t lo = x.u32[2 * h], hi = x.u32[2 * h + 1];
  guest_write32_part(a, 0, lo);
  guest_write32_part(a, 4, hi);
}

// ---- SSE packed arithmetic ----
// The host instruction itself, so operand order (and with it which NaN survives) is the guest's;
// a plain C++ addition could be commuted by the compiler.

static inline Xmm128 sse_addps(Xmm128 a, Xmm128 b) {  // lane by lane a + b
  __m128 x = _mm_loadu_ps(a.f32), y = _mm_loadu_ps(b.f32);
  __asm__("addps %1, %0" : "+x"(x) : "x"(y));
  _mm_storeu_ps(a.f32, x);
  return a;
}

static inline Xmm128 sse_subps(Xmm128 a, Xmm128 b) {  // lane by lane a - b
  __m128 x = _mm_loadu_ps(a.f32), y = _mm_loadu_ps(b.f32);
  __asm__("subps %1, %0" : "+x"(x) : "x"(y));
  _mm_storeu_ps(a.f32, x);
  return a;
}

static inline Xmm128 sse_mulps(Xmm128 a, Xmm128 b) {  // lane by lane a x b
  __m128 x = _mm_loadu_ps(a.f32), y = _mm_loadu_ps(b.f32);
  __asm__("mulps %1, %0" : "+x"(x) : "x"(y));
  _mm_storeu_ps(a.f32, x);
  return a;
}

static inline Xmm128 sse_divps(Xmm128 a, Xmm128 b) {  // lane by lane a / b
  __m128 x = _mm_loadu_ps(a.f32), y = _mm_loadu_ps(b.f32);
  __asm__("divps %1, %0" : "+x"(x) : "x"(y));
  _mm_storeu_ps(a.f32, x);
  return a;
}

static inline Xmm128 sse_minps(Xmm128 a, Xmm128 b) {  // lane by lane a < b ? a : b (NaN or equal: b)
  _mm_storeu_ps(a.f32, _mm_min_ps(_mm_loadu_ps(a.f32), _mm_loadu_ps(b.f32)));
  return a;
}

static inline Xmm128 sse_maxps(Xmm128 a, Xmm128 b) {  // lane by lane a > b ? a : b (NaN or equal: b)
  _mm_storeu_ps(a.f32, _mm_max_ps(_mm_loadu_ps(a.f32), _mm_loadu_ps(b.f32)));
  return a;
}

// Lane by lane 1 / sqrt(b), the quotient rounded once: exact, not the guest's approximation.
static inline Xmm128 sse_rsqrtps(Xmm128 a, Xmm128 b) {
  Xmm128 r;
  _mm_storeu_ps(r.f32, _mm_div_ps(_mm_set1_ps(1.0f), _mm_sqrt_ps(_mm_loadu_ps(b.f32))));
  return r;
}

// Lane by lane the correctly rounded square root of b (a negative lane gives a NaN, -0 gives -0).
static inline Xmm128 sse_sqrtps(Xmm128 a, Xmm128 b) {
  Xmm128 r;
  (void)a;
  _mm_storeu_ps(r.f32, _mm_sqrt_ps(_mm_loadu_ps(b.f32)));
  return r;
}

// Lane by lane 1 / b rounded once in single precision: exact, not the guest's approximation.
static inline Xmm128 sse_rcpps(Xmm128 a, Xmm128 b) {
  Xmm128 r;
  (void)a;
  _mm_storeu_ps(r.f32, _mm_div_ps(_mm_set1_ps(1.0f), _mm_loadu_ps(b.f32)));
  return r;
}

static inline Xmm128 sse_andps(Xmm128 a, Xmm128 b) {  // bitwise and of the 128 bits
  a.u64[0] &= b.u64[0];
  a.u64[1] &= b.u64[1];
  return a;
}

static inline Xmm128 sse_andnps(Xmm128 a, Xmm128 b) {  // bitwise (not a) and b
  a.u64[0] = ~a.u64[0] & b.u64[0];
  a.u64[1] = ~a.u64[1] & b.u64[1];
  return a;
}

static inline Xmm128 sse_orps(Xmm128 a, Xmm128 b) {  // bitwise or of the 128 bits
  a.u64[0] |= b.u64[0];
  a.u64[1] |= b.u64[1];
  return a;
}

static inline Xmm128 sse_xorps(Xmm128 a, Xmm128 b) {  // bitwise exclusive or of the 128 bits
  a.u64[0] ^= b.u64[0];
  a.u64[1] ^= b.u64[1];
  return a;
}

// ---- SSE compares ----

// cmpps: each lane all ones where a p b holds, else 0, by the predicate p & 7: eq, lt, le,
// unordered, not eq, not lt, not le, ordered (a NaN makes eq, lt and le false).
static inline Xmm128 sse_cmpps(Xmm128 a, Xmm128 b, uint32_t p) {
  Xmm128 r;
  for (int l = 0; l < 4; l++) {
    float x = a.f32[l], y = b.f32[l];
    bool holds = (p & 3) == 0 ? x == y : (p & 3) == 1 ? x < y : (p & 3) == 2 ? x <= y : (x != x || y != y);
    r.u32[l] = (holds != ((p & 4) != 0)) ? 0xFFFFFFFFu : 0u;
  }
  return r;
}

// movmskps: the four lanes' sign bits as bits 0 to 3.
static inline uint32_t sse_movmskps(Xmm128 x) {
  return x.u32[0] >> 31 | (x.u32[1] >> 31) << 1 | (x.u32[2] >> 31) << 2 | (x.u32[3] >> 31) << 3;
}

// ---- SSE lane rearrangement ----

static inline Xmm128 sse_shufps(Xmm128 a, Xmm128 b, uint32_t s) {  // {a[s&3], a[s>>2&3], b[s>>4&3], b[s>>6&3]}
  Xmm128 r;
  r.u32[0] = a.u32[s & 3];
  r.u32[1] = a.u32[(s >> 2) & 3];
  r.u32[2] = b.u32[(s >> 4) & 3];
  r.u32[3] = b.u32[(s >> 6) & 3];
  return r;
}

static inline Xmm128 sse_unpcklps(Xmm128 a, Xmm128 b) {  // {a0, b0, a1, b1}
  Xmm128 r;
  r.u32[0] = a.u32[0];
  r.u32[1] = b.u32[0];
  r.u32[2] = a.u32[1];
  r.u32[3] = b.u32[1];
  return r;
}

static inline Xmm128 sse_unpckhps(Xmm128 a, Xmm128 b) {  // {a2, b2, a3, b3}
  Xmm128 r;
  r.u32[0] = a.u32[2];
  r.u32[1] = b.u32[2];
  r.u32[2] = a.u32[3];
  r.u32[3] = b.u32[3];
  return r;
}

static inline Xmm128 sse_movhlps(Xmm128 a, Xmm128 b) {  // low half := b's high half, high half := a's
  a.u64[0] = b.u64[1];
  return a;
}

static inline Xmm128 sse_movlhps(Xmm128 a, Xmm128 b) {  // high half := b's low half, low half := a's
  a.u64[1] = b.u64[0];
  return a;
}

// ---- SSE conversions ----

// cvtss2si (truncate 0, rounding by mxcsr bits 13-14) / cvttss2si (1) of the widened f32;
// 0x80000000 for NaN, infinities and values outside int32.
static inline int32_t sse_cvt_to_int32(double x, int32_t truncate) {
  double t;
  if (truncate)
    t = std::trunc(x);
  else if (!std::isfinite(x))
    t = x;
  else
    t = x87_round_rc(x, (uint16_t)(((guest_state().mxcsr >> 13) & 3) << 10));
  if (t >= -2147483648.0 && t <= 2147483647.0) return (int32_t)t;
  return INT32_MIN;
}

// One lane of cvtps2pi (rounding to nearest even, the host's mode) / cvttps2pi (truncate non-zero);
// NaN and out of range give 0x80000000, checked before converting (a C++ conversion of either is
// undefined).
static inline int32_t sse_cvt_lane_int32(float value, int32_t truncate) {
  double t = truncate ? std::trunc((double)value) : std::nearbyint((double)value);
  if (t >= -2147483648.0 && t <= 2147483647.0) return (int32_t)t;
  return INT32_MIN;
}

// cvtps2pi / cvttps2pi: lane 0's conversion in the low dword, lane 1's in the high dword.
static inline uint64_t sse_cvtps2pi(float lane0, float lane1, int32_t truncate) {
  return (uint64_t)(uint32_t)sse_cvt_lane_int32(lane0, truncate) |
         (uint64_t)(uint32_t)sse_cvt_lane_int32(lane1, truncate) << 32;
}

// cvtpi2ps: lanes 0 and 1 := the two signed dwords of b converted (nearest even); lanes 2, 3 kept.
static inline Xmm128 sse_cvtpi2ps(Xmm128 a, uint64_t b) {
  a.f32[0] = (float)(int32_t)(uint32_t)b;
  a.f32[1] = (float)(int32_t)(uint32_t)(b >> 32);
  return a;
}

// ---- MMX moves ----

static inline uint64_t mmx_load64(uint32_t a) { return guest_read64(a); }           // movq mm, m64: one 64-bit read
static inline void mmx_store64(uint32_t a, uint64_t v) { guest_write64(a, v); }     // movq m64, mm: one 64-bit write
static inline uint64_t mmx_movd(uint32_t v) { return v; }                           // movd mm, r32/m32: zero-extended

// maskmovq: byte i of v to a + i where the top bit of mask's byte i is set, in ascending order.
static inline void mmx_maskmovq(uint32_t a, uint64_t v, uint64_t mask) {
  for (uint32_t i = 0; i < 8; i++)
    if ((mask >> (8 * i + 7)) & 1) guest_write8(a + i, (uint8_t)(v >> (8 * i)));
}

// ---- MMX arithmetic (on the low half of an SSE2 register: same lane rules) ----

static inline __m128i mmx_wide(uint64_t a) { return _mm_cvtsi64_si128((long long)a); }  // a in the low half, zeros above
static inline uint64_t mmx_low(__m128i v) { return (uint64_t)_mm_cvtsi128_si64(v); }     // the low half

static inline uint64_t mmx_paddb(uint64_t a, uint64_t b) { return mmx_low(_mm_add_epi8(mmx_wide(a), mmx_wide(b))); }    // wrapping
static inline uint64_t mmx_paddw(uint64_t a, uint64_t b) { return mmx_low(_mm_add_epi16(mmx_wide(a), mmx_wide(b))); }   // wrapping
static inline uint64_t mmx_paddd(uint64_t a, uint64_t b) { return mmx_low(_mm_add_epi32(mmx_wide(a), mmx_wide(b))); }   // wrapping
static inline uint64_t mmx_psubb(uint64_t a, uint64_t b) { return mmx_low(_mm_sub_epi8(mmx_wide(a), mmx_wide(b))); }    // wrapping
static inline uint64_t mmx_psubw(uint64_t a, uint64_t b) { return mmx_low(_mm_sub_epi16(mmx_wide(a), mmx_wide(b))); }   // wrapping
static inline uint64_t mmx_psubd(uint64_t a, uint64_t b) { return mmx_low(_mm_sub_epi32(mmx_wide(a), mmx_wide(b))); }   // wrapping
static inline uint64_t mmx_paddsb(uint64_t a, uint64_t b) { return mmx_low(_mm_adds_epi8(mmx_wide(a), mmx_wide(b))); }  // signed bytes, saturated
static inline uint64_t mmx_paddsw(uint64_t a, uint64_t b) { return mmx_low(_mm_adds_epi16(mmx_wide(a), mmx_wide(b))); }  // signed words, saturated
static inline uint64_t mmx_psubsb(uint64_t a, uint64_t b) { return mmx_low(_mm_subs_epi8(mmx_wide(a), mmx_wide(b))); }  // signed bytes, saturated
static inline uint64_t mmx_psubsw(uint64_t a, uint64_t b) { return mmx_low(_mm_subs_epi16(mmx_wide(a), mmx_wide(b))); }  // signed words, saturated
static inline uint64_t mmx_paddusb(uint64_t a, uint64_t b) { return mmx_low(_mm_adds_epu8(mmx_wide(a), mmx_wide(b))); }  // eight unsigned byte sums, 255 at most
static inline uint64_t mmx_paddusw(uint64_t a, uint64_t b) { return mmx_low(_mm_adds_epu16(mmx_wide(a), mmx_wide(b))); }  // unsigned word sums, 65535 at most
static inline uint64_t mmx_psubusb(uint64_t a, uint64_t b) { return mmx_low(_mm_subs_epu8(mmx_wide(a), mmx_wide(b))); }  // eight unsigned byte differences, 0 at least
static inline uint64_t mmx_psubusw(uint64_t a, uint64_t b) { return mmx_low(_mm_subs_epu16(mmx_wide(a), mmx_wide(b))); }  // unsigned word differences, 0 at least
static inline uint64_t mmx_pmullw(uint64_t a, uint64_t b) { return mmx_low(_mm_mullo_epi16(mmx_wide(a), mmx_wide(b))); }  // four low halves of signed 16x16 products
static inline uint64_t mmx_pmulhw(uint64_t a, uint64_t b) { return mmx_low(_mm_mulhi_epi16(mmx_wide(a), mmx_wide(b))); }   // signed high halves
static inline uint64_t mmx_pmulhuw(uint64_t a, uint64_t b) { return mmx_low(_mm_mulhi_epu16(mmx_wide(a), mmx_wide(b))); }  // unsigned high halves
// pmaddwd: dword i = a.w(2i) * b.w(2i) + a.w(2i+1) * b.w(2i+1), signed, wrapping (0x8000 four times gives 0x80000000).
static inline uint64_t mmx_pmaddwd(uint64_t a, uint64_t b) { return mmx_low(_mm_madd_epi16(mmx_wide(a), mmx_wide(b))); }
static inline uint64_t mmx_pavgb(uint64_t a, uint64_t b) { return mmx_low(_mm_avg_epu8(mmx_wide(a), mmx_wide(b))); }  // eight (a + b + 1) >> 1 of unsigned bytes
static inline uint64_t mmx_pavgw(uint64_t a, uint64_t b) { return mmx_low(_mm_avg_epu16(mmx_wide(a), mmx_wide(b))); }  // (a + b + 1) >> 1, unsigned words
static inline uint64_t mmx_pminub(uint64_t a, uint64_t b) { return mmx_low(_mm_min_epu8(mmx_wide(a), mmx_wide(b))); }  // unsigned bytes
static inline uint64_t mmx_pmaxub(uint64_t a, uint64_t b) { return mmx_low(_mm_max_epu8(mmx_wide(a), mmx_wide(b))); }  // unsigned bytes
static inline uint64_t mmx_pminsw(uint64_t a, uint64_t b) { return mmx_low(_mm_min_epi16(mmx_wide(a), mmx_wide(b))); }  // signed words
static inline uint64_t mmx_pmaxsw(uint64_t a, uint64_t b) { return mmx_low(_mm_max_epi16(mmx_wide(a), mmx_wide(b))); }  // signed words
// psadbw: the sum of the eight absolute byte differences in word 0, the other words zero.
static inline uint64_t mmx_psadbw(uint64_t a, uint64_t b) { return mmx_low(_mm_sad_epu8(mmx_wide(a), mmx_wide(b))); }

// ---- MMX comparisons (all ones in a lane where it holds, else zero) ----

static inline uint64_t mmx_pcmpeqb(uint64_t a, uint64_t b) { return mmx_low(_mm_cmpeq_epi8(mmx_wide(a), mmx_wide(b))); }
static inline uint64_t mmx_pcmpeqw(uint64_t a, uint64_t b) { return mmx_low(_mm_cmpeq_epi16(mmx_wide(a), mmx_wide(b))); }
static inline uint64_t mmx_pcmpeqd(uint64_t a, uint64_t b) { return mmx_low(_mm_cmpeq_epi32(mmx_wide(a), mmx_wide(b))); }
static inline uint64_t mmx_pcmpgtb(uint64_t a, uint64_t b) { return mmx_low(_mm_cmpgt_epi8(mmx_wide(a), mmx_wide(b))); }   // signed a > b
static inline uint64_t mmx_pcmpgtw(uint64_t a, uint64_t b) { return mmx_low(_mm_cmpgt_epi16(mmx_wide(a), mmx_wide(b))); }  // signed a > b
static inline uint64_t mmx_pcmpgtd(uint64_t a, uint64_t b) { return mmx_low(_mm_cmpgt_epi32(mmx_wide(a), mmx_wide(b))); }  // signed a > b

// ---- MMX shifts and logic (counts are unsigned 64-bit) ----

static inline uint64_t mmx_psllw(uint64_t a, uint64_t count) { return mmx_low(_mm_sll_epi16(mmx_wide(a), mmx_wide(count))); }  // words << count; 0 from 16
static inline uint64_t mmx_psraw(uint64_t a, uint64_t count) { return mmx_low(_mm_sra_epi16(mmx_wide(a), mmx_wide(count))); }  // words >> count arithmetic; 16 or more as 15
static inline uint64_t mmx_psrlw(uint64_t a, uint64_t count) { return mmx_low(_mm_srl_epi16(mmx_wide(a), mmx_wide(count))); }  // words >> count logical; 0 from 16
static inline uint64_t mmx_pslld(uint64_t a, uint64_t count) { return mmx_low(_mm_sll_epi32(mmx_wide(a), mmx_wide(count))); }  // dwords << count; 0 from 32
static inline uint64_t mmx_psrad(uint64_t a, uint64_t count) { return mmx_low(_mm_sra_epi32(mmx_wide(a), mmx_wide(count))); }  // dwords >> count arithmetic; 32 or more as 31
static inline uint64_t mmx_psrld(uint64_t a, uint64_t count) { return mmx_low(_mm_srl_epi32(mmx_wide(a), mmx_wide(count))); }  // dwords >> count logical; 0 from 32
static inline uint64_t mmx_psllq(uint64_t a, uint64_t count) { return count >= 64 ? 0 : a << count; }  // 0 from 64
static inline uint64_t mmx_psrlq(uint64_t a, uint64_t count) { return count >= 64 ? 0 : a >> count; }  // 0 from 64
static inline uint64_t mmx_pand(uint64_t a, uint64_t b) { return a & b; }
static inline uint64_t mmx_pandn(uint64_t a, uint64_t b) { return ~a & b; }  // the destination inverted, then and
static inline uint64_t mmx_por(uint64_t a, uint64_t b) { return a | b; }
static inline uint64_t mmx_pxor(uint64_t a, uint64_t b) { return a ^ b; }

// ---- MMX packs, unpacks, word selection, saturation ----

static inline uint16_t mmx_sat_s16(int32_t v) {  // signed word saturation, as bits
  return v > 32767 ? 0x7FFF : v < -32768 ? 0x8000 : (uint16_t)v;
}
static inline uint8_t mmx_sat_u8(int32_t v) { return v > 255 ? 255 : v < 0 ? 0 : (uint8_t)v; }  // unsigned byte saturation

static inline uint64_t mmx_packsswb(uint64_t a, uint64_t b) { return mmx_low(_mm_packs_epi16(_mm_set_epi64x((long long)b, (long long)a), _mm_setzero_si128())); }  // bytes: a's words then b's, clamped to -128..127

static inline uint64_t mmx_packssdw(uint64_t a, uint64_t b) {  // words {s16(a.d0), s16(a.d1), s16(b.d0), s16(b.d1)}
  return (uint64_t)mmx_sat_s16((int32_t)a) | (uint64_t)mmx_sat_s16((int32_t)(a >> 32)) << 16 |
         (uint64_t)mmx_sat_s16((int32_t)b) << 32 | (uint64_t)mmx_sat_s16((int32_t)(b >> 32)) << 48;
}

static inline uint64_t mmx_packuswb(uint64_t a, uint64_t b) {  // bytes: a's words then b's, clamped to 0..255
  uint64_t r = 0;
  for (int i = 0; i < 8; i++) {
    uint64_t src = i < 4 ? a : b;
    int16_t w = (int16_t)(src >> (16 * (i & 3)));
    r |= (uint64_t)mmx_sat_u8(w) << (8 * i);
  }
  return r;
}

static inline uint64_t mmx_punpcklbw(uint64_t a, uint64_t b) {  // bytes {a0, b0, a1, b1, a2, b2, a3, b3}
  uint64_t r = 0;
  for (int i = 0; i < 4; i++)
    r |= ((a >> (8 * i)) & 0xFF) << (16 * i) | ((b >> (8 * i)) & 0xFF) << (16 * i + 8);
  return r;
}

static inline uint64_t mmx_punpckhbw(uint64_t a, uint64_t b) { return mmx_punpcklbw(a >> 32, b >> 32); }  // {a4, b4, ..., a7, b7}

static inline uint64_t mmx_punpcklwd(uint64_t a, uint64_t b) {  // words {a0, b0, a1, b1}
  return (a & 0xFFFF) | (b & 0xFFFF) << 16 | ((a >> 16) & 0xFFFF) << 32 | ((b >> 16) & 0xFFFF) << 48;
}

static inline uint64_t mmx_punpckhwd(uint64_t a, uint64_t b) { return mmx_punpcklwd(a >> 32, b >> 32); }  // words {a2, b2, a3, b3}
static inline uint64_t mmx_punpckldq(uint64_t a, uint64_t b) { return (a & 0xFFFFFFFFu) | b << 32; }       // dwords {a0, b0}
static inline uint64_t mmx_punpckhdq(uint64_t a, uint64_t b) { return a >> 32 | (b & ~0xFFFFFFFFull); }    // dwords {a1, b1}

static inline uint64_t mmx_pshufw(uint64_t a, uint32_t s) {  // words {a[s&3], a[s>>2&3], a[s>>4&3], a[s>>6&3]}
  uint64_t r = 0;
  for (int i = 0; i < 4; i++) r |= ((a >> (16 * ((s >> (2 * i)) & 3))) & 0xFFFF) << (16 * i);
  return r;
}

static inline uint32_t mmx_pextrw(uint64_t a, uint32_t index) { return (uint32_t)((a >> (16 * (index & 3))) & 0xFFFF); }  // word index & 3

// pinsrw: word index & 3 of a replaced by the low 16 bits of v.
static inline uint64_t mmx_pinsrw(uint64_t a, uint32_t v, uint32_t index) {
  uint32_t at = 16 * (index & 3);
  return (a & ~(0xFFFFull << at)) | (uint64_t)(v & 0xFFFF) << at;
}

static inline uint32_t mmx_pmovmskb(uint64_t a) {  // bit i: the top bit of byte i
  uint32_t r = 0;
  for (int i = 0; i < 8; i++) r |= (uint32_t)((a >> (8 * i + 7)) & 1) << i;
  return r;
}
