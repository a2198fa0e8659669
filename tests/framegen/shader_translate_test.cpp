// DXBC compute shaders made by the test's own assembler, translated end to end through
// vkd3d-shader and checked with SPIRV-Tools: one per binding list of the passes and one per
// construct the passes' shaders need, the binding order, and the translator's failures.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "framegen/shader_pack.h"
#include "support/standin_pack.h"

using namespace dxbc;

namespace {

std::vector<uint32_t> words_of(const ShaderBytes &b) {
  std::vector<uint32_t> w(b.size() / 4);
  memcpy(w.data(), b.data(), w.size() * 4);
  return w;
}

// The variable names (OpName) of the ids with a Binding decoration, indexed by binding number.
std::vector<std::string> bound_names(const ShaderBytes &code) {
  std::vector<uint32_t> w = words_of(code);
  std::map<uint32_t, std::string> names;
  std::map<uint32_t, uint32_t> binding_of;
  for (size_t c = 5; c < w.size() && (w[c] >> 16);) {
    uint32_t op = w[c] & 0xFFFF, n = w[c] >> 16;
    if (op == 5) names[w[c + 1]] = (const char *)&w[c + 2];  // OpName
    if (op == 71 && w[c + 2] == 33) binding_of[w[c + 1]] = w[c + 3];
    c += n;
  }
  std::vector<std::string> out(binding_of.size());
  for (auto &[id, b] : binding_of) {
    if (b < out.size()) out[b] = names[id];
  }
  return out;
}

// The shader of a construct: the usual declarations around a body that writes u0.
Bytes construct(const std::function<void(Program &)> &declare, const std::function<void(Program &)> &body,
                uint32_t temps = 6, uint32_t group = 8) {
  Program p;
  p.dcl_global_flags().dcl_constant_buffer(0, 3).dcl_sampler(0).dcl_texture2d(0).dcl_texture2d(1, RET_UINT);
  p.dcl_uav_typed2d(0);
  declare(p);
  p.dcl_input(thread_id().mask("xy")).dcl_input(thread_in_group().mask("xy")).dcl_input(thread_flat());
  p.dcl_temps(temps).dcl_thread_group(group, group, 1);
  body(p);
  p.op(STORE_UAV_TYPED, {u(0).mask("xyzw"), thread_id().swz("xyyy"), r(0).swz("xyzw")});
  p.op(RET, {});
  return shader(p);
}

void nothing(Program &) {}

}  // namespace

TEST(ShaderTranslate, EveryBindingListOfThePasses) {
  for (const standin::Shader &row : standin::kShaders) {
    Bytes dxbc = standin::shader(row);
    ShaderBytes code;
    ASSERT_NO_THROW(code = shader_pack_translate(dxbc.data(), dxbc.size())) << row.resource;
    std::string why;
    EXPECT_TRUE(shader_pack_valid_spirv(code.data(), code.size(), &why)) << row.resource << ": " << why;
    // The passes' layouts: constant buffer, samplers, sampled images, storage images, each by register.
    std::vector<std::string> expected;
    if (row.cbuffers) expected.push_back("cb0");
    for (uint32_t i = 0; i < row.samplers; i++) expected.push_back("s" + std::to_string(i));
    for (uint32_t i = 0; i < row.textures; i++) expected.push_back("t" + std::to_string(i));
    for (uint32_t i = 0; i < row.storage; i++) expected.push_back("u" + std::to_string(i));
    std::vector<std::string> got = bound_names(code);
    ASSERT_EQ(got.size(), expected.size()) << row.resource;
    for (size_t b = 0; b < got.size(); b++)
      EXPECT_EQ(got[b].substr(0, expected[b].size()), expected[b]) << row.resource << " binding " << b;
  }
}

