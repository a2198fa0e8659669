// Guest memory as translated code and the runtime reach it: guest_mem_base + (u32) address.
//
// Every guest read or write is one volatile host access of the operand's width, unaligned
// allowed, made when the instruction executes and never merged or dropped: other host threads
// read and write guest memory at the same time. No bounds check: the reservation behind
// guest_mem_base covers all 4 GiB plus a guard region, so any u32 address plus the widest access
// (16 bytes) stays inside it and an access past the top faults in the guard.
//
// A 16-byte access (movaps, movups) is one unaligned host 16-byte access. It is safe at any guest
// address (the host move needs no alignment) and, like the guest processor's, it is whole or not
// at all towards a fault: a store that runs into a page it may not write writes none of its bytes.
// Other threads can count on whole dwords only when the guest address is 16-byte aligned (an
// aligned host access is never split); at other addresses the access may be split at any byte,
// which no guest code can rely on either, since the guest processor makes no such promise for an
// unaligned 16-byte operand.
#pragma once
#include <cstdint>
#include <cstring>

extern uint64_t guest_mem_base;  // host address of guest address 0; 0 until boot publishes it

enum : uint64_t {
  GUEST_SPACE_BYTES = 1ull << 32,  // the whole u32 guest address space
  GUEST_GUARD_BYTES = 0x10000,     // no-access region past the top (>= the widest access)
  GUEST_RESERVATION_BYTES = GUEST_SPACE_BYTES + GUEST_GUARD_BYTES,
};

typedef volatile uint8_t GuestV8;
typedef volatile uint16_t GuestV16 __attribute__((aligned(1)));
typedef volatile uint32_t GuestV32 __attribute__((aligned(1)));
typedef volatile uint64_t GuestV64 __attribute__((aligned(1)));
typedef uint32_t GuestU128 __attribute__((vector_size(16), aligned(1)));  // four lanes, any address
typedef volatile GuestU128 GuestV128;

// ---- addresses ----
inline uint8_t *guest_host_ptr(uint32_t a) { return (uint8_t *)(uintptr_t)(guest_mem_base + a); }  // host byte of guest address a

// ---- the host accesses ----
// Under ThreadSanitizer the accesses themselves are not instrumented: guest memory is the
// emulated machine's memory, which guest threads, the register thread and the kernel's interlocked
// operations share the way processors and devices share RAM, and whose ordering is the guest's
// own business. Everything around them, guest_mem_base included, stays instrumented.
#if defined(__SANITIZE_THREAD__)
#define GUEST_ACCESS __attribute__((no_sanitize_thread, noinline))
#else
#define GUEST_ACCESS __attribute__((always_inline))
#endif
GUEST_ACCESS inline uint8_t guest_load8(const uint8_t *p) { return *(const GuestV8 *)p; }
GUEST_ACCESS inline uint16_t guest_load16(const uint8_t *p) { return *(const GuestV16 *)p; }
GUEST_ACCESS inline uint32_t guest_load32(const uint8_t *p) { return *(const GuestV32 *)p; }
GUEST_ACCESS inline uint64_t guest_load64(const uint8_t *p) { return *(const GuestV64 *)p; }
GUEST_ACCESS inline GuestU128 guest_load128(const uint8_t *p) { return *(const GuestV128 *)p; }
GUEST_ACCESS inline void guest_store8(uint8_t *p, uint8_t v) { *(GuestV8 *)p = v; }
GUEST_ACCESS inline void guest_store16(uint8_t *p, uint16_t v) { *(GuestV16 *)p = v; }
GUEST_ACCESS inline void guest_store32(uint8_t *p, uint32_t v) { *(GuestV32 *)p = v; }
GUEST_ACCESS inline void guest_store64(uint8_t *p, uint64_t v) { *(GuestV64 *)p = v; }
GUEST_ACCESS inline void guest_store128(uint8_t *p, GuestU128 v) { *(GuestV128 *)p = v; }

// ---- integer accesses (little-endian, one host access each) ----
inline uint8_t guest_read8(uint32_t a) { return guest_load8(guest_host_ptr(a)); }
inline uint16_t guest_read16(uint32_t a) { return guest_load16(guest_host_ptr(a)); }
inline uint32_t guest_read32(uint32_t a) { return guest_load32(guest_host_ptr(a)); }
inline uint64_t guest_read64(uint32_t a) { return guest_load64(guest_host_ptr(a)); }
inline void guest_write8(uint32_t a, uint8_t v) { guest_store8(guest_host_ptr(a), v); }
inline void guest_write16(uint32_t a, uint16_t v) { guest_store16(guest_host_ptr(a), v); }
inline void guest_write32(uint32_t a, uint32_t v) { guest_store32(guest_host_ptr(a), v); }
inline void guest_write64(uint32_t a, uint64_t v) { guest_store64(guest_host_ptr(a), v); }

// ---- floating-point accesses (the bits of one 4- or 8-byte access) ----
inline float guest_read_f32(uint32_t a) {  // m32fp
  uint32_t u = guest_read32(a);
  float f;
  memcpy(&f, &u, 4);
  return f;
}
inline double guest_read_f64(uint32_t a) {  // m64fp
  uint64_t u = guest_read64(a);
  double d;
  memcpy(&d, &u, 8);
  return d;
}
inline void guest_write_f32(uint32_t a, float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  guest_write32(a, u);
}
inline void guest_write_f64(uint32_t a, double d) {
  uint64_t u;
  memcpy(&u, &d, 8);
  guest_write64(a, u);
}

// ---- accesses wider than one host access ----
// The parts of one guest operand are contiguous host bytes from the operand's start: an operand
// that begins just below 4 GiB runs on into the guard region and is never wrapped to address 0.
inline uint32_t guest_read32_part(uint32_t a, uint32_t offset) { return guest_load32(guest_host_ptr(a) + offset); }  // dword at a+offset of one operand
inline void guest_write32_part(uint32_t a, uint32_t offset, uint32_t v) { guest_store32(guest_host_ptr(a) + offset, v); }
inline void guest_read128(uint32_t a, uint32_t out[4]) {  // the 16 bytes at a, in one host access
  GuestU128 v = guest_load128(guest_host_ptr(a));
  memcpy(out, &v, 16);
}
inline void guest_write128(uint32_t a, const uint32_t v[4]) {  // the 16 bytes at a, in one host access
  GuestU128 w;
  memcpy(&w, v, 16);
  guest_store128(guest_host_ptr(a), w);
}
// rep movs and rep stos over ranges the caller checked: forward, neither wrapping nor reaching the
// device windows, a copy's two ranges disjoint. The copy is the host's own string move, as fast as
// the guest processor's at every length; the fill is the C library's memset, which beats it (the
// length hidden from the compiler, whose own expansion of a known length is slower).
inline void guest_copy_forward(uint32_t dst, uint32_t src, uint64_t len) {
  void *d = guest_host_ptr(dst);
  const void *s = guest_host_ptr(src);
  size_t n = (size_t)len;
  __asm__ volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
}
inline void guest_fill_forward(uint32_t dst, uint8_t v, uint32_t len) {
  size_t n = len;
  __asm__("" : "+r"(n));
  memset(guest_host_ptr(dst), v, n);
}
inline void guest_read_m80(uint32_t a, uint64_t *significand, uint16_t *sign_exponent) {  // x87 extended: 8 bytes then 2
  *significand = guest_load64(guest_host_ptr(a));
  *sign_exponent = guest_load16(guest_host_ptr(a) + 8);
}

// ---- runtime reads that must not fault ----
bool guest_try_read32(uint32_t a, uint32_t *out);  // false when the guest page is not readable (no fault)
