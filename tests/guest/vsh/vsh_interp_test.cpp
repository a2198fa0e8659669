// The CPU vertex-program interpreter: NV2A arithmetic, program behaviour, agreement of its paths
// bit for bit, the check switch and the diagnostics.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "guest/vsh/vsh.h"
#include "guest/vsh/vsh_testing.h"
#include "support/log_capture.h"
#include "support/vsh_asm.h"

namespace {

uint32_t bits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}
float from_bits(uint32_t u) {
  float f;
  memcpy(&f, &u, 4);
  return f;
}
const float kInf = INFINITY;
const float kNaN = NAN;

struct Vec {
  float v[4];
};

struct Run {
  float inputs[16][4];
  float constants[192][4];
  float outputs[16][4];
};

std::unique_ptr<VertexProgram> load(const std::vector<AsmInsn> &insns) {
  auto program = std::make_unique<VertexProgram>();
  std::vector<uint32_t> words = asm_program(insns);
  EXPECT_TRUE(vsh_load_program(program.get(), words.data(), (uint32_t)words.size(), nullptr, 0));
  return program;
}

bool same_bits(const float *a, const float *b, int n) {
  for (int i = 0; i < n; i++)
    if (bits(a[i]) != bits(b[i]) && !(a[i] != a[i] && b[i] != b[i])) return false;
  return true;
}

// Runs the program on every path (and both entry points) and expects the same results from all;
// returns the reference path's outputs and constants in `run`.
void run_all_paths(const VertexProgram *p, Run *run) {
  std::vector<float> start(&run->constants[0][0], &run->constants[0][0] + 192 * 4);
  auto constants_from_start = [&](float c[192][4]) { memcpy(c, start.data(), sizeof(float) * 192 * 4); };
  float ref_constants[192][4];
  constants_from_start(ref_constants);
  vsh_run_reference(p, run->inputs, ref_constants, run->outputs, false);

  float fast_constants[192][4], fast[16][4];
  constants_from_start(fast_constants);
  vsh_run_fast(p, run->inputs, fast_constants, fast);
  EXPECT_TRUE(vsh_outputs_match(fast, run->outputs)) << "fast path";
  EXPECT_TRUE(same_bits(&fast_constants[0][0], &ref_constants[0][0], 192 * 4)) << "fast path constants";

  float entry[16][4];
  constants_from_start(fast_constants);
  vsh_run_vertex(p, run->inputs, fast_constants, entry);
  EXPECT_TRUE(vsh_outputs_match(entry, run->outputs)) << "vsh_run_vertex";

  if (!p->writes_constants) {
    float in4[4][16][4], out4[4][16][4];
    for (int l = 0; l < 4; l++) memcpy(in4[l], run->inputs, sizeof(run->inputs));
    constants_from_start(fast_constants);
    vsh_run_lanes4(p, in4, fast_constants, out4);
    for (int l = 0; l < 4; l++) EXPECT_TRUE(vsh_outputs_match(out4[l], run->outputs)) << "four-lane, lane " << l;
    vsh_run_vertex4(p, in4, fast_constants, out4);
    for (int l = 0; l < 4; l++) EXPECT_TRUE(vsh_outputs_match(out4[l], run->outputs)) << "vsh_run_vertex4, lane " << l;
  }
  memcpy(run->constants, ref_constants, sizeof(ref_constants));
}

std::unique_ptr<Run> new_run() {
  auto r = std::make_unique<Run>();
  memset(r.get(), 0, sizeof(Run));
  for (int i = 0; i < 16; i++) r->inputs[i][3] = 1.0f;
  return r;
}

void set4(float *dst, Vec v) { memcpy(dst, v.v, 16); }

}  // namespace