TEST(ShaderTranslate, BindingsFollowTheLayoutsWhateverTheRegisterNumbers) {
  // Registers that do not start at 0: the renumbering still gives 0, 1, 2, ... in class order.
  Program p;
  p.dcl_global_flags().dcl_constant_buffer(2, 3).dcl_sampler(3).dcl_sampler(5).dcl_texture2d(4).dcl_texture2d(9);
  p.dcl_uav_typed2d(1).dcl_uav_typed2d(6).dcl_input(thread_id().mask("xy")).dcl_temps(2).dcl_thread_group(8, 8, 1);
  p.op(SAMPLE_L, {r(0).mask("xyzw"), immf4(0.5f, 0.5f, 0, 0), t(9).swz("xyzw"), s(5), immf(0)});
  p.op(SAMPLE_L, {r(1).mask("xyzw"), immf4(0.5f, 0.5f, 0, 0), t(4).swz("xyzw"), s(3), immf(0)});
  p.op(MAD, {r(0).mask("xyzw"), r(0).swz("xyzw"), cb(2, 1).swz("wwww"), r(1).swz("xyzw")});
  p.op(STORE_UAV_TYPED, {u(6).mask("xyzw"), thread_id().swz("xyyy"), r(0).swz("xyzw")});
  p.op(STORE_UAV_TYPED, {u(1).mask("xyzw"), thread_id().swz("xyyy"), r(1).swz("xyzw")});
  p.op(RET, {});
  Bytes dxbc = shader(p);
  ShaderBytes code = shader_pack_translate(dxbc.data(), dxbc.size());
  std::vector<std::string> got = bound_names(code);
  std::vector<std::string> expected{"cb2", "s3", "s5", "t4", "t9", "u1", "u6"};
  ASSERT_EQ(got.size(), expected.size());
  for (size_t b = 0; b < got.size(); b++) EXPECT_EQ(got[b].substr(0, expected[b].size()), expected[b]) << b;
}

