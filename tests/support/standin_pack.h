// The stand-in for the player's Lossless.dll: 48 RT_RCDATA resources (255 to 302), each a DXBC
// compute shader declaring exactly the descriptors its pass binds (constant buffer, samplers,
// sampled images, storage images) and writing a cheap deterministic function of its inputs.
#pragma once
#include <map>

#include "support/dxbc_asm.h"
#include "support/pe_writer.h"

namespace standin {

struct Shader {
  uint32_t resource;
  uint32_t cbuffers, samplers, textures, storage;  // the pass's binding list
  uint32_t tile, threads;                           // pixels per group side, threads per group side
};

// One row per resource, with the binding lists of the passes that use it.
inline const Shader kShaders[48] = {
    {255, 1, 1, 1, 7, 64, 16},  // mipmaps
    {256, 1, 2, 5, 1, 16, 16},  // generate
    {257, 1, 2, 9, 3, 8, 8},    // gamma[0] / delta[0]
    {258, 1, 2, 10, 2, 8, 8},   // delta[5]
    {259, 0, 1, 3, 4, 8, 8},    // gamma[1]
    {260, 0, 1, 4, 4, 8, 8},    {261, 0, 1, 4, 4, 8, 8},
    {262, 1, 2, 6, 1, 8, 8},    // gamma[4]
    {263, 0, 1, 3, 4, 8, 8},    // delta[1]
    {264, 0, 1, 4, 4, 8, 8},    {265, 0, 1, 4, 4, 8, 8},
    {266, 1, 2, 6, 1, 8, 8},    // delta[4]
    {267, 0, 1, 1, 2, 8, 8},    // alpha[0]
    {268, 0, 1, 2, 2, 8, 8},    {269, 0, 1, 2, 4, 8, 8},    {270, 0, 1, 4, 4, 8, 8},
    {271, 0, 1, 2, 2, 8, 8},    // delta[6]
    {272, 0, 1, 2, 2, 8, 8},    {273, 0, 1, 2, 2, 8, 8},
    {274, 1, 2, 3, 1, 8, 8},    // delta[9]
    {275, 0, 1, 12, 2, 8, 8},   // beta[0]
    {276, 0, 1, 2, 2, 8, 8},    {277, 0, 1, 2, 2, 8, 8},    {278, 0, 1, 2, 2, 8, 8},
    {279, 1, 1, 2, 6, 32, 16},  // beta[4]
    {280, 1, 2, 5, 3, 8, 8},    // p_gamma[0] / p_delta[0]
    {281, 1, 2, 6, 1, 8, 8},    // p_delta[5]
    {282, 0, 1, 3, 2, 8, 8},    // p_gamma[1]
    {283, 0, 1, 2, 2, 8, 8},    {284, 0, 1, 2, 2, 8, 8},
    {285, 1, 2, 4, 1, 8, 8},    // p_gamma[4]
    {286, 0, 1, 3, 2, 8, 8},    // p_delta[1]
    {287, 0, 1, 2, 2, 8, 8},    {288, 0, 1, 2, 2, 8, 8},
    {289, 1, 2, 4, 1, 8, 8},    // p_delta[4]
    {290, 0, 1, 1, 1, 8, 8},    // p_alpha[0]
    {291, 0, 1, 1, 1, 8, 8},    {292, 0, 1, 1, 2, 8, 8},    {293, 0, 1, 2, 2, 8, 8},
    {294, 0, 1, 1, 1, 8, 8},    // p_delta[6]
    {295, 0, 1, 1, 1, 8, 8},    {296, 0, 1, 1, 1, 8, 8},
    {297, 1, 2, 2, 1, 8, 8},    // p_delta[9]
    {298, 0, 1, 6, 2, 8, 8},    // p_beta[0]
    {299, 0, 1, 2, 2, 8, 8},    {300, 0, 1, 2, 2, 8, 8},    {301, 0, 1, 2, 2, 8, 8},
    {302, 1, 1, 2, 6, 32, 16},  // p_beta[4]
};

// The shader of one row: every thread covers (tile / threads)^2 pixels of its group's tile; each
// pixel samples every texture at its centre (sample_l, level 0) and stores the sum, scaled by the
// constant buffer's t (word 7) when there is one, to every storage image. "generate" (256) stores
// mix(texture 0, texture 1, t) instead: the bindings 3 and 4 of its pass.
inline dxbc::Bytes shader(const Shader &row) {
  using namespace dxbc;
  const uint32_t step = row.tile / row.threads;
  Program p;
  p.dcl_global_flags();
  if (row.cbuffers) p.dcl_constant_buffer(0, 3);
  for (uint32_t i = 0; i < row.samplers; i++) p.dcl_sampler(i);
  for (uint32_t i = 0; i < row.textures; i++) p.dcl_texture2d(i);
  for (uint32_t i = 0; i < row.storage; i++) p.dcl_uav_typed2d(i);
  p.dcl_input(group_id().mask("xy")).dcl_input(thread_in_group().mask("xy")).dcl_temps(7);
  p.dcl_thread_group(row.threads, row.threads, 1);
  p.op(IMAD, {r(0).mask("xy"), thread_in_group().swz("xyxx"), imm4(step, step, 0, 0), imm4(0, 0, 0, 0)});
  p.op(IMAD, {r(0).mask("xy"), group_id().swz("xyxx"), imm4(row.tile, row.tile, 0, 0), r(0).swz("xyxx")});
  p.op(RESINFO, {r(4).mask("xy"), imm(0), u(0).swz("xyzw")}, RESINFO_UINT);
  p.op(UTOF, {r(4).mask("zw"), r(4).swz("xxxy")});
  p.op(MOV, {r(1).mask("y"), imm(0)});
  p.op(LOOP, {});
  p.op(UGE, {r(1).mask("w"), r(1).sel('y'), imm(step)});
  p.op(BREAKC, {r(1).sel('w')}, TEST_NZ);
  p.op(MOV, {r(1).mask("x"), imm(0)});
  p.op(LOOP, {});
  p.op(UGE, {r(1).mask("w"), r(1).sel('x'), imm(step)});
  p.op(BREAKC, {r(1).sel('w')}, TEST_NZ);
  p.op(IADD, {r(2).mask("xy"), r(0).swz("xyxx"), r(1).swz("xyxx")});
  p.op(UTOF, {r(3).mask("xy"), r(2).swz("xyxx")});
  p.op(ADD, {r(3).mask("xy"), r(3).swz("xyxx"), immf4(0.5f, 0.5f, 0, 0)});
  p.op(DIV, {r(3).mask("xy"), r(3).swz("xyxx"), r(4).swz("zwzz")});
  const std::initializer_list<uint32_t> ext = {ext_dimension(3), ext_return(RET_FLOAT)};
  if (row.resource == 256) {
    p.op(SAMPLE_L, {r(5).mask("xyzw"), r(3).swz("xyxx"), t(0).swz("xyzw"), s(0), immf(0)}, 0, ext);
    p.op(SAMPLE_L, {r(6).mask("xyzw"), r(3).swz("xyxx"), t(1).swz("xyzw"), s(0), immf(0)}, 0, ext);
    p.op(ADD, {r(6).mask("xyzw"), r(6).swz("xyzw"), r(5).swz("xyzw").neg()});
    p.op(MAD, {r(5).mask("xyzw"), r(6).swz("xyzw"), cb(0, 1).swz("wwww"), r(5).swz("xyzw")});
  } else {
    p.op(MOV, {r(5).mask("xyzw"), immf4(0, 0, 0, 0)});
    for (uint32_t i = 0; i < row.textures; i++) {
      p.op(SAMPLE_L, {r(6).mask("xyzw"), r(3).swz("xyxx"), t(i).swz("xyzw"), s(i % row.samplers), immf(0)}, 0, ext);
      p.op(ADD, {r(5).mask("xyzw"), r(5).swz("xyzw"), r(6).swz("xyzw")});
    }
    if (row.cbuffers) p.op(MUL, {r(5).mask("xyzw"), r(5).swz("xyzw"), cb(0, 1).swz("wwww")});
  }
  for (uint32_t i = 0; i < row.storage; i++) p.op(STORE_UAV_TYPED, {u(i).mask("xyzw"), r(2).swz("xyyy"), r(5).swz("xyzw")});
  p.op(IADD, {r(1).mask("x"), r(1).sel('x'), imm(1)});
  p.op(ENDLOOP, {});
  p.op(IADD, {r(1).mask("y"), r(1).sel('y'), imm(1)});
  p.op(ENDLOOP, {});
  p.op(RET, {});
  return dxbc::shader(p);
}

inline std::map<uint32_t, dxbc::Bytes> resources() {
  std::map<uint32_t, dxbc::Bytes> m;
  for (const Shader &row : kShaders) m[row.resource] = shader(row);
  return m;
}

// The whole stand-in Lossless.dll (PE32+).
inline dxbc::Bytes dll() { return pe::rcdata_dll(resources()); }

}  // namespace standin
