// Decoding NV2A vertex programs and their declarations, and the export to GPU words.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "guest/vsh/vsh.h"
#include "support/vsh_asm.h"

namespace {

std::unique_ptr<VertexProgram> load(const std::vector<AsmInsn> &insns, const std::vector<uint32_t> &decl = {}) {
  auto program = std::make_unique<VertexProgram>();
  std::vector<uint32_t> words = asm_program(insns);
  EXPECT_TRUE(vsh_load_program(program.get(), words.data(), (uint32_t)words.size(),
                               decl.empty() ? nullptr : decl.data(), (uint32_t)decl.size()));
  return program;
}

AsmInsn mov_out(uint32_t address, const char *mask = "xyzw") {
  AsmInsn in;
  in.mac = VSH_MAC_MOV;
  in.a = asm_v();
  in.out_mask = asm_mask(mask);
  in.out_address = address;
  return in;
}

}  // namespace

TEST(VshDecode, EveryFieldOfTheMicrocodeLandsInItsDecodedField) {
  for (uint32_t mac = 0; mac < 16; mac++) {
    for (uint32_t ilu = 0; ilu < 8; ilu++) {
      AsmInsn in;
      in.mac = mac;
      in.ilu = ilu;
      in.const_index = 0xA5;
      in.input = 9;
      in.a = asm_r(11, "wzyx", true);
      in.b = asm_c("yyxw");
      in.c = asm_r(13, "zwxy", true);  // 13 = 0b1101 spans both words
      in.mac_mask = asm_mask("xz");
      in.mac_reg = 7;
      in.ilu_mask = asm_mask("yw");
      in.out_mask = asm_mask("x");
      in.out_bank = 0;
      in.out_address = 0xC3;
      in.out_ilu = 1;
      in.relative = 1;
      auto p = load({in});
      const VshDecodedInstruction &d = p->decoded[0];
      SCOPED_TRACE(testing::Message() << "mac " << mac << " ilu " << ilu);
      EXPECT_EQ(d.mac_op, mac);
      EXPECT_EQ(d.ilu_op, ilu);
      EXPECT_EQ(d.const_index, 0xA5);
      EXPECT_EQ(d.input_reg, 9);
      EXPECT_EQ(d.mac_mask, 0xA);
      EXPECT_EQ(d.ilu_mask, 0x5);
      EXPECT_EQ(d.out_mask, 0x8);
      EXPECT_EQ(d.out_reg, 7);
      EXPECT_EQ(d.ilu_reg, mac != 0 ? 1 : 7);
      EXPECT_EQ(d.out_bank, 0);
      EXPECT_EQ(d.out_address, 0xC3);
      EXPECT_EQ(d.out_from_ilu, 1);
      EXPECT_EQ(d.a0_relative, 1);
      const uint8_t a[7] = {1, 11, 1, 3, 2, 1, 0}, b[7] = {3, 0, 0, 1, 1, 0, 3}, c[7] = {1, 13, 1, 2, 3, 0, 1};
      const uint8_t *want[3] = {a, b, c};
      for (int k = 0; k < 3; k++) {
        const VshDecodedOperand &op = d.operand[k];
        const uint8_t got[7] = {op.mux, op.reg, op.negate, op.swizzle[0], op.swizzle[1], op.swizzle[2], op.swizzle[3]};
        EXPECT_EQ(0, memcmp(got, want[k], 7)) << "operand " << k;
      }
      static const uint8_t mac_sets[16] = {0, 1, 3, 5, 7, 3, 3, 3, 3, 3, 3, 3, 3, 1, 0, 0};
      EXPECT_EQ(d.operands_used, mac_sets[mac] | (ilu ? 4 : 0));
    }
  }
}

TEST(VshDecode, HeaderAndTokenCountAreChecked) {
  struct Case {
    uint32_t header;
    uint32_t tokens;  // words passed
    bool ok;
  } cases[] = {
      {0x00012078, 5, true},   {0x00012079, 5, false}, {0x00002078, 5, false},
      {0x00892078, 545, false}, {0x00882078, 545, true}, {0x00022078, 8, false},
      {0x00022078, 9, true},
  };
  std::vector<uint32_t> words(545, 0);
  VertexProgram *program = new VertexProgram;
  for (const Case &c : cases) {
    words[0] = c.header;
    EXPECT_EQ(vsh_load_program(program, words.data(), c.tokens, nullptr, 0), c.ok) << std::hex << c.header;
    EXPECT_EQ(program->gpu_index, -1);
  }
  EXPECT_FALSE(vsh_load_program(program, nullptr, 5, nullptr, 0));
  EXPECT_FALSE(vsh_load_program(program, words.data(), 0, nullptr, 0));
  delete program;
}