TEST(ShaderTranslate, ConstructsOfThePassShaders) {
  const std::initializer_list<uint32_t> typed = {ext_dimension(3), ext_return(RET_FLOAT)};
  struct Case {
    const char *what;
    std::function<void(Program &)> declare, body;
  } cases[] = {
      {"groupshared raw memory and barriers", [](Program &p) { p.dcl_tgsm_raw(0, 1024); },
       [](Program &p) {
         p.op(ISHL, {r(1).mask("x"), thread_flat(), imm(2)});
         p.op(STORE_RAW, {g(0).mask("x"), r(1).sel('x'), thread_id().sel('x')});
         p.op(SYNC, {}, SYNC_THREADS | SYNC_TGSM);
         p.op(XOR, {r(1).mask("x"), r(1).sel('x'), imm(4)});
         p.op(LD_RAW, {r(0).mask("x"), r(1).sel('x'), g(0).swz("xxxx")});
         p.op(UTOF, {r(0).mask("xyzw"), r(0).swz("xxxx")});
       }},
      {"groupshared structured memory", [](Program &p) { p.dcl_tgsm_structured(1, 16, 64); },
       [](Program &p) {
         p.op(STORE_STRUCTURED, {g(1).mask("xyzw"), thread_flat(), imm(0), immf4(1, 2, 3, 4)});
         p.op(SYNC, {}, SYNC_THREADS | SYNC_TGSM);
         p.op(LD_STRUCTURED, {r(0).mask("xyzw"), imm(3), imm(0), g(1).swz("xyzw")});
       }},
      {"sample_l with offsets and typed tokens", nothing,
       [typed](Program &p) {
         p.op(SAMPLE_L, {r(0).mask("xyzw"), immf4(0.25f, 0.75f, 0, 0), t(0).swz("xyzw"), s(0), immf(0)}, 0,
              {ext_offsets(-1, 1), ext_dimension(3), ext_return(RET_FLOAT)});
       }},
      {"gather4", nothing,
       [](Program &p) { p.op(GATHER4, {r(0).mask("xyzw"), immf4(0.5f, 0.5f, 0, 0), t(0).swz("xyzw"), s(0).sel('x')}); }},
      {"ld and resinfo of an SRV and a UAV", nothing,
       [](Program &p) {
         p.op(RESINFO, {r(1).mask("xy"), imm(0), t(0).swz("xyzw")}, RESINFO_UINT);
         p.op(RESINFO, {r(2).mask("xy"), imm(0), u(0).swz("xyzw")}, RESINFO_UINT);
         p.op(UMIN, {r(1).mask("xy"), r(1).swz("xyxx"), r(2).swz("xyxx")});
         p.op(MOV, {r(1).mask("zw"), imm4(0, 0, 0, 0)});
         p.op(LD, {r(0).mask("xyzw"), r(1).swz("xyzw"), t(0).swz("xyzw")});
         p.op(LD, {r(2).mask("xyzw"), r(1).swz("xyzw"), t(1).swz("xyzw")});  // an R8_UINT-style SRV
         p.op(UTOF, {r(2).mask("xyzw"), r(2).swz("xyzw")});
         p.op(ADD, {r(0).mask("xyzw"), r(0).swz("xyzw"), r(2).swz("xyzw")}, SATURATE);
       }},
      {"immediate constant buffer", [](Program &p) { p.dcl_immediate_constant_buffer({f(1), f(0), f(0), f(1), f(0), f(1), f(0), f(1)}); },
       [](Program &p) {
         p.op(AND, {r(1).mask("x"), thread_id().sel('x'), imm(1)});
         p.op(MOV, {r(0).mask("xyzw"), icb(r(1).sel('x'))});
       }},
      {"indexable temps", [](Program &p) { p.dcl_indexable_temp(0, 4, 4); },
       [](Program &p) {
         for (uint32_t i = 0; i < 4; i++) p.op(MOV, {indexable(0, imm(i)).mask("xyzw"), immf4((float)i, 0, 0, 1)});
         p.op(AND, {r(1).mask("x"), thread_id().sel('x'), imm(3)});
         p.op(MOV, {r(0).mask("xyzw"), indexable(0, r(1).sel('x')).swz("xyzw")});
       }},
      {"flow: if, else, switch, loop", nothing,
       [](Program &p) {
         p.op(MOV, {r(0).mask("xyzw"), immf4(0, 0, 0, 0)});
         p.op(AND, {r(1).mask("x"), thread_id().sel('x'), imm(3)});
         p.op(IF, {r(1).sel('x')}, TEST_NZ);
         p.op(MOV, {r(0).mask("x"), immf(1)});
         p.op(ELSE, {});
         p.op(MOV, {r(0).mask("y"), immf(1)});
         p.op(ENDIF, {});
         p.op(SWITCH, {r(1).sel('x')});
         p.op(CASE, {imm(1)});
         p.op(MOV, {r(0).mask("z"), immf(1)});
         p.op(BREAK, {});
         p.op(DEFAULT, {});
         p.op(MOV, {r(0).mask("w"), immf(1)});
         p.op(BREAK, {});
         p.op(ENDSWITCH, {});
         p.op(MOV, {r(2).mask("x"), imm(0)});
         p.op(LOOP, {});
         p.op(IGE, {r(2).mask("y"), r(2).sel('x'), imm(4)});
         p.op(BREAKC, {r(2).sel('y')}, TEST_NZ);
         p.op(IADD, {r(2).mask("x"), r(2).sel('x'), imm(1)});
         p.op(ENDLOOP, {});
       }},
      {"integer, conversion and compare arithmetic", nothing,
       [](Program &p) {
         p.op(ISHL, {r(1).mask("x"), thread_id().sel('x'), imm(33)});
         p.op(USHR, {r(1).mask("y"), thread_id().sel('y'), r(1).sel('x')});
         p.op(ISHR, {r(1).mask("z"), r(1).sel('y'), imm(1)});
         p.op(UDIV, {r(2).mask("x"), r(2).mask("y"), r(1).sel('x'), imm(0)});
         p.op(FTOI, {r(1).mask("w"), cb(0, 1).sel('w')});
         p.op(FTOU, {r(2).mask("z"), cb(0, 2).sel('x')});
         p.op(IMAX, {r(1).mask("x"), r(1).sel('x'), r(1).sel('w')});
         p.op(UMAX, {r(1).mask("y"), r(1).sel('y'), r(2).sel('z')});
         p.op(UBFE, {r(1).mask("z"), imm(4), imm(2), r(1).sel('z')});
         p.op(BFI, {r(1).mask("w"), imm(4), imm(8), r(1).sel('x'), r(1).sel('y')});
         p.op(ITOF, {r(3).mask("xy"), r(1).swz("xyxx")});
         p.op(UTOF, {r(3).mask("zw"), r(1).swz("zzzw")});
         p.op(MIN, {r(3).mask("xyzw"), r(3).swz("xyzw"), cb(0, 1).swz("xyzw")});
         p.op(MAX, {r(3).mask("xyzw"), r(3).swz("xyzw"), r(3).swz("wzyx").abs()});
         p.op(LT, {r(4).mask("xyzw"), r(3).swz("xyzw"), cb(0, 2).swz("xxxx")});
         p.op(EQ, {r(5).mask("xyzw"), r(3).swz("xyzw"), r(3).swz("yxwz").neg()});
         p.op(MOVC, {r(0).mask("xyzw"), r(4).swz("xyzw"), r(3).swz("xyzw"), r(5).swz("xyzw")});
         p.op(FRC, {r(0).mask("x"), r(0).sel('x')});
         p.op(ROUND_NI, {r(0).mask("y"), r(0).sel('y')});
         p.op(RSQ, {r(0).mask("z"), r(0).sel('z')});
         p.op(RCP, {r(0).mask("w"), r(0).sel('w')});
         p.op(DP4, {r(1).mask("x"), r(0).swz("xyzw"), r(0).swz("xyzw")});
         p.op(SQRT, {r(1).mask("x"), r(1).sel('x')});
         p.op(MUL, {r(0).mask("xyzw"), r(0).swz("xyzw"), r(1).swz("xxxx")}, SATURATE);
       }},
  };
  for (const Case &c : cases) {
    Bytes dxbc = construct(c.declare, c.body);
    ShaderBytes code;
    try {
      code = shader_pack_translate(dxbc.data(), dxbc.size());
    } catch (const std::exception &e) {
      ADD_FAILURE() << c.what << ": " << e.what();
      continue;
    }
    std::string why;
    EXPECT_TRUE(shader_pack_valid_spirv(code.data(), code.size(), &why)) << c.what << ": " << why;
  }
}