// One instruction per case: A = v0, B = c0, C = r2 (loaded from v1 by a MOV first); the chosen
// unit's result goes to oT0.
TEST(VshInterp, InstructionsFollowTheNv2aArithmetic) {
  struct Case {
    const char *what;
    uint32_t mac, ilu;
    Vec a, b, c, want;
    bool exact;  // bit for bit; else within 1e-5 relative (libm transcendental)
  };
  const float rcc_max = from_bits(0x5F82C2DCu), rcc_min = from_bits(0x1F800000u);
  const Case cases[] = {
      {"MUL keeps zeros", VSH_MAC_MUL, 0, {kInf, kNaN, 0, -0.0f}, {0, 0, kNaN, 5}, {}, {0, 0, 0, 0}, true},
      {"MOV", VSH_MAC_MOV, 0, {1, -0.0f, kInf, 4}, {}, {}, {1, -0.0f, kInf, 4}, true},
      {"ADD reads A and C", VSH_MAC_ADD, 0, {1, 2, 3, 4}, {9, 9, 9, 9}, {0.5f, -2, 1, -4}, {1.5f, 0, 4, 0}, true},
      {"MAD", VSH_MAC_MAD, 0, {2, 3, 4, 5}, {1, 0, -1, kInf}, {1, 1, 1, 1}, {3, 1, -3, kInf}, true},
      {"DP3", VSH_MAC_DP3, 0, {1, 2, 3, 100}, {4, 5, 6, 100}, {}, {32, 32, 32, 32}, true},
      {"DPH adds Bw", VSH_MAC_DPH, 0, {1, 2, 3, 100}, {4, 5, 6, 7}, {}, {39, 39, 39, 39}, true},
      {"DP4 with inf times 0", VSH_MAC_DP4, 0, {1, 2, 3, kInf}, {4, 5, 6, 0}, {}, {32, 32, 32, 32}, true},
      {"DP4", VSH_MAC_DP4, 0, {1, 2, 3, 4}, {4, 5, 6, 0.5f}, {}, {34, 34, 34, 34}, true},
      {"DST", VSH_MAC_DST, 0, {9, 2, 3, 9}, {9, 5, 9, 7}, {}, {1, 10, 3, 7}, true},
      {"MIN takes B on NaN and on -0 vs 0", VSH_MAC_MIN, 0, {1, kNaN, -0.0f, 3}, {2, 5, 0, kNaN}, {}, {1, 5, 0, kNaN}, true},
      {"MAX", VSH_MAC_MAX, 0, {1, kNaN, 5, 3}, {2, 5, 0, kNaN}, {}, {2, 5, 5, kNaN}, true},
      {"SLT", VSH_MAC_SLT, 0, {1, kNaN, 2, 3}, {2, 1, 2, 1}, {}, {1, 0, 0, 0}, true},
      {"SGE", VSH_MAC_SGE, 0, {1, kNaN, 2, 3}, {2, 1, 2, 1}, {}, {0, 0, 1, 1}, true},
      {"ILU MOV", 0, VSH_ILU_MOV, {}, {}, {1, 2, -0.0f, kNaN}, {1, 2, -0.0f, kNaN}, true},
      {"RCP of 1", 0, VSH_ILU_RCP, {}, {}, {1, 7, 7, 7}, {1, 1, 1, 1}, true},
      {"RCP of 0", 0, VSH_ILU_RCP, {}, {}, {0, 7, 7, 7}, {kInf, kInf, kInf, kInf}, true},
      {"RCP of -4", 0, VSH_ILU_RCP, {}, {}, {-4, 7, 7, 7}, {-0.25f, -0.25f, -0.25f, -0.25f}, true},
      {"RCC of 0", 0, VSH_ILU_RCC, {}, {}, {0, 1, 1, 1}, {rcc_max, rcc_max, rcc_max, rcc_max}, true},
      {"RCC of -0", 0, VSH_ILU_RCC, {}, {}, {-0.0f, 1, 1, 1}, {-rcc_max, -rcc_max, -rcc_max, -rcc_max}, true},
      {"RCC of 1e30", 0, VSH_ILU_RCC, {}, {}, {1e30f, 1, 1, 1}, {rcc_min, rcc_min, rcc_min, rcc_min}, true},
      {"RCC of 2", 0, VSH_ILU_RCC, {}, {}, {2, 1, 1, 1}, {0.5f, 0.5f, 0.5f, 0.5f}, true},
      {"RCC of NaN", 0, VSH_ILU_RCC, {}, {}, {kNaN, 1, 1, 1}, {kNaN, kNaN, kNaN, kNaN}, true},
      {"RSQ of -4", 0, VSH_ILU_RSQ, {}, {}, {-4, 1, 1, 1}, {0.5f, 0.5f, 0.5f, 0.5f}, true},
      {"EXP of 2.5", 0, VSH_ILU_EXP, {}, {}, {2.5f, 0, 0, 0}, {4, 0.5f, 5.656854f, 1}, false},
      {"EXP of -1.5", 0, VSH_ILU_EXP, {}, {}, {-1.5f, 0, 0, 0}, {0.25f, 0.5f, 0.3535534f, 1}, false},
      {"LOG of 0", 0, VSH_ILU_LOG, {}, {}, {0, 5, 5, 5}, {-kInf, -kInf, -kInf, 1}, true},
      {"LOG of -0", 0, VSH_ILU_LOG, {}, {}, {-0.0f, 5, 5, 5}, {-kInf, -kInf, -kInf, 1}, true},
      {"LOG of 8", 0, VSH_ILU_LOG, {}, {}, {8, 5, 5, 5}, {3, 1, 3, 1}, true},
      {"LOG of -0.75", 0, VSH_ILU_LOG, {}, {}, {-0.75f, 5, 5, 5}, {-1, 1.5f, -0.4150375f, 1}, false},
      {"LIT with Cx = 0", 0, VSH_ILU_LIT, {}, {}, {0, 5, 0, 2}, {1, 0, 0, 1}, true},
      {"LIT clamps the exponent", 0, VSH_ILU_LIT, {}, {}, {0.5f, 2, 0, 1000}, {1, 0.5f, 3.393623e38f, 1}, false},
      {"LIT with negative Cy", 0, VSH_ILU_LIT, {}, {}, {0.5f, -1, 0, 2}, {1, 0.5f, 0, 1}, true},
      {"LIT", 0, VSH_ILU_LIT, {}, {}, {0.25f, 0.5f, 0, 3}, {1, 0.25f, 0.125f, 1}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    AsmInsn load_c;
    load_c.mac = VSH_MAC_MOV, load_c.input = 1, load_c.a = asm_v(), load_c.mac_reg = 2, load_c.mac_mask = 0xF;
    AsmInsn op;
    op.mac = c.mac, op.ilu = c.ilu, op.input = 0, op.const_index = 0;
    op.a = asm_v(), op.b = asm_c(), op.c = asm_r(2);
    op.out_mask = 0xF, op.out_address = VSH_O_T0, op.out_ilu = c.ilu != 0;
    auto p = load({load_c, op});
    auto run = new_run();
    set4(run->inputs[0], c.a);
    set4(run->inputs[1], c.c);
    set4(run->constants[0], c.b);
    run_all_paths(p.get(), run.get());
    for (int i = 0; i < 4; i++) {
      float got = run->outputs[VSH_O_T0][i], want = c.want.v[i];
      if (want != want) EXPECT_TRUE(got != got) << "component " << i;
      else if (c.exact) EXPECT_EQ(bits(got), bits(want)) << "component " << i << ": " << got << " want " << want;
      else EXPECT_NEAR(got, want, fabsf(want) * 1e-5f) << "component " << i;
    }
  }
}

TEST(VshInterp, AnUnusedOperandDoesNotDisturbTheResult) {
  // MOV reads only A; B and C name inputs with NaN but are not fetched.
  AsmInsn in;
  in.mac = VSH_MAC_MOV, in.a = asm_c(), in.b = asm_v(), in.c = asm_v(), in.out_mask = 0xF, in.out_address = 9;
  auto p = load({in});
  auto run = new_run();
  set4(run->inputs[0], {kNaN, kNaN, kNaN, kNaN});
  set4(run->constants[0], {1, 2, 3, 4});
  run_all_paths(p.get(), run.get());
  EXPECT_EQ(run->outputs[9][3], 4.0f);
}

TEST(VshInterp, ATransformProgramGivesThePosition) {
  // oPos = M * v0 with M's rows in c0..c3, oD0 = v3, oT0 = v2.
  std::vector<AsmInsn> insns;
  asm_append_transform(insns);
  AsmInsn d0;
  d0.mac = VSH_MAC_MOV, d0.input = 3, d0.a = asm_v(), d0.out_mask = 0xF, d0.out_address = VSH_O_D0;
  AsmInsn t0 = d0;
  t0.input = 2, t0.out_address = VSH_O_T0, t0.out_mask = asm_mask("xy");
  insns.push_back(d0);
  insns.push_back(t0);
  auto p = load(insns);
  auto run = new_run();
  set4(run->constants[0], {2, 0, 0, 10});
  set4(run->constants[1], {0, -3, 0, 20});
  set4(run->constants[2], {0, 0, 0.5f, 0});
  set4(run->constants[3], {0, 0, 1, 0});
  set4(run->inputs[0], {1, 2, 4, 1});
  set4(run->inputs[2], {0.25f, 0.75f, 9, 9});
  set4(run->inputs[3], {0.1f, 0.2f, 0.3f, 0.4f});
  run_all_paths(p.get(), run.get());
  const float want_pos[4] = {12, 14, 2, 4};
  EXPECT_EQ(0, memcmp(run->outputs[VSH_O_POS], want_pos, 16));
  EXPECT_EQ(0, memcmp(run->outputs[VSH_O_D0], run->inputs[3], 16));
  const float want_t0[4] = {0.25f, 0.75f, 0, 0};
  EXPECT_EQ(0, memcmp(run->outputs[VSH_O_T0], want_t0, 16));
  EXPECT_EQ(p->inputs_read, (1u << 0) | (1u << 2) | (1u << 3));
}

TEST(VshInterp, ALitLightingProgramGivesDiffuseAndSpecular) {
  // r0.x = N.L, r0.y = N.H, r0.w = power (c6.x); r1 = LIT(r0); oD0 = r1.y * c7 + c8; oD1 = r1.z.
  AsmInsn nl;
  nl.mac = VSH_MAC_DP3, nl.input = 1, nl.const_index = 4, nl.a = asm_v(), nl.b = asm_c();
  nl.mac_reg = 0, nl.mac_mask = asm_mask("x");
  AsmInsn nh = nl;
  nh.const_index = 5, nh.mac_mask = asm_mask("y");
  AsmInsn pw;
  pw.mac = VSH_MAC_MOV, pw.const_index = 6, pw.a = asm_c("xxxx"), pw.mac_reg = 0, pw.mac_mask = asm_mask("w");
  AsmInsn lit;
  lit.ilu = VSH_ILU_LIT, lit.c = asm_r(0), lit.mac_reg = 1, lit.ilu_mask = 0xF;
  AsmInsn diffuse;
  diffuse.mac = VSH_MAC_MAD, diffuse.const_index = 7, diffuse.a = asm_r(1, "yyyy"), diffuse.b = asm_c();
  diffuse.c = asm_r(3), diffuse.out_mask = 0xF, diffuse.out_address = VSH_O_D0;
  AsmInsn ambient;  // r3 = c8 before the MAD
  ambient.mac = VSH_MAC_MOV, ambient.const_index = 8, ambient.a = asm_c(), ambient.mac_reg = 3, ambient.mac_mask = 0xF;
  AsmInsn specular;
  specular.mac = VSH_MAC_MOV, specular.a = asm_r(1, "zzzz"), specular.out_mask = 0xF, specular.out_address = VSH_O_D1;
  auto p = load({nl, nh, pw, lit, ambient, diffuse, specular});
  auto run = new_run();
  set4(run->inputs[1], {0, 0, 1, 0});             // normal
  set4(run->constants[4], {0, 0.6f, 0.8f, 0});    // light: N.L = 0.8
  set4(run->constants[5], {0, 0, 0.5f, 0});       // half vector: N.H = 0.5
  set4(run->constants[6], {4, 0, 0, 0});          // power 4: 0.5^4 = 0.0625
  set4(run->constants[7], {1, 0.5f, 0.25f, 1});   // diffuse colour
  set4(run->constants[8], {0.125f, 0.125f, 0.125f, 0});
  run_all_paths(p.get(), run.get());
  EXPECT_FLOAT_EQ(run->outputs[VSH_O_D0][0], 0.8f + 0.125f);
  EXPECT_FLOAT_EQ(run->outputs[VSH_O_D0][1], 0.4f + 0.125f);
  EXPECT_FLOAT_EQ(run->outputs[VSH_O_D0][2], 0.2f + 0.125f);
  EXPECT_FLOAT_EQ(run->outputs[VSH_O_D0][3], 0.8f);
  EXPECT_FLOAT_EQ(run->outputs[VSH_O_D1][0], 0.0625f);
}

TEST(VshInterp, ArlRoundsDownAndTakesEffectAtTheNextInstruction) {
  // ARL a0 = v0.x, and in the same instruction the ILU reads c[190 + a0] with the old a0 (0); the
  // next instruction reads c[190 + a0] with the new one.
  AsmInsn arl;
  arl.mac = VSH_MAC_ARL, arl.a = asm_v(), arl.ilu = VSH_ILU_MOV, arl.c = asm_c(), arl.const_index = 190;
  arl.relative = 1, arl.mac_reg = 5, arl.ilu_mask = 0xF, arl.out_mask = 0xF, arl.out_ilu = 1;
  arl.out_address = VSH_O_T0 + 1;
  AsmInsn read;
  read.mac = VSH_MAC_MOV, read.a = asm_c(), read.const_index = 190, read.relative = 1;
  read.out_mask = 0xF, read.out_address = VSH_O_T0;
  auto p = load({arl, read});
  struct {
    float x;
    int constant;
  } cases[] = {{5.7f, 191}, {1.0f, 191}, {-300, 0}, {-0.5f, 189}, {0.999f, 190}, {1e20f, 191}, {kNaN, 190}, {-kInf, 0}};
  for (auto c : cases) {
    auto run = new_run();
    for (int i = 0; i < 192; i++) set4(run->constants[i], {(float)i, 0, 0, 0});
    run->inputs[0][0] = c.x;
    run_all_paths(p.get(), run.get());
    EXPECT_EQ(run->outputs[VSH_O_T0][0], (float)c.constant) << "a0 from " << c.x;
    EXPECT_EQ(run->outputs[VSH_O_T0 + 1][0], 190.0f) << "same-instruction read with a0 from " << c.x;
  }
}

TEST(VshInterp, UnitsReadOldValuesAndWriteMacThenIluThenOutput) {
  // insn 0: r0 = v0 (7s). insn 1: MAC r0 = c0 (5s) while the ILU moves r0 (still 7) into r1.
  // insn 2: MAC r2 = v0 and ILU r1.x = RCP(c0.x) = 0.2, so r1 = (0.2, 7, 7, 7).
  // insn 3: the MAC writes r12 = c1 (3s), then the output (the ILU's r1) lands on oPos = r12 at xy.
  AsmInsn i0;
  i0.mac = VSH_MAC_MOV, i0.a = asm_v(), i0.mac_mask = 0xF, i0.mac_reg = 0;
  AsmInsn i1;
  i1.mac = VSH_MAC_MOV, i1.a = asm_c(), i1.mac_mask = 0xF, i1.mac_reg = 0, i1.ilu = VSH_ILU_MOV, i1.c = asm_r(0);
  i1.ilu_mask = 0xF;
  AsmInsn i2;
  i2.mac = VSH_MAC_MOV, i2.a = asm_v(), i2.mac_mask = 0xF, i2.mac_reg = 2, i2.ilu = VSH_ILU_RCP, i2.c = asm_c();
  i2.ilu_mask = asm_mask("x");
  AsmInsn i3;  // MAC into r12 (zw) = c1, and the ILU result to oPos (xy): both land in r12
  i3.mac = VSH_MAC_MOV, i3.a = asm_c(), i3.const_index = 1, i3.mac_reg = 12, i3.mac_mask = 0xF;
  i3.ilu = VSH_ILU_MOV, i3.c = asm_r(1), i3.ilu_mask = 0, i3.out_mask = asm_mask("xy"), i3.out_ilu = 1;
  i3.out_address = VSH_O_POS;
  AsmInsn o1;
  o1.mac = VSH_MAC_MOV, o1.a = asm_r(0), o1.out_mask = 0xF, o1.out_address = VSH_O_T0;
  AsmInsn o2 = o1;
  o2.a = asm_r(2), o2.out_address = VSH_O_T0 + 1;
  auto p = load({i0, i1, i2, i3, o1, o2});
  auto run = new_run();
  set4(run->inputs[0], {7, 7, 7, 7});
  set4(run->constants[0], {5, 5, 5, 5});
  set4(run->constants[1], {3, 3, 3, 3});
  run_all_paths(p.get(), run.get());
  const float r0[4] = {5, 5, 5, 5}, r12[4] = {0.2f, 7, 3, 3}, r2[4] = {7, 7, 7, 7};
  EXPECT_EQ(0, memcmp(run->outputs[VSH_O_T0], r0, 16));
  EXPECT_EQ(0, memcmp(run->outputs[VSH_O_T0 + 1], r2, 16));
  EXPECT_EQ(0, memcmp(run->outputs[VSH_O_POS], r12, 16)) << run->outputs[0][0] << " " << run->outputs[0][1];
}

TEST(VshInterp, OutputsStartFromTheNv2aDefaults) {
  AsmInsn nothing;
  nothing.mac = VSH_MAC_MOV, nothing.a = asm_v();  // no masks: writes nothing
  auto p = load({nothing});
  auto run = new_run();
  for (int o = 0; o < 16; o++) set4(run->outputs[o], {9, 9, 9, 9});
  run_all_paths(p.get(), run.get());
  for (int o = 0; o < 16; o++) {
    Vec want = {{0, 0, 0, 0}};
    if (o == VSH_O_POS) want = {{0, 0, 0, 1}};
    if (o == VSH_O_D0 || o == VSH_O_FOG || o == VSH_O_B0) want = {{1, 1, 1, 1}};
    if (o == VSH_O_PTS) want = {{1, 0, 0, 0}};
    EXPECT_EQ(0, memcmp(run->outputs[o], want.v, 16)) << "o" << o;
  }
}

TEST(VshInterp, ConstantWritesAreSeenByLaterVerticesOfAFourVertexRun) {
  // oT0 = c10; c10 = v0 + c10. Each vertex sees the sum of the vertices before it.
  AsmInsn rd;
  rd.mac = VSH_MAC_MOV, rd.a = asm_c(), rd.const_index = 10, rd.out_mask = 0xF, rd.out_address = VSH_O_T0;
  AsmInsn acc;
  acc.mac = VSH_MAC_ADD, acc.a = asm_v(), acc.c = asm_c(), acc.const_index = 10;
  acc.out_mask = 0xF, acc.out_bank = 0, acc.out_address = 10;
  auto p = load({rd, acc});
  ASSERT_TRUE(p->writes_constants);
  float in4[4][16][4] = {}, out4[4][16][4];
  float constants[192][4] = {};
  for (int l = 0; l < 4; l++) in4[l][0][0] = 1.0f + (float)l;
  vsh_run_vertex4(p.get(), in4, constants, out4);
  EXPECT_EQ(out4[0][VSH_O_T0][0], 0.0f);
  EXPECT_EQ(out4[1][VSH_O_T0][0], 1.0f);
  EXPECT_EQ(out4[2][VSH_O_T0][0], 3.0f);
  EXPECT_EQ(out4[3][VSH_O_T0][0], 6.0f);
  EXPECT_EQ(constants[10][0], 10.0f);
}

namespace {

// Values that stress the arithmetic: signed zeros, infinities, NaNs, denormals, extremes.
float special_value(std::mt19937 &rng) {
  static const uint32_t specials[] = {0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00001,
                                      0x00000001, 0x80000010, 0x007FFFFF, 0x00800000, 0x3F800000, 0xBF800000,
                                      0x3F000000, 0x40000000, 0x7149F2CA, 0xF149F2CA, 0x42FFFE00, 0x7F7FFFFF};
  uint32_t pick = rng() % 32;
  if (pick < sizeof(specials) / 4) return from_bits(specials[pick]);
  std::uniform_real_distribution<float> d(-200.0f, 200.0f);
  return d(rng);
}

// A random instruction: every field random; a constant write now and then; no early final bit.
AsmInsn random_insn(std::mt19937 &rng, bool allow_constant_writes) {
  uint32_t w[4] = {0, (uint32_t)rng(), (uint32_t)rng(), (uint32_t)rng()};
  AsmInsn in;
  in.mac = (w[1] >> 21) & 15, in.ilu = (w[1] >> 25) & 7;
  in.const_index = (w[1] >> 13) & 255;
  if (rng() % 4) in.const_index %= 192;
  in.input = (w[1] >> 9) & 15;
  static const char *swz[] = {"xyzw", "xxxx", "yyyy", "wzyx", "zxyw", "wwww", "xyxy", "zzzz"};
  AsmSrc *ops[3] = {&in.a, &in.b, &in.c};
  for (int k = 0; k < 3; k++) {
    ops[k]->mux = rng() % 4;
    ops[k]->reg = rng() % 16;
    ops[k]->negate = rng() % 2;
    ops[k]->swizzle = swz[rng() % 8];
  }
  in.mac_mask = rng() % 16, in.mac_reg = rng() % 14, in.ilu_mask = rng() % 16;
  in.out_mask = rng() % 16;
  in.out_bank = allow_constant_writes ? (rng() % 8 != 0) : 1;
  in.out_address = in.out_bank ? rng() % 18 : rng() % 200;
  in.out_ilu = rng() % 2, in.relative = rng() % 5 == 0;
  return in;
}

}  // namespace

TEST(VshInterp, RandomProgramsGiveTheSameBitsOnEveryPath) {
  std::mt19937 rng(20261219);
  int constant_writers = 0;
  for (int n = 0; n < 300; n++) {
    std::vector<AsmInsn> insns;
    int length = 1 + (int)(rng() % 24);
    bool writes = n % 3 == 0;
    for (int i = 0; i < length; i++) insns.push_back(random_insn(rng, writes));
    auto p = load(insns);
    constant_writers += p->writes_constants;
    for (int v = 0; v < 4; v++) {
      SCOPED_TRACE(testing::Message() << "program " << n << " vertex " << v);
      auto run = new_run();
      for (int i = 0; i < 16; i++)
        for (int c = 0; c < 4; c++) run->inputs[i][c] = special_value(rng);
      for (int i = 0; i < 192; i++)
        for (int c = 0; c < 4; c++) run->constants[i][c] = special_value(rng);
      run_all_paths(p.get(), run.get());
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(constant_writers, 20);
}

TEST(VshInterp, FourLanesWithDifferentInputsMatchTheReferencePerLane) {
  std::mt19937 rng(7);
  for (int n = 0; n < 200; n++) {
    std::vector<AsmInsn> insns;
    int length = 1 + (int)(rng() % 24);
    for (int i = 0; i < length; i++) insns.push_back(random_insn(rng, false));
    auto p = load(insns);
    static float in4[4][16][4], out4[4][16][4], constants[192][4], ref[16][4];
    for (int l = 0; l < 4; l++)
      for (int i = 0; i < 16; i++)
        for (int c = 0; c < 4; c++) in4[l][i][c] = special_value(rng);
    for (int i = 0; i < 192; i++)
      for (int c = 0; c < 4; c++) constants[i][c] = special_value(rng);
    vsh_run_lanes4(p.get(), in4, constants, out4);
    for (int l = 0; l < 4; l++) {
      vsh_run_reference(p.get(), in4[l], constants, ref, false);
      ASSERT_TRUE(vsh_outputs_match(out4[l], ref)) << "program " << n << " lane " << l;
    }
  }
}

namespace {

struct Batch {
  const VertexProgram *program;
  const float (*inputs)[16][4];
  float (*constants)[4];
  float (*outputs)[16][4];
};

void run_batch(void *user, uint32_t first, uint32_t end) {
  Batch *b = (Batch *)user;
  for (uint32_t v = first; v < end; v += 4) {
    vsh_run_vertex4(b->program, b->inputs + v, b->constants, b->outputs + v);
  }
}

}  // namespace

TEST(VshInterp, RandomProgramsGiveTheSameBitsOnOneAndManyWorkers) {
  const uint32_t count = 1024;
  std::vector<float> in((size_t)count * 64), single((size_t)count * 64), many((size_t)count * 64);
  static float constants[192][4];
  std::mt19937 rng(99);
  for (float &f : in) f = special_value(rng);
  for (int i = 0; i < 192; i++)
    for (int c = 0; c < 4; c++) constants[i][c] = special_value(rng);
  for (int n = 0; n < 20; n++) {
    std::vector<AsmInsn> insns;
    for (int i = 0; i < 16; i++) insns.push_back(random_insn(rng, false));
    auto p = load(insns);
    Batch b = {p.get(), (const float(*)[16][4])in.data(), constants, (float(*)[16][4])single.data()};
    vsh_pool_force_workers(0);
    vsh_run_parallel(count, run_batch, &b);
    vsh_pool_force_workers(4);
    b.outputs = (float(*)[16][4])many.data();
    vsh_run_parallel(count, run_batch, &b);
    for (uint32_t v = 0; v < count; v++)
      ASSERT_TRUE(vsh_outputs_match(b.outputs[v], ((float(*)[16][4])single.data())[v])) << "program " << n << " vertex " << v;
  }
  EXPECT_EQ(vsh_pool_worker_count(), 4);
}

TEST(VshInterp, TheCheckReportsAtMostSixteenVerticesPerEntryPoint) {
  AsmInsn in;
  in.mac = VSH_MAC_MOV, in.a = asm_v(), in.out_mask = 0xF, in.out_address = VSH_O_D1;
  auto p = load({in});
  vsh_testing_reset_reports();
  vsh_testing_set_check(true);
  vsh_testing_corrupt_fast(true);
  LogCapture logs;
  float inputs[16][4] = {}, outputs[16][4], constants[192][4] = {};
  for (int v = 0; v < 20; v++) {
    inputs[0][2] = (float)v;
    vsh_run_vertex(p.get(), inputs, constants, outputs);
    EXPECT_EQ(outputs[VSH_O_D1][2], (float)v + 1.0f);  // the results are returned unchanged
  }
  float in4[4][16][4] = {}, out4[4][16][4];
  for (int g = 0; g < 5; g++) vsh_run_vertex4(p.get(), in4, constants, out4);
  vsh_testing_corrupt_fast(false);
  vsh_run_vertex(p.get(), inputs, constants, outputs);
  vsh_testing_set_check(false);
  EXPECT_EQ(vsh_testing_reports(0), 20u);
  EXPECT_EQ(vsh_testing_reports(1), 20u);
  EXPECT_EQ(logs.count_prefix("vsh check: "), 16);
  EXPECT_EQ(logs.count_prefix("vsh check4: "), 16);
  std::vector<std::string> lines = logs.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "vsh check: 1 insns, output 4 fast 0 0 1 0 ref 0 0 0 0");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "vsh check4: 1 insns lane 3 output 4 fast 0 0 1 0 ref 0 0 0 0"),
            lines.end());
}

