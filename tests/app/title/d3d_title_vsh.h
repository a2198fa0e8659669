// The Direct3D title's vertex program, shared by the build step that writes it into the title and
// the test that runs it through the interpreter: oPos = (v0 . c0, v0 . c1, v0 . c2, v0 . c3),
// oD0 = v3, oT0 = c4.
#pragma once
#include <cstdint>
#include <vector>

#include "guest/vsh/vsh.h"
#include "support/vsh_asm.h"

inline std::vector<uint32_t> d3d_title_vsh_words(void) {
  std::vector<AsmInsn> insns;
  asm_append_transform(insns);
  AsmInsn d0;
  d0.mac = VSH_MAC_MOV, d0.input = 3, d0.a = asm_v(), d0.out_mask = 0xF, d0.out_address = VSH_O_D0;
  AsmInsn t0;
  t0.mac = VSH_MAC_MOV, t0.const_index = 4, t0.a = asm_c(), t0.out_mask = 0xF, t0.out_address = VSH_O_T0;
  insns.push_back(d0);
  insns.push_back(t0);
  return asm_program(insns);
}