TEST(VshDecode, TheFinalBitEndsTheProgram) {
  std::vector<AsmInsn> insns(10, mov_out(9));
  insns[2].final = 1;
  auto p = load(insns);
  EXPECT_EQ(p->instruction_count, 3u);
}

TEST(VshDecode, PreparedInstructionsResolveRowsAndOutputs) {
  struct Case {
    const char *what;
    AsmInsn in;
    uint8_t mac_row, ilu_row, o_kind, o_index, writes_constants;
  };
  AsmInsn opos = mov_out(0);
  AsmInsn o16 = mov_out(16);
  AsmInsn c192 = mov_out(192);
  c192.out_bank = 0;
  AsmInsn c5 = mov_out(5);
  c5.out_bank = 0;
  AsmInsn both;
  both.mac = VSH_MAC_MOV, both.ilu = VSH_ILU_RCP, both.mac_reg = 4, both.mac_mask = 0xF, both.ilu_mask = 0xF;
  AsmInsn ilu_only = both;
  ilu_only.mac = VSH_MAC_NOP;
  AsmInsn arl = both;
  arl.mac = VSH_MAC_ARL, arl.ilu = 0;
  AsmInsn nomask = both;
  nomask.mac_mask = 0, nomask.ilu_mask = 0;
  AsmInsn high = both;
  high.mac_reg = 13, high.ilu = 0;
  AsmInsn ilu_high = ilu_only;
  ilu_high.mac_reg = 14;
  const Case cases[] = {
      {"oPos is r12", opos, 255, 255, VSH_OUT_ROW, 12, 0},
      {"output 16 is none", o16, 255, 255, VSH_OUT_NONE, 0, 0},
      {"constant 192 is none but writes", c192, 255, 255, VSH_OUT_NONE, 0, 1},
      {"constant 5", c5, 255, 255, VSH_OUT_CONSTANT, 5, 1},
      {"active MAC sends ILU to r1", both, 4, 1, VSH_OUT_NONE, 0, 0},
      {"lone ILU uses the MAC register", ilu_only, 255, 4, VSH_OUT_NONE, 0, 0},
      {"ARL writes no row", arl, 255, 255, VSH_OUT_NONE, 0, 0},
      {"mask 0 writes no row", nomask, 255, 255, VSH_OUT_NONE, 0, 0},
      {"r13 is no row", high, 255, 255, VSH_OUT_NONE, 0, 0},
      {"ILU into r14 is no row", ilu_high, 255, 255, VSH_OUT_NONE, 0, 0},
  };
  for (const Case &c : cases) {
    auto p = load({c.in});
    const VshPreparedInstruction &pi = p->prepared[0];
    EXPECT_EQ(pi.mac_row, c.mac_row) << c.what;
    EXPECT_EQ(pi.ilu_row, c.ilu_row) << c.what;
    EXPECT_EQ(pi.o_kind, c.o_kind) << c.what;
    EXPECT_EQ(pi.o_index, c.o_index) << c.what;
    EXPECT_EQ(p->writes_constants, c.writes_constants) << c.what;
  }
}

TEST(VshDecode, PreparedOperandsNameRowsLanesAndSwizzleKinds) {
  AsmInsn in;
  in.mac = VSH_MAC_MAD;  // reads A, B, C
  in.input = 5;
  in.a = asm_v("xyzw");
  in.b = asm_r(13, "zzzz");
  in.c = asm_c("wzyx", true);
  auto p = load({in});
  const VshOperand &a = p->prepared[0].operand[0], &b = p->prepared[0].operand[1], &c = p->prepared[0].operand[2];
  EXPECT_EQ(a.row, 18);
  EXPECT_EQ(a.swizzle_kind, 1);
  EXPECT_EQ(a.lane[0], 72);
  EXPECT_EQ(a.lane[3], 75);
  EXPECT_EQ(b.row, VSH_ROW_ZERO);
  EXPECT_EQ(b.swizzle_kind, 2);
  EXPECT_EQ(b.lane[1], 29 * 4 + 2);
  EXPECT_EQ(c.is_constant, 1);
  EXPECT_EQ(c.row, 0);
  EXPECT_EQ(c.swizzle_kind, 0);
  EXPECT_EQ(c.negate, 1);
  EXPECT_EQ(c.lane[0], 3);
  AsmInsn zero;
  zero.mac = VSH_MAC_MOV;
  zero.a = asm_zero();
  zero.a.reg = 3;
  EXPECT_EQ(load({zero})->prepared[0].operand[0].row, VSH_ROW_ZERO);
  AsmInsn r12 = zero;
  r12.a = asm_r(12);
  EXPECT_EQ(load({r12})->prepared[0].operand[0].row, 12);
}

