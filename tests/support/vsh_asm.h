// A small NV2A vertex-program assembler for tests and benchmarks, written from the microcode's
// bit-field layout (independently of the decoder it checks).
#pragma once
#include <cstdint>
#include <vector>

// One source operand: mux 0 zeros, 1 temporary, 2 the instruction's input v, 3 its constant.
struct AsmSrc {
  uint32_t mux = 0;
  uint32_t reg = 0;
  bool negate = false;
  const char *swizzle = "xyzw";  // four of x, y, z, w
};

inline AsmSrc asm_r(uint32_t reg, const char *swizzle = "xyzw", bool negate = false) {
  return AsmSrc{1, reg, negate, swizzle};
}
inline AsmSrc asm_v(const char *swizzle = "xyzw", bool negate = false) { return AsmSrc{2, 0, negate, swizzle}; }
inline AsmSrc asm_c(const char *swizzle = "xyzw", bool negate = false) { return AsmSrc{3, 0, negate, swizzle}; }
inline AsmSrc asm_zero() { return AsmSrc{0, 0, false, "xyzw"}; }

struct AsmInsn {
  uint32_t mac = 0, ilu = 0;
  uint32_t const_index = 0, input = 0;
  AsmSrc a, b, c;
  uint32_t mac_mask = 0, mac_reg = 0;  // MAC result into r mac_reg
  uint32_t ilu_mask = 0;               // ILU result (into r1 when the MAC is active, else r mac_reg)
  uint32_t out_mask = 0, out_bank = 1, out_address = 0, out_ilu = 0;
  uint32_t relative = 0, final = 0;
};

// Write mask from a string of x, y, z, w ("xyzw" -> 0xF).
inline uint32_t asm_mask(const char *m) {
  uint32_t r = 0;
  for (; *m; m++) r |= *m == 'x' ? 8u : *m == 'y' ? 4u : *m == 'z' ? 2u : *m == 'w' ? 1u : 0u;
  return r;
}

inline uint32_t asm_component(char c) { return c == 'y' ? 1u : c == 'z' ? 2u : c == 'w' ? 3u : 0u; }

// Four swizzle fields, x first, each 2 bits, the x field at `x_low` and the next ones 2 bits lower.
inline uint32_t asm_swizzle(const char *s, int x_low) {
  uint32_t r = 0;
  for (int i = 0; i < 4; i++) r |= asm_component(s[i]) << (x_low - 2 * i);
  return r;
}

inline void asm_encode(const AsmInsn &in, uint32_t w[4]) {
  w[0] = 0;
  w[1] = (in.ilu & 7) << 25 | (in.mac & 15) << 21 | (in.const_index & 255) << 13 | (in.input & 15) << 9 |
         (uint32_t)in.a.negate << 8 | asm_swizzle(in.a.swizzle, 6);
  w[2] = (in.a.reg & 15) << 28 | (in.a.mux & 3) << 26 | (uint32_t)in.b.negate << 25 | asm_swizzle(in.b.swizzle, 23) |
         (in.b.reg & 15) << 13 | (in.b.mux & 3) << 11 | (uint32_t)in.c.negate << 10 | asm_swizzle(in.c.swizzle, 8) |
         ((in.c.reg >> 2) & 3);
  w[3] = (in.c.reg & 3) << 30 | (in.c.mux & 3) << 28 | (in.mac_mask & 15) << 24 | (in.mac_reg & 15) << 20 |
         (in.ilu_mask & 15) << 16 | (in.out_mask & 15) << 12 | (in.out_bank & 1) << 11 | (in.out_address & 255) << 3 |
         (in.out_ilu & 1) << 2 | (in.relative & 1) << 1 | (in.final & 1);
}

// Header token and four words per instruction; the last instruction gets the final bit.
inline std::vector<uint32_t> asm_program(const std::vector<AsmInsn> &insns, bool mark_final = true) {
  std::vector<uint32_t> out;
  out.push_back((uint32_t)insns.size() << 16 | 0x2078);
  for (size_t i = 0; i < insns.size(); i++) {
    AsmInsn in = insns[i];
    if (mark_final && i + 1 == insns.size()) in.final = 1;
    uint32_t w[4];
    asm_encode(in, w);
    out.insert(out.end(), w, w + 4);
  }
  return out;
}

// Appends oPos = (v . c[first], v . c[first + 1], v . c[first + 2], v . c[first + 3]), v the
// input register 0: four DP4s (MAC operation 7), each writing one component of output 0.
inline void asm_append_transform(std::vector<AsmInsn> &insns, uint32_t first_constant = 0) {
  for (uint32_t row = 0; row < 4; row++) {
    AsmInsn dp;
    dp.mac = 7, dp.const_index = first_constant + row, dp.a = asm_v(), dp.b = asm_c();
    dp.out_mask = 8u >> row, dp.out_address = 0;
    insns.push_back(dp);
  }
}

// A transform program: oPos from v0 and the rows c0..c3, oD0 = v3 (MOV, operation 1, to output
// 3), and oT0 (output 9) = v0, or c4 with t0_from_c4.
inline std::vector<uint32_t> asm_transform_program(bool t0_from_c4 = false) {
  std::vector<AsmInsn> insns;
  asm_append_transform(insns);
  AsmInsn d0;
  d0.mac = 1, d0.input = 3, d0.a = asm_v(), d0.out_mask = 0xF, d0.out_address = 3;
  AsmInsn t0 = d0;
  t0.input = 0, t0.out_address = 9;
  if (t0_from_c4) t0.const_index = 4, t0.a = asm_c();
  insns.push_back(d0);
  insns.push_back(t0);
  return asm_program(insns);
}