TEST(ShaderTranslate, GroupSizesOfTheDispatchTiling) {
  for (uint32_t side : {8u, 16u, 32u}) {
    Bytes dxbc = construct(nothing, [](Program &p) { p.op(MOV, {r(0).mask("xyzw"), immf4(1, 0, 0, 1)}); }, 6, side);
    ShaderBytes code = shader_pack_translate(dxbc.data(), dxbc.size());
    std::vector<uint32_t> w = words_of(code);
    bool found = false;
    for (size_t c = 5; c < w.size() && (w[c] >> 16); c += w[c] >> 16)
      if ((w[c] & 0xFFFF) == 16 && w[c + 2] == 17)  // OpExecutionMode LocalSize
        found = w[c + 3] == side && w[c + 4] == side && w[c + 5] == 1;
    EXPECT_TRUE(found) << side;
  }
}

// Golden tokens, written out by hand from the token format's field layout.
TEST(DxbcAssembler, TokensAndChecksum) {
  Program p;
  p.dcl_thread_group(8, 8, 1).op(STORE_UAV_TYPED, {u(0).mask("xyzw"), thread_id().swz("xyyy"), r(0).swz("xyzw")});
  p.op(SYNC, {}, SYNC_THREADS | SYNC_TGSM);
  std::vector<uint32_t> t = p.tokens();
  std::vector<uint32_t> golden{0x00050050, 0,          0x0400009B, 8, 8, 1,  // version, length, dcl_thread_group 8, 8, 1
                               0x060000A4, 0x0011E0F2, 0,                    // store_uav_typed u0.xyzw,
                               0x00020546,                                   //   vThreadID.xyyy,
                               0x00100E46, 0,                                //   r0.xyzw
                               0x010018BE};                                  // sync_g_t
  golden[1] = (uint32_t)golden.size();
  EXPECT_EQ(t, golden);
  // The container's checksum is checked by the translator; a wrong one is refused.
  Program q;
  q.dcl_thread_group(1, 1, 1).op(RET, {});
  Bytes good = shader(q), bad = shader(q, true);
  EXPECT_NO_THROW(shader_pack_translate(good.data(), good.size()));
  EXPECT_THROW(shader_pack_translate(bad.data(), bad.size()), std::runtime_error);
}

TEST(ShaderTranslate, TranslatorFailuresNameTheShader) {
  Program unknown;
  unknown.dcl_global_flags().dcl_thread_group(8, 8, 1).op(0x7FF, {}).op(RET, {});
  Program invalid_output;  // vkd3d-shader emits it, SPIRV-Tools refuses it in a compute shader
  invalid_output.dcl_global_flags().dcl_thread_group(8, 8, 1).op(19 /* emit */, {}).op(RET, {});
  Bytes signature;
  put32(signature, 0);
  put32(signature, 8);
  struct Case {
    const char *what;
    uint32_t resource;
    Bytes dxbc;
  } cases[] = {
      {"wrong checksum", 268, {}},
      {"DXIL container", 257, container({{"ISGN", signature}, {"OSGN", signature}, {"DXIL", Bytes(64, 0)}})},
      {"unsupported opcode", 302, shader(unknown)},
      {"invalid SPIR-V from the translator", 256, shader(invalid_output)},
  };
  cases[0].dxbc = standin::shader(standin::kShaders[13]);  // resource 268
  cases[0].dxbc[4] ^= 1;
  for (const Case &c : cases) {
    auto res = standin::resources();
    res[c.resource] = c.dxbc;
    Bytes dll = pe::rcdata_dll(res);
    ShaderMap map;
    std::string error;
    EXPECT_FALSE(shader_pack_extract(dll.data(), dll.size(), map, error)) << c.what;
    EXPECT_EQ(error, "One of the DLL's shaders couldn't be translated (shader " + std::to_string(c.resource) + ").")
        << c.what;
    EXPECT_TRUE(map.empty()) << c.what;
  }
}