TEST(VshDecode, ReadSetsFollowTheOperandsInUse) {
  AsmInsn a;  // MOV reads A only: B's input and constant are not counted
  a.mac = VSH_MAC_MOV, a.input = 3, a.const_index = 7;
  a.a = asm_v();
  a.b = asm_c();
  AsmInsn b;  // ADD reads A and C
  b.mac = VSH_MAC_ADD, b.const_index = 191, b.input = 12;
  b.a = asm_r(0);
  b.c = asm_c();
  AsmInsn c;  // an ILU makes C used; index 200 sets nothing
  c.ilu = VSH_ILU_MOV, c.const_index = 200;
  c.c = asm_c();
  auto p = load({a, b, c});
  EXPECT_EQ(p->inputs_read, 1u << 3);
  uint8_t want[24] = {};
  want[191 / 8] = 1u << (191 % 8);
  EXPECT_EQ(0, memcmp(p->constants_read, want, 24));

  AsmInsn rel = c;
  rel.relative = 1, rel.const_index = 4;
  auto q = load({rel});
  for (int i = 0; i < 24; i++) EXPECT_EQ(q->constants_read[i], 0xFF);
}

TEST(VshDecode, ExportPacksOneInstructionIntoEightWords) {
  AsmInsn in;
  in.mac = VSH_MAC_DP4, in.ilu = VSH_ILU_RSQ, in.const_index = 0x42, in.relative = 1, in.input = 2;
  in.a = asm_v("yxwz", true);  // row 15
  in.b = asm_c("xyzw");
  in.c = asm_r(6, "wwww");
  in.mac_reg = 3, in.mac_mask = 0xF, in.ilu_mask = 0x3, in.out_mask = 0x8, in.out_address = 9, in.out_ilu = 1;
  auto p = load({in});
  VshGpuInstruction g[1];
  ASSERT_TRUE(vsh_export_program(p.get(), g));
  EXPECT_EQ(g[0].word[0], 7u | 4u << 4 | 7u << 8 | 1u << 12 | 0x42u << 16 | 1u << 24);
  EXPECT_EQ(g[0].word[1], 3u | 1u << 8 | 2u << 16 | 9u << 24);
  EXPECT_EQ(g[0].word[2], 0xFu | 0x3u << 4 | 0x8u << 8);
  EXPECT_EQ(g[0].word[3], 15u | 1u << 9 | 1u << 12 | 0u << 14 | 3u << 16 | 2u << 18);
  EXPECT_EQ(g[0].word[4], 0u | 1u << 8 | 0u << 12 | 1u << 14 | 2u << 16 | 3u << 18);
  EXPECT_EQ(g[0].word[5], 6u | 3u << 12 | 3u << 14 | 3u << 16 | 3u << 18);
  EXPECT_EQ(g[0].word[6], 0u);
  EXPECT_EQ(g[0].word[7], 0u);

  AsmInsn cw = mov_out(10);
  cw.out_bank = 0;
  auto q = load({mov_out(9), cw});
  VshGpuInstruction untouched[2];
  memset(untouched, 0xAB, sizeof(untouched));
  EXPECT_FALSE(vsh_export_program(q.get(), untouched));
  EXPECT_EQ(untouched[0].word[0], 0xABABABABu);
}

TEST(VshDecode, ExportGivesAnOutputRegisterKindTwoAndItsIndex) {
  auto p = load({mov_out(5)});
  VshGpuInstruction g[1];
  ASSERT_TRUE(vsh_export_program(p.get(), g));
  EXPECT_EQ((g[0].word[1] >> 16) & 0xFF, 2u);
  EXPECT_EQ(g[0].word[1] >> 24, 5u);
}

namespace {
uint32_t stream(uint32_t s) { return 0x20000000u | s; }
uint32_t reg(uint32_t r, uint32_t type) { return 0x40000000u | type << 16 | r; }
uint32_t skip(uint32_t count, bool bytes) { return 0x50000000u | (bytes ? 1u << 27 : 0) | count << 16; }
}  // namespace

