// A skinning-style NV2A vertex program shared by the vertex-program benchmarks: two bones with
// matrices (three rows) from c10 on, the normal renormalised, LIT lighting. Inputs: v0 position,
// v1 weights, v2 bone offsets (multiples of 3 below 90), v3 normal, v4 texture coordinates.
#pragma once
#include <cstdint>
#include <vector>

#include "guest/vsh/vsh.h"
#include "support/vsh_asm.h"

// One instruction of the program: a MAC operation into r`reg` under `mask`.
inline AsmInsn vsh_bench_insn(uint32_t op, AsmSrc a, AsmSrc b, uint32_t input, uint32_t constant, bool rel,
                              uint32_t reg, const char *mask) {
  AsmInsn in;
  in.mac = op, in.a = a, in.b = b, in.input = input, in.const_index = constant, in.relative = rel;
  in.mac_reg = reg, in.mac_mask = asm_mask(mask);
  return in;
}

inline std::vector<uint32_t> skinning_program(void) {
  std::vector<AsmInsn> p;
  for (int bone = 0; bone < 2; bone++) {
    AsmInsn arl;
    arl.mac = VSH_MAC_ARL, arl.input = 2, arl.a = asm_v(bone ? "yyyy" : "xxxx");
    p.push_back(arl);
    const char *m[3] = {"x", "y", "z"};
    for (uint32_t row = 0; row < 3; row++) p.push_back(vsh_bench_insn(VSH_MAC_DP4, asm_v(), asm_c(), 0, 10 + row, true, bone, m[row]));
    for (uint32_t row = 0; row < 3; row++) p.push_back(vsh_bench_insn(VSH_MAC_DP3, asm_v(), asm_c(), 3, 10 + row, true, 2 + bone, m[row]));
  }
  AsmInsn mul = vsh_bench_insn(VSH_MAC_MUL, asm_r(0), asm_v("xxxx"), 1, 0, false, 0, "xyz");
  AsmInsn mad = vsh_bench_insn(VSH_MAC_MAD, asm_r(1), asm_v("yyyy"), 1, 0, false, 0, "xyz");
  mad.c = asm_r(0);
  p.push_back(mul);
  p.push_back(mad);
  AsmInsn nmul = mul, nmad = mad;
  nmul.a = asm_r(2), nmul.mac_reg = 2;
  nmad.a = asm_r(3), nmad.c = asm_r(2), nmad.mac_reg = 2;
  p.push_back(nmul);
  p.push_back(nmad);
  p.push_back(vsh_bench_insn(VSH_MAC_MOV, asm_c("xxxx"), asm_zero(), 0, 5, false, 0, "w"));
  for (uint32_t row = 0; row < 4; row++) {
    AsmInsn o = vsh_bench_insn(VSH_MAC_DP4, asm_r(0), asm_c(), 0, row, false, 0, "");
    o.out_mask = 8u >> row, o.out_address = VSH_O_POS;
    p.push_back(o);
  }
  p.push_back(vsh_bench_insn(VSH_MAC_DP3, asm_r(2), asm_r(2), 0, 0, false, 4, "x"));
  AsmInsn rsq;
  rsq.ilu = VSH_ILU_RSQ, rsq.c = asm_r(4, "xxxx"), rsq.mac_reg = 4, rsq.ilu_mask = asm_mask("y");
  p.push_back(rsq);
  p.push_back(vsh_bench_insn(VSH_MAC_MUL, asm_r(2), asm_r(4, "yyyy"), 0, 0, false, 2, "xyz"));
  p.push_back(vsh_bench_insn(VSH_MAC_DP3, asm_r(2), asm_c(), 0, 4, false, 5, "x"));
  p.push_back(vsh_bench_insn(VSH_MAC_DP3, asm_r(2), asm_c(), 0, 6, false, 5, "y"));
  p.push_back(vsh_bench_insn(VSH_MAC_MOV, asm_c("wwww"), asm_zero(), 0, 6, false, 5, "w"));
  AsmInsn lit;
  lit.ilu = VSH_ILU_LIT, lit.c = asm_r(5), lit.mac_reg = 6, lit.ilu_mask = 0xF;
  p.push_back(lit);
  AsmInsn d0 = vsh_bench_insn(VSH_MAC_MAD, asm_r(6, "yyyy"), asm_c(), 0, 7, false, 0, "");
  d0.c = asm_c();  // MAD's C is the same constant row: diffuse * N.L + diffuse
  d0.out_mask = 0xF, d0.out_address = VSH_O_D0;
  p.push_back(d0);
  AsmInsn d1 = vsh_bench_insn(VSH_MAC_MOV, asm_r(6, "zzzz"), asm_zero(), 0, 0, false, 0, "");
  d1.out_mask = 0xF, d1.out_address = VSH_O_D1;
  p.push_back(d1);
  AsmInsn t0 = vsh_bench_insn(VSH_MAC_MOV, asm_v(), asm_zero(), 4, 0, false, 0, "");
  t0.out_mask = asm_mask("xy"), t0.out_address = VSH_O_T0;
  p.push_back(t0);
  return asm_program(p);
}
