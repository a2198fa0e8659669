// The executor's vertex-program interpreter and program dump, the texture-use inventory and its
// dumps, and the draw-path and texture-stage methods as the executor dispatches them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "debug/nv2a.h"
#include "debug/nv2a_draw.h"
#include "debug/nv2a_stats.h"
#include "debug/nv2a_texture.h"
#include "debug/nv2a_vsh.h"
#include "guest/vsh/vsh.h"
#include "nv2a_fixture.h"
#include "support/stderr_capture.h"
#include "support/test_support.h"
#include "support/vsh_asm.h"

namespace {

Nv2aState &state() { return *const_cast<Nv2aState *>(xbox_Nv2aState()); }

// Instruction builders over the test assembler.
AsmInsn mac_op(uint32_t op, AsmSrc a, AsmSrc b = asm_zero(), AsmSrc c = asm_zero()) {
  AsmInsn in;
  in.mac = op;
  in.a = a;
  in.b = b;
  in.c = c;
  return in;
}
AsmInsn to_out(AsmInsn in, uint32_t address, uint32_t mask = 0xF) {
  in.out_mask = mask;
  in.out_address = address;
  return in;
}
AsmInsn ilu_op(uint32_t op, AsmSrc c) {
  AsmInsn in;
  in.ilu = op;
  in.c = c;
  in.out_ilu = 1;
  return in;
}

class Nv2aProgram : public Nv2aFixture {
 protected:
  // Loads the program at slot 0 through the loader methods' operations.
  void load(const std::vector<AsmInsn> &insns, bool final = true) {
    words_ = asm_program(insns, final);
    xbox_VshSetProgramLoad(0);
    for (size_t i = 1; i < words_.size(); i++) xbox_VshLoadProgramWord(words_[i]);
    xbox_VshSetProgramStart(0);
  }
  Nv2aOutVertex run_vertex() {
    Nv2aOutVertex out;
    memset(&out, 0x55, sizeof out);
    EXPECT_TRUE(xbox_VshRun(inputs_, &out));
    return out;
  }
  void constant(uint32_t i, float x, float y, float z, float w) {
    xbox_VshSetConstantLoad(i);
    for (float v : {x, y, z, w}) xbox_VshLoadConstantWord(float_bits(v));
  }
  float inputs_[16][4] = {};
  std::vector<uint32_t> words_;
};

void expect_vec(const float *got, std::initializer_list<float> want, const char *what) {
  int k = 0;
  for (float w : want) {
    if (std::isinf(w)) EXPECT_EQ(got[k], w) << what << " component " << k;
    else EXPECT_NEAR(got[k], w, std::fabs(w) * 1e-6 + 1e-6) << what << " component " << k;
    k++;
  }
}

// ---- the interpreter ----

TEST_F(Nv2aProgram, OneInstructionCopiesItsInput) {
  inputs_[0][0] = 1, inputs_[0][1] = 2, inputs_[0][2] = 3, inputs_[0][3] = 4;
  load({to_out(mac_op(1, asm_v()), 0)});
  Nv2aOutVertex out = run_vertex();
  expect_vec(out.v[NV2A_OUT_POSITION], {1, 2, 3, 4}, "o0");
  expect_vec(out.v[NV2A_OUT_DIFFUSE], {0, 0, 0, 1}, "o3");
  expect_vec(out.v[NV2A_OUT_FOG], {0, 0, 0, 0}, "o5");
  expect_vec(out.v[NV2A_OUT_TEX0 + 3], {0, 0, 0, 1}, "o12");
}

TEST_F(Nv2aProgram, HandEncodedWords) {
  // "mov o0, v1.wzyx FINAL": MAC 1 at word 1 bit 21, input 1 at bit 9, A swizzle w z y x
  // (3 2 1 0 -> 0xE4) at bits 0-7; A from the input (mux 2) at word 2 bit 26; output mask xyzw
  // at word 3 bit 12, an o register (bit 11), address 0, FINAL (bit 0).
  const uint32_t mov[4] = {0, 0x002002E4, 0x08000000, 0x0000F801};
  Nv2aVshInstruction in;
  xbox_VshDecode(mov, &in);
  EXPECT_EQ(in.mac, 1u);
  EXPECT_EQ(in.input, 1u);
  EXPECT_EQ(in.swizzle[0], 0xE4u);
  EXPECT_EQ(in.source[0], 2u);
  EXPECT_EQ(in.out_mask, 0xFu);
  EXPECT_EQ(in.out_is_output, 1u);
  EXPECT_EQ(in.final, 1u);
  // "add c5.x, R3, -c[a0.x+7].zzzz": MAC 3, constant 7 at word 1 bit 13; A from R3 (mux 1,
  // temporary 3 at word 2 bit 28); C a constant (mux 3 at word 3 bit 28), negated (word 2 bit
  // 10), swizzle zzzz (0xAA at word 2 bit 2); relative (word 3 bit 1); output mask x (8) to
  // constant 5 (address at bit 3, bit 11 clear), no FINAL.
  const uint32_t add[4] = {0, 0x0060E01B, 0x34000000 | 0x400 | 0xAA << 2, 0x30000000 | 0x8000 | 5 << 3 | 2};
  xbox_VshDecode(add, &in);
  EXPECT_EQ(in.mac, 3u);
  EXPECT_EQ(in.const_index, 7u);
  EXPECT_EQ(in.source[0], 1u);
  EXPECT_EQ(in.temp[0], 3u);
  EXPECT_EQ(in.source[2], 3u);
  EXPECT_EQ(in.negate[2], 1u);
  EXPECT_EQ(in.swizzle[2], 0xAAu);
  EXPECT_EQ(in.relative, 1u);
  EXPECT_EQ(in.out_is_output, 0u);
  EXPECT_EQ(in.out_address, 5u);
  EXPECT_EQ(in.final, 0u);
  char text[40];
  xbox_VshFormatOperand(text, sizeof text, in, 2);
  EXPECT_STREQ(text, "-c[a0.x+7].zzzz");
  // Both run: the add writes c5.x only with constant writes enabled.
  Nv2aState &st = state();
  memcpy(st.program[0], add, 16);
  memcpy(st.program[1], mov, 16);
  constant(7, 0, 0, 0.5f, 0);
  inputs_[1][0] = 9, inputs_[1][3] = 6;
  Nv2aOutVertex out = run_vertex();
  expect_vec(out.v[0], {6, 0, 0, 9}, "o0");
  EXPECT_EQ(st.constants[5][0], 0.0f);
  xbox_VshSetWriteEnable(1);
  run_vertex();
  EXPECT_EQ(st.constants[5][0], -0.5f);  // R3 is 0
  EXPECT_EQ(st.constants[5][1], 0.0f);
}

TEST_F(Nv2aProgram, SpecialCases) {
  constant(0, 0, 0, 0, 0);
  constant(1, 8, 0, 0, 0);
  constant(2, 2.5f, 0, 0, 0);
  constant(3, -0.0f, 0, 0, 0);
  AsmSrc c = asm_c();
  struct Case {
    const char *name;
    uint32_t op, index;
    std::initializer_list<float> want;
  } cases[] = {
      {"rcp 0", 2, 0, {INFINITY, INFINITY, INFINITY, INFINITY}},
      {"rcp -0", 2, 3, {INFINITY, INFINITY, INFINITY, INFINITY}},
      {"rcc 0", 3, 0, {1.884467053e19f, 1.884467053e19f, 1.884467053e19f, 1.884467053e19f}},
      {"log 8", 6, 1, {3, 1, 3, 1}},
      {"log 0", 6, 0, {-INFINITY, 1, -INFINITY, 1}},
      {"exp 2.5", 5, 2, {4, 0.5f, 5.656854f, 1}},
      {"rsq 8", 4, 1, {0.35355339f, 0.35355339f, 0.35355339f, 0.35355339f}},
      {"rcc 8", 3, 1, {0.125f, 0.125f, 0.125f, 0.125f}},
  };
  for (const Case &k : cases) {
    AsmInsn in = to_out(ilu_op(k.op, c), 0);
    in.const_index = k.index;
    load({in});
    Nv2aOutVertex out = run_vertex();
    expect_vec(out.v[0], k.want, k.name);
  }
  // rcc keeps its result's magnitude at least 5.421e-20 and its sign.
  constant(4, -1e30f, 0, 0, 0);
  AsmInsn in = to_out(ilu_op(3, c), 0);
  in.const_index = 4;
  load({in});
  EXPECT_EQ(run_vertex().v[0][0], -xbox_Nv2aFloat(0x1F7FFFFD));
  // lit: (1, max(x, 0), x > 0 ? max(y, 0)^w : 0, 1).
  constant(5, 0.5f, 4, 0.5f, 0.5f);
  in.ilu = 7;
  in.const_index = 5;
  load({in});
  expect_vec(run_vertex().v[0], {1, 0.5f, 2, 1}, "lit");
}

TEST_F(Nv2aProgram, MacOperations) {
  for (int i = 0; i < 4; i++) inputs_[0][i] = 1.0f + i;  // (1, 2, 3, 4)
  constant(0, 0.5f, -1, 2, 3);
  AsmSrc v = asm_v(), cc = asm_c();
  struct Case {
    const char *name;
    uint32_t op;
    std::initializer_list<float> want;
  } cases[] = {
      {"mul", 2, {0.5f, -2, 6, 12}},  {"add", 3, {1.5f, 1, 5, 7}},   {"mad", 4, {1, -3, 8, 15}},
      {"dp3", 5, {4.5f, 4.5f, 4.5f, 4.5f}}, {"dph", 6, {7.5f, 7.5f, 7.5f, 7.5f}}, {"dp4", 7, {16.5f, 16.5f, 16.5f, 16.5f}},
      {"dst", 8, {1, -2, 3, 3}},      {"min", 9, {0.5f, -1, 2, 3}},  {"max", 10, {1, 2, 3, 4}},
      {"slt", 11, {0, 0, 0, 0}},      {"sge", 12, {1, 1, 1, 1}},     {"mac15", 15, {1, 2, 3, 4}},
  };
  for (const Case &k : cases) {
    load({to_out(mac_op(k.op, v, cc, cc), 0)});
    expect_vec(run_vertex().v[0], k.want, k.name);
  }
  // Swizzle and negate: A = -v0.wzyx.
  load({to_out(mac_op(1, asm_v("wzyx", true)), 0)});
  expect_vec(run_vertex().v[0], {-4, -3, -2, -1}, "swizzle");
}

TEST_F(Nv2aProgram, AddressRegisterPairedWritesAndMasks) {
  constant(0, 11, 12, 13, 14);
  constant(150, 1, 2, 3, 4);
  // arl a0.x = v0.x (200); mov o0, c[a0.x + 0]: 200 is past the constants, so c0 is read.
  inputs_[0][0] = 200;
  AsmInsn rel = to_out(mac_op(1, asm_c()), 0);
  rel.relative = 1;
  load({mac_op(13, asm_v()), rel});
  expect_vec(run_vertex().v[0], {11, 12, 13, 14}, "a0 200");
  inputs_[0][0] = 149.9995f;  // floor(x + 0.001) = 150
  load({mac_op(13, asm_v()), rel});
  expect_vec(run_vertex().v[0], {1, 2, 3, 4}, "a0 150");
  // mul R5 and rsq in one instruction: the MAC result goes to R5, the ILU result to R1.
  inputs_[0][0] = 4, inputs_[0][1] = 2, inputs_[0][2] = 1, inputs_[0][3] = 1;
  AsmInsn pair = mac_op(2, asm_v(), asm_v(), asm_v("xxxx"));
  pair.ilu = 4;
  pair.mac_mask = 0xF;
  pair.mac_reg = 5;
  pair.ilu_mask = 0xF;
  AsmInsn out5 = to_out(mac_op(1, asm_r(5)), 0), out1 = to_out(mac_op(1, asm_r(1)), 3);
  load({pair, out5, out1});
  Nv2aOutVertex out = run_vertex();
  expect_vec(out.v[0], {16, 4, 1, 1}, "R5");
  expect_vec(out.v[NV2A_OUT_DIFFUSE], {0.5f, 0.5f, 0.5f, 0.5f}, "R1");
  // A write mask of x and w; R12 is the position.
  AsmInsn masked = mac_op(1, asm_v());
  masked.mac_mask = 0x9;
  masked.mac_reg = 12;
  load({masked});
  expect_vec(run_vertex().v[0], {4, 0, 0, 1}, "masked R12");
}

TEST_F(Nv2aProgram, ProgramsWithoutAnEndFail) {
  load({to_out(mac_op(1, asm_v()), 0)}, false);
  Nv2aOutVertex out;
  EXPECT_FALSE(xbox_VshRun(inputs_, &out));  // no FINAL up to slot 135
  state().program[135][3] |= 1;
  EXPECT_TRUE(xbox_VshRun(inputs_, &out));
  xbox_VshSetProgramStart(136);
  EXPECT_FALSE(xbox_VshRun(inputs_, &out));
  // Loads past the last slot are ignored, the cursor still moving on.
  xbox_VshSetProgramLoad(135);
  for (int i = 0; i < 8; i++) xbox_VshLoadProgramWord(0xAAAAAAAA);
  EXPECT_EQ(state().program[135][0], 0xAAAAAAAAu);
  EXPECT_EQ(state().program_load_slot, 137u);
  EXPECT_EQ(xbox_VshConstant(500).c[0], state().constants[0][0]);
}

TEST_F(Nv2aProgram, AgreesWithTheDirect3dInterpreter) {
  constant(0, 0.5f, -1, 2, 3);
  constant(1, 1, 0, 0, 0);
  constant(2, 0, 1, 0, 0);
  constant(3, 0, 0, 1, 0.25f);
  AsmSrc v = asm_v(), c = asm_c();
  auto with_const = [](AsmInsn in, uint32_t index) {
    in.const_index = index;
    return in;
  };
  auto with_input = [](AsmInsn in, uint32_t input) {
    in.input = input;
    return in;
  };
  AsmInsn tmp = mac_op(4, v, c, asm_r(2));
  tmp.mac_mask = 0xF;
  tmp.mac_reg = 2;
  AsmInsn pair = mac_op(3, asm_r(2), asm_zero(), v);
  pair.ilu = 4;
  pair.mac_mask = 0xF;
  pair.mac_reg = 4;
  pair.ilu_mask = 0xC;
  // Each program and the outputs it writes (the two interpreters start unwritten outputs apart).
  struct Program {
    std::vector<AsmInsn> insns;
    std::vector<int> outputs;  // positions in Nv2aOutVertex
  };
  const std::vector<Program> programs = {
      {{to_out(mac_op(1, v), 0)}, {0}},
      {{to_out(with_const(mac_op(7, v, c), 1), 0, 0x8), to_out(with_const(mac_op(7, v, c), 2), 0, 0x4),
        to_out(with_const(mac_op(7, v, c), 3), 0, 0x3), to_out(with_input(mac_op(1, v), 3), 3)},
       {0, 1}},
      {{tmp, tmp, to_out(mac_op(2, asm_r(2), asm_v("yxwz", true)), 0), to_out(with_input(mac_op(1, v), 9), 9)}, {0, 4}},
      {{pair, to_out(mac_op(1, asm_r(4)), 0), to_out(mac_op(1, asm_r(1)), 4), to_out(ilu_op(2, v), 5)}, {0, 2, 3}},
      {{to_out(mac_op(11, v, c), 10), to_out(mac_op(12, v, c), 11), to_out(mac_op(10, asm_v("wwww"), c), 0),
        to_out(ilu_op(5, asm_v("zzzz")), 12)},
       {0, 5, 6, 7}},
  };
  const float vin[4][4] = {{1, 2, 3, 4}, {-0.5f, 0.25f, 8, 1}, {100, -3, 0.125f, 2}, {0, 0, 0, 1}};
  float n1_constants[192][4];
  for (size_t p = 0; p < programs.size(); p++)
    for (const auto &vert : vin) {
      for (int i = 0; i < 16; i++)
        for (int k = 0; k < 4; k++) inputs_[i][k] = vert[k] * (float)(i + 1);
      load(programs[p].insns);
      Nv2aOutVertex ours;
      ASSERT_TRUE(xbox_VshRun(inputs_, &ours));
      VertexProgram n1;
      ASSERT_TRUE(vsh_load_program(&n1, words_.data(), (uint32_t)words_.size(), nullptr, 0)) << "program " << p;
      memcpy(n1_constants, state().constants, sizeof n1_constants);
      float outputs[16][4] = {};
      vsh_run_vertex(&n1, inputs_, n1_constants, outputs);
      const int kept[8] = {0, 3, 4, 5, 9, 10, 11, 12};
      for (int o : programs[p].outputs)
        for (int k = 0; k < 4; k++)
          EXPECT_FLOAT_EQ(ours.v[o][k], outputs[kept[o]][k]) << "program " << p << " o" << kept[o] << " component " << k;
    }
}

TEST_F(Nv2aProgram, DumpListsEachDistinctProgramOnce) {
  setenv("RECOMP_VSH_DUMP", "1", 1);
  xbox_VshResetForTest();
  AsmInsn o3 = to_out(mac_op(1, asm_v()), 3);
  o3.input = 3;
  load({to_out(mac_op(1, asm_v()), 0), o3});
  uint32_t h = 0x811C9DC5;
  for (size_t i = 1; i < words_.size(); i++) h = (h ^ words_[i]) * 16777619u;
  EXPECT_EQ(xbox_VshProgramHash(0), h);
  StderrCapture err;
  run_vertex();
  run_vertex();  // the same words: not listed again
  AsmInsn ilu = to_out(ilu_op(2, asm_c("xxxx")), 0);
  ilu.const_index = 4;
  load({ilu});
  run_vertex();
  std::string text = err.text();
  unsetenv("RECOMP_VSH_DUMP");
  xbox_VshResetForTest();
  EXPECT_EQ(text,
            "  [VSH] program at slot 0:\n"
            "  [VSH]   0 mov  nop  A=v0.xyzw B=c[0].xyzw C=c[0].xyzw  R0 mac0 ilu0 outo0 mF mac\n"
            "  [VSH]   1 mov  nop  A=v3.xyzw B=c[0].xyzw C=c[0].xyzw  R0 mac0 ilu0 outo3 mF mac FINAL\n"
            "  [VSH] program at slot 0:\n"
            "  [VSH]   0 nop  rcp  A=c[4].xyzw B=c[4].xyzw C=c[4].xxxx  R0 mac0 ilu0 outo0 mF ilu FINAL\n");
}

TEST_F(Nv2aProgram, LoadersThroughTheExecutor) {
  PushBufferBuilder b;
  b.method(0, 0x1E9C, {2}).method(0, 0x0B00, {1, 2, 3, 4, 5}).method(0, 0x1EA4, {7}).method(0, 0x0B80, {float_bits(1.5f)});
  b.method(0, 0x0B84, {float_bits(2.5f)}).method(0, 0x1EA0, {3}).method(0, 0x1E98, {1});
  b.method(0, 0x0AF0, {float_bits(320), float_bits(-240), 0, 0}).method(0, 0x0A20, {float_bits(320.5f)});
  run(b);
  const Nv2aState &st = state();
  EXPECT_EQ(st.program[2][0], 1u);
  EXPECT_EQ(st.program[2][3], 4u);
  EXPECT_EQ(st.program[3][0], 5u);
  EXPECT_EQ(st.constants[7][0], 1.5f);
  EXPECT_EQ(st.constants[7][1], 2.5f);
  EXPECT_EQ(st.program_start, 3u);
  EXPECT_EQ(st.constant_write_enable, 1u);
  EXPECT_EQ(st.constants[58][1], -240.0f);
  EXPECT_EQ(st.constants[59][0], 320.5f);
  int n;
  uint32_t total;
  xbox_Nv2aUnhandledTable(&n, &total);
  EXPECT_EQ(n, 0);
}

// ---- the draw path's and texture stages' methods ----

TEST_F(Nv2aProgram, TextureStageMethods) {
  PushBufferBuilder b;
  b.method(0, 0x1B00, {0x300000}).method(0, 0x1B04, {6u << 8 | 1u << 2 | 3u << 16 | 4u << 20 | 3u << 24});
  b.method(0, 0x1B08, {0x0201}).method(0, 0x1B14, {0x02010000}).method(0, 0x1B20, {0x310025});
  b.method(0, 0x1B40, {0x1000}).method(0, 0x1B44, {18u << 8 | 9u << 20}).method(0, 0x1B5C, {40u << 16 | 30});
  run(b);
  const Nv2aTextureStage &s0 = state().stages[0], &s1 = state().stages[1];
  EXPECT_EQ(s0.address, kWindow + 0x300000);
  EXPECT_EQ(s0.format, 6u);
  EXPECT_EQ(s0.cube, 1u);
  EXPECT_EQ(s0.levels, 3u);
  EXPECT_EQ(s0.width, 16u);
  EXPECT_EQ(s0.height, 8u);
  EXPECT_EQ(s0.address_u, 1u);
  EXPECT_EQ(s0.address_v, 2u);
  EXPECT_EQ(s0.filter, 0x02010000u);
  EXPECT_EQ(s0.palette, kWindow + 0x310000);
  EXPECT_EQ(s0.valid, 1u);
  // Stage 1 is linear: the format leaves the size alone, and without a pitch it is not valid.
  EXPECT_EQ(s1.width, 40u);
  EXPECT_EQ(s1.height, 30u);
  EXPECT_EQ(s1.valid, 0u);
  PushBufferBuilder pitch(0x80008000);
  pitch.method(0, 0x1B50, {160u << 16});
  run(pitch);
  EXPECT_EQ(s1.valid, 1u);
  // Only stage 0's words are kept raw.
  EXPECT_TRUE(state().texture_written[1]);
  EXPECT_EQ(state().texture_raw[0x08 / 4], 0x0201u);
  EXPECT_FALSE(state().texture_written[0x10 / 4]);
}

TEST_F(Nv2aProgram, DrawMethodsOnlyWhileAPrimitiveIsOpen) {
  PushBufferBuilder b;
  b.method(0, 0x1818, {1}).method(0, 0x1810, {0x00000001}).method(0, 0x1A00, {float_bits(2), 0, 0, float_bits(1)});
  b.method(0, 0x17FC, {0}).method(0, 0x1808, {5});
  run(b);
  const Nv2aState &st = state();
  EXPECT_EQ(st.inline_count, 0u);
  EXPECT_EQ(st.index_count, 0u);
  EXPECT_EQ(st.immediate_count, 0u);
  EXPECT_EQ(st.current_vertex[0][0], 2.0f);  // the attribute is kept, no vertex emitted
  EXPECT_EQ(st.current_vertex[5][3], 1.0f);  // w starts at 1
  EXPECT_EQ(xbox_Nv2aStats()->draws, 0u);
  int n;
  uint32_t total;
  const Nv2aUnhandledEntry *e = xbox_Nv2aUnhandledTable(&n, &total);
  ASSERT_EQ(n, 1);  // immediate-mode methods are not unhandled; 0x1808 is
  EXPECT_EQ(e[0].method, 0x1808u);
  // Immediate vertices per method form, each emitting on its attribute 0's last part.
  PushBufferBuilder imm(0x80008000);
  imm.method(0, 0x17FC, {5}).method(0, 0x1500, {float_bits(1), float_bits(2), float_bits(3)});
  imm.method(0, 0x1518, {float_bits(4), float_bits(5), float_bits(6), float_bits(7)});
  imm.method(0, 0x1880, {float_bits(8)}).method(0, 0x1884, {float_bits(9)});
  imm.method(0, 0x1900, {0xFFFF0003}).method(0, 0x1940, {0x80FF4000});
  imm.method(0, 0x1980, {0x00020001}).method(0, 0x1984, {0x0004FFFD});
  imm.method(0, 0x1888, {float_bits(1)}).method(0, 0x188C, {float_bits(1)});  // attribute 1: no vertex
  run(imm);
  ASSERT_EQ(st.immediate_count, 6u);
  const float *v = (const float *)st.inline_data;
  const float want[6][4] = {{1, 2, 3, 1}, {4, 5, 6, 7}, {8, 9, 0, 1}, {3, -1, 0, 1}, {0, 64 / 255.0f, 1, 128 / 255.0f},
                            {1, 2, -3, 4}};
  for (int i = 0; i < 6; i++)
    for (int k = 0; k < 4; k++) EXPECT_FLOAT_EQ(v[64 * i + k], want[i][k]) << "vertex " << i << " component " << k;
}

// ---- texture use and dumps ----

TEST_F(Nv2aProgram, TextureInventoryAndDumps) {
  TempDir dir;
  std::string prefix = dir / "tex";
  setenv("RECOMP_TEX_DUMP", prefix.c_str(), 1);
  setenv("RECOMP_TEX_DUMP_EVERY", "2", 1);
  xbox_Nv2aResetForTest();
  // A 2 x 2 linear texture: transparent white, opaque white / opaque blue, half-alpha red.
  put_words(0x300000, {0x00FFFFFF, 0xFFFFFFFF});
  put_words(0x300008, {0xFF0000FF, 0x80FF0000});
  PushBufferBuilder b;
  b.method(0, 0x1B04, {18u << 8}).method(0, 0x1B10, {8u << 16}).method(0, 0x1B1C, {2u << 16 | 2});
  b.method(0, 0x1B00, {0x300000});
  run(b);
  StderrCapture err;
  for (int i = 0; i < 5; i++) xbox_Nv2aNoteTextureUse();  // new, then 4 re-uses: dumps at the 2nd and 4th
  PushBufferBuilder other(0x80008000);
  other.method(0, 0x1B04, {6u << 8 | 3u << 20 | 3u << 24}).method(0, 0x1B00, {0x300100});
  run(other);
  xbox_Nv2aNoteTextureUse();
  std::string dumps = err.text();
  unsetenv("RECOMP_TEX_DUMP");
  unsetenv("RECOMP_TEX_DUMP_EVERY");
  std::string first = prefix + "00_80300000_fmt12.bmp";
  EXPECT_EQ(dumps, "  [TEXDUMP] " + first + " (2x2 fmt 0x12)\n  [TEXDUMP] " + prefix +
                       "1000_80300000_fmt12.bmp (2x2 fmt 0x12)\n  [TEXDUMP] " + prefix +
                       "1001_80300000_fmt12.bmp (2x2 fmt 0x12)\n  [TEXDUMP] " + prefix +
                       "01_80300100_fmt06.bmp (8x8 fmt 0x06)\n");
  std::string bmp = read_text(first);
  ASSERT_EQ(bmp.size(), 54u + 2 * 8);
  // The bottom texel row first: blue, half red over grey; then transparent (grey) and white.
  const std::string row1 = std::string("\xFF\x00\x00\x3F\x3F\xBF\x00\x00", 8);
  const std::string row0 = std::string("\x80\x80\x80\xFF\xFF\xFF\x00\x00", 8);
  EXPECT_EQ(bmp.substr(54, 8), row1);
  EXPECT_EQ(bmp.substr(62, 8), row0);
  StderrCapture report;
  xbox_Nv2aStatsReport();
  std::string text = report.text();
  EXPECT_NE(text.find("[GPU] batches: 0 textured, 0 with no texcoords, 0 with texcoords but no usable stage\n"
                      "  [TEXUSE] 0x80300000 2x2 fmt 0x12 lin: 5 batches\n"
                      "  [TEXUSE] 0x80300100 8x8 fmt 0x06 swz: 1 batches\n"),
            std::string::npos)
      << text;
}

TEST_F(Nv2aProgram, DrawsNoteTheirTexture) {
  // A screen-space textured batch and a program batch with a valid stage 0 both count the texture.
  put_floats(0x200000, {0, 0, 16, 0, 0, 16, 0, 0});
  put_floats(0x201000, {0, 0, 1, 0, 0, 1, 0, 0});
  PushBufferBuilder b;
  b.method(0, 0x0210, {0x100000}).method(0, 0x020C, {64}).method(0, 0x0208, {5});
  b.method(0, 0x0200, {16u << 16}).method(0, 0x0204, {16u << 16});
  b.method(0, 0x1B04, {12u << 8 | 2u << 20 | 2u << 24}).method(0, 0x1B00, {0x300000});
  b.method(0, 0x1720, {0x200000}).method(0, 0x1760, {2u | 2u << 4 | 8u << 8});
  b.method(0, 0x1744, {0x201000}).method(0, 0x1784, {2u | 2u << 4 | 8u << 8});
  b.method(0, 0x17FC, {5}).same(0, 0x1800, {0x00010000, 0x00000002}).method(0, 0x17FC, {0});
  std::vector<uint32_t> program = asm_program({to_out(mac_op(1, asm_v()), 0)});
  b.method(0, 0x1E9C, {0});
  for (size_t i = 1; i < program.size(); i++) b.method(0, 0x0B00, {program[i]});
  b.method(0, 0x1EA0, {0}).method(0, 0x1E94, {2});
  b.method(0, 0x17FC, {5}).same(0, 0x1800, {0x00010000, 0x00000002}).method(0, 0x17FC, {0});
  run(b);
  const Nv2aStats *s = xbox_Nv2aStats();
  EXPECT_EQ(s->textured, 1u);
  EXPECT_EQ(s->program_batches, 1u);
  ASSERT_EQ(s->texture_use_count, 1);
  EXPECT_EQ(s->texture_uses[0].batches, 2u);
  EXPECT_EQ(s->texture_uses[0].width, 4u);
  EXPECT_EQ(s->draws, 2u);
}

}  // namespace
