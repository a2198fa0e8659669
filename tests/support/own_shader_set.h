// Vertex programs and fragment setups of the kinds the shader specialiser makes into shaders of
// their own, in numbered variants of the same size and work that hash to different keys.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "gfx/draw_records.h"
#include "gfx/vsh_spec/vsh_spec.h"
#include "guest/vsh/vsh.h"
#include "support/vsh_asm.h"
#include "support/vsh_gpu_words.h"

// A transform-and-light program of 14 instructions: oPos from c0..c3, a DP3 light term from c4,
// MAD colours, RCP and a texture coordinate from a relative constant (c10 + variant, 0 to 150);
// empty when it cannot be exported.
inline std::vector<VshGpuInstruction> own_shader_program(uint32_t variant = 0) {
  std::vector<AsmInsn> insns;
  asm_append_transform(insns, 0);
  for (uint32_t k = 0; k < 3; k++) {
    AsmInsn dp;
    dp.mac = 5, dp.input = 1, dp.a = asm_v(), dp.b = asm_c(), dp.const_index = 4 + k;
    dp.mac_reg = k, dp.mac_mask = 8u >> k;
    insns.push_back(dp);
  }
  AsmInsn mad;
  mad.mac = 4, mad.input = 2, mad.a = asm_v(), mad.b = asm_r(0, "xxxx"), mad.c = asm_c(), mad.const_index = 8;
  mad.out_mask = 0xF, mad.out_address = 3;
  insns.push_back(mad);
  AsmInsn arl;
  arl.mac = 13, arl.input = 3, arl.a = asm_v();
  insns.push_back(arl);
  AsmInsn rel;
  rel.mac = 3, rel.input = 3, rel.a = asm_c(), rel.c = asm_v(), rel.const_index = 10 + variant % 151, rel.relative = 1;
  rel.out_mask = 0xF, rel.out_address = 9;
  insns.push_back(rel);
  AsmInsn rcp;
  rcp.ilu = 2, rcp.c = asm_r(1, "yyyy"), rcp.out_ilu = 1, rcp.out_mask = 0x1, rcp.out_address = 4;
  insns.push_back(rcp);
  VertexProgram program;
  std::vector<VshGpuInstruction> words;
  if (!asm_gpu_words(asm_program(insns), &program, &words)) words.clear();
  return words;
}

// A two-stage texture setup: texture times diffuse, then the second stage's operation on the
// texture and the result (add, modulate, modulate 2x, select), with an alpha test and fog; the
// variant picks the operation, the alpha function (LESS to ALWAYS) and the fog mode (84 different
// setups; variant 0: add, GREATER, linear fog).
inline FragmentSetup own_shader_setup(uint32_t variant = 0) {
  static const int32_t second_ops[4] = {7, 4, 5, 2};
  FfFragmentBlock ff{};
  const int32_t modulate[4] = {4, 2, 0, 0}, second[4] = {second_ops[variant % 4], 2, 1, 0};
  memcpy(ff.color_op[0], modulate, 16), memcpy(ff.alpha_op[0], modulate, 16);
  memcpy(ff.color_op[1], second, 16), memcpy(ff.alpha_op[1], second, 16);
  ff.stage_misc[0][1] = ff.stage_misc[1][1] = 1, ff.stage_misc[1][2] = 1;
  ff.fog_mode[0] = 1, ff.fog_mode[1] = 3 - (int32_t)(variant / 28 % 3);
  ff.alpha_test[0] = 1, ff.alpha_test[1] = 0x201 + (int32_t)((variant / 4 + 3) % 7);  // 0: 0x204
  FragmentSetup s;
  vsh_spec_fragment_setup(ff, false, &s);
  return s;
}