TEST(VshInterp, TheCheckSwitchReadsLeadingDigits) {
  struct {
    const char *value;
    bool on;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"00", false}, {"1", true},
               {"12abc", true},  {"abc", false}, {"-1", true}};
  for (auto c : cases) EXPECT_EQ(vsh_check_switch_value(c.value), c.on) << (c.value ? c.value : "(unset)");
}

TEST(VshInterp, TraceLogsEachInstructionBeforeItsWrites) {
  AsmInsn in;
  in.mac = VSH_MAC_MAD, in.ilu = VSH_ILU_RCP, in.const_index = 5, in.a = asm_v(), in.b = asm_c(), in.c = asm_r(0);
  in.mac_reg = 2, in.mac_mask = 0xF, in.ilu_mask = 8;
  auto p = load({in});
  float inputs[16][4] = {{1, 2, 3, 4}}, outputs[16][4], constants[192][4] = {};
  set4(constants[5], {2, 2, 2, 2});
  LogCapture logs;
  vsh_set_trace(true);
  vsh_run_vertex(p.get(), inputs, constants, outputs);
  vsh_set_trace(false);
  vsh_run_vertex(p.get(), inputs, constants, outputs);
  std::vector<std::string> lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "vsh   0: mac 4 ilu 2 c5 a0 0 | A 1 2 3 4 | B 2 2 2 2 | C 0 0 0 0 | mac 2 4 6 8 -> r2/f | "
            "ilu inf inf inf inf -> r1/8 | o o0/0");
}