TEST(VshDecode, DeclarationTokensGiveEachRegisterItsStreamAndOffset) {
  const std::vector<uint32_t> decl = {
      stream(0), reg(0, 0x32), skip(3, true), reg(1, 0x40), reg(17, 0x22),  // 12 + 3 + 4 + 8
      reg(2, 0x72),                                                           // size 0: absent
      reg(3, 0x16),                                                           // at 27
      stream(2), skip(3, false), reg(4, 0x14), reg(5, 0x52), reg(6, 0x25),   // 12, then 1, 0, 4
      0x80000000u | 2u << 25, 1, 2, 3, 4, 5, 6, 7, 8,                         // constants: 8 data tokens
      0xA0000000u | 2u << 24, 9, 10,                                          // extension: 2 data tokens
      reg(7, 0x11),                                                           // stream 2 at 17
      0xFFFFFFFFu, reg(8, 0x12),                                              // after the end
  };
  auto p = load({mov_out(9)}, decl);
  struct Want {
    int r;
    uint8_t stream, type;
    uint16_t offset;
    uint8_t present;
  } want[] = {{0, 0, 0x32, 0, 1}, {1, 0, 0x40, 15, 1}, {2, 0, 0x72, 27, 0}, {3, 0, 0x16, 27, 1},
              {4, 2, 0x14, 12, 1}, {5, 2, 0x52, 13, 0}, {6, 2, 0x25, 13, 1}, {7, 2, 0x11, 17, 1},
              {8, 0, 0, 0, 0}};
  for (const Want &w : want) {
    const VshAttribute &a = p->attributes[w.r];
    EXPECT_EQ(a.stream, w.stream) << "v" << w.r;
    EXPECT_EQ(a.type, w.type) << "v" << w.r;
    EXPECT_EQ(a.offset, w.offset) << "v" << w.r;
    EXPECT_EQ(a.present, w.present) << "v" << w.r;
  }
}

TEST(VshDecode, DataSkipsStopAtTheGivenTokenCount) {
  // A constant token announcing 60 data tokens with only 2 present, then a binding that must not be
  // read from beyond the count.
  std::vector<uint32_t> decl = {reg(0, 0x12), 0x80000000u | 15u << 25, 0, 0, reg(1, 0x12)};
  auto p = std::make_unique<VertexProgram>();
  std::vector<uint32_t> words = asm_program({mov_out(9)});
  ASSERT_TRUE(vsh_load_program(p.get(), words.data(), (uint32_t)words.size(), decl.data(), 4));
  EXPECT_EQ(p->attributes[0].present, 1);
  EXPECT_EQ(p->attributes[1].present, 0);
}

TEST(VshDecode, TypeSizes) {
  struct {
    uint32_t type, size;
  } cases[] = {{0x12, 4}, {0x22, 8}, {0x32, 12}, {0x42, 16}, {0x11, 2}, {0x41, 8}, {0x15, 2}, {0x45, 8},
               {0x14, 1}, {0x44, 4}, {0x16, 4}, {0x40, 4}, {0x26, 0}, {0x52, 0}, {0x72, 0}, {0x02, 0}, {0x10, 0}};
  for (auto c : cases) EXPECT_EQ(vsh_type_size(c.type), c.size) << std::hex << c.type;
}

TEST(VshDecode, FetchDecodesEachAttributeKind) {
  auto bytes_of = [](std::initializer_list<int> b) {
    std::vector<uint8_t> v;
    for (int x : b) v.push_back((uint8_t)x);
    while (v.size() < 20) v.push_back(0xEE);
    return v;
  };
  float f[3] = {1.5f, -2.0f, 0.25f};
  std::vector<uint8_t> floats(20, 0xEE);
  memcpy(floats.data() + 1, f, 12);
  // NORMPACKED3: x = 1023, y = -1024 (bits 11-21 = 0x400), z = -1 (bits 22-31 all set)
  uint32_t packed = 1023u | 0x400u << 11 | 0x3FFu << 22;
  std::vector<uint8_t> pk(20, 0);
  memcpy(pk.data(), &packed, 4);
  struct Case {
    uint32_t type;
    std::vector<uint8_t> bytes;
    size_t skip;
    float want[4];
  } cases[] = {
      {0x40, bytes_of({0, 51, 255, 102}), 0, {1.0f, 0.2f, 0.0f, 0.4f}},
      {0x21, bytes_of({0xFF, 0x7F, 0x00, 0x80}), 0, {1.0f, -1.0f, 0.0f, 1.0f}},
      {0x32, floats, 1, {1.5f, -2.0f, 0.25f, 1.0f}},
      {0x24, bytes_of({255, 0}), 0, {1.0f, 0.0f, 0.0f, 1.0f}},
      {0x45, bytes_of({0x10, 0x00, 0xFF, 0xFF, 0x00, 0x80, 0x02, 0x00}), 0, {16.0f, -1.0f, -32768.0f, 2.0f}},
      {0x16, pk, 0, {1.0f, -1024.0f / 1023.0f, -1.0f / 511.0f, 1.0f}},
      {0x26, pk, 0, {0, 0, 0, 1}},
      {0x13, floats, 1, {0, 0, 0, 1}},
  };
  for (const Case &c : cases) {
    float out[4];
    kvr_vsh_fetch(c.type, c.bytes.data() + c.skip, out);
    for (int i = 0; i < 4; i++) EXPECT_FLOAT_EQ(out[i], c.want[i]) << std::hex << c.type << " component " << i;
  }
}