TEST(VshInterp, BadVerticesAreReportedWhileTheBudgetLasts) {
  AsmInsn in;
  in.mac = VSH_MAC_MOV, in.a = asm_v(), in.out_mask = 0xF, in.out_address = VSH_O_POS;
  auto prog = std::make_unique<VertexProgram>();
  std::vector<uint32_t> words = asm_program({in});
  const uint32_t decl[] = {0x20000000u, 0x40420000u, 0xFFFFFFFFu};  // stream 0, v0 FLOAT4
  ASSERT_TRUE(vsh_load_program(prog.get(), words.data(), (uint32_t)words.size(), decl, 3));
  const float scale[3] = {320, -240, 1}, offset[3] = {320, 240, 0};
  float inputs[16][4] = {{1000, 0, 0, 1}}, constants[192][4] = {}, outputs[16][4];
  LogCapture logs;
  vsh_bad_set_budget(2);
  vsh_run_vertex(prog.get(), inputs, constants, outputs);
  EXPECT_FALSE(vsh_bad_vertex_check(prog.get(), 7, 3, inputs, constants, outputs, scale, offset, 9));
  inputs[0][0] = 100000;
  vsh_run_vertex(prog.get(), inputs, constants, outputs);
  EXPECT_TRUE(vsh_bad_vertex_check(prog.get(), 7, 3, inputs, constants, outputs, scale, offset, 9));
  std::vector<std::string> lines = logs.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "vsh bad: program 0x00000007 vertex 3 (1 insns) oPos 100000 0 0 1 frame 9");
  EXPECT_EQ(lines[1], "vsh bad:   v0 type 0x42 stream 0 +0 = 100000 0 0 1");
  EXPECT_EQ(lines[2].rfind("vsh   0: mac 1 ilu 0", 0), 0u);
  inputs[0][0] = 0, inputs[0][3] = kNaN;
  vsh_run_vertex(prog.get(), inputs, constants, outputs);
  const float zero_scale[3] = {0, 0, 0};
  EXPECT_TRUE(vsh_bad_vertex_check(prog.get(), 7, 4, inputs, constants, outputs, zero_scale, offset, 9));
  EXPECT_FALSE(vsh_bad_vertex_check(prog.get(), 7, 5, inputs, constants, outputs, scale, offset, 9));
  EXPECT_EQ(logs.lines().size(), 6u);
}

TEST(VshInterp, ClipSpaceFromAZeroViewportScaleStaysFinite) {
  const float opos[4] = {330, 250, 0.5f, 2}, offset[3] = {320, 240, 0};
  const float scale[3] = {10, -5, 0.25f};
  float clip[4];
  vsh_clip_from_screen(opos, scale, offset, clip);
  const float want[4] = {2, -4, 4, 2};
  EXPECT_EQ(0, memcmp(clip, want, 16));
  const float zero[3] = {0, 0, 0};
  vsh_clip_from_screen(opos, zero, offset, clip);
  const float want_zero[4] = {20, 20, 1, 2};
  EXPECT_EQ(0, memcmp(clip, want_zero, 16));
}
