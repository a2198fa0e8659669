// The GPU vertex-program shader against the CPU interpreter: every MAC and ILU operation, swizzles,
// negation, masks, a0-relative constants and the output kinds on the words vsh_export_program
// gives, run through the shader's compute test form on lavapipe and read back; then the stream
// decoding per input type, colour packing, blending between two frames and point squares.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gfx/draw_records.h"
#include "guest/vsh/vsh.h"
#include "guest/vsh/vsh_math.h"
#include "support/gpu_fixture.h"
#include "support/vsh_asm.h"
#include "support/vsh_gpu_words.h"
#include "support/vsh_compute.h"
#include "vertex_program_spec_comp.h"
#include "vertex_program_test_comp.h"

#include "vsh_program_cases.h"

namespace {

TEST_F(VertexProgramShader, EveryInstructionMatchesTheCpuInterpreter) {
  std::vector<uint8_t> streams(sizeof kVertices);
  memcpy(streams.data(), kVertices, sizeof kVertices);
  for (const InsnCase &c : instruction_cases()) {
    SCOPED_TRACE(c.name);
    VertexProgram program;
    ASSERT_TRUE(load(case_code(c), &program));
    for (int reversed = 0; reversed < 2; reversed++) {
      VshDrawBlock d = draw_block(program.instruction_count);
      d.info[3] = reversed;
      std::vector<VshOut> out = run(d, streams.data(), (uint32_t)streams.size(), kCount);
      ASSERT_EQ(out.size(), kCount) << gpu_error();
      for (uint32_t i = 0; i < kCount; i++) {
        SCOPED_TRACE("vertex " + std::to_string(i) + (reversed ? ", reversed depth" : ""));
        expect_cpu_outputs(out[i], program, i, reversed, c.ulps);
      }
    }
  }
}

// ---- stream decoding ----

TEST_F(VertexProgramShader, EachInputTypeDecodesAsTheCpuFetchAtAlignedAndOddAddresses) {
  // v0..v3 moved to oT0..oT3.
  std::vector<AsmInsn> insns;
  for (uint32_t r = 0; r < 4; r++) insns.push_back(input(mac(1, asm_v(), {}, {}, 9 + r), r));
  VertexProgram program;
  ASSERT_TRUE(load(asm_program(insns), &program));
  std::vector<uint8_t> bytes(256);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8_t)(i * 37 + 11);
  bytes[16] = 0xFF, bytes[17] = 0x7F, bytes[18] = 0x00, bytes[19] = 0x80;  // s16 32767, -32768
  bytes[20] = 0x01, bytes[21] = 0x80;                                        // -32767
  const float f[2] = {1.25f, -3e-5f};
  memcpy(&bytes[40], f, 8);
  const uint32_t types[] = {0x11, 0x21, 0x31, 0x41, 0x12, 0x22, 0x32, 0x42, 0x14, 0x24, 0x34, 0x44,
                            0x15, 0x25, 0x35, 0x45, 0x16, 0x40, 0x52, 0x72, 0x00};
  for (uint32_t type : types) {
    // Four registers of one type at four addresses: aligned, odd, two past, three past.
    const uint32_t offsets[4] = {16, 17, 42, 43};
    VshDrawBlock d = draw_block(program.instruction_count);
    for (uint32_t r = 0; r < 4; r++) {
      d.inputs[r][1] = 0;
      d.inputs[r][2] = offsets[r];
      d.inputs[r][3] = type;
    }
    std::vector<VshOut> out = run(d, bytes.data(), (uint32_t)bytes.size(), 1);
    ASSERT_EQ(out.size(), 1u);
    for (uint32_t r = 0; r < 4; r++) {
      float cpu[4];
      kvr_vsh_fetch(type, &bytes[offsets[r]], cpu);
      for (int k = 0; k < 4; k++)
        EXPECT_TRUE(close(out[0].tc[r][k], cpu[k], 0))
            << "type 0x" << std::hex << type << " at " << std::dec << offsets[r] << ": " << str(out[0].tc[r])
            << " cpu " << str(cpu);
    }
  }
}

TEST_F(VertexProgramShader, NormShort2AtAnOddAddressEqualsTheSameValuesAtAnEvenOne) {
  VertexProgram program;
  ASSERT_TRUE(load(asm_program({mac(1, asm_v()), input(mac(1, asm_v(), {}, {}, 10), 1)}), &program));
  const int16_t values[2] = {-12345, 32767};
  std::vector<uint8_t> bytes(32, 0);
  memcpy(&bytes[4], values, 4);
  memcpy(&bytes[13], values, 4);
  VshDrawBlock d = draw_block(program.instruction_count);
  d.inputs[0][1] = d.inputs[1][1] = 0;
  d.inputs[0][2] = 4, d.inputs[1][2] = 13;
  d.inputs[0][3] = d.inputs[1][3] = 0x21;
  std::vector<VshOut> out = run(d, bytes.data(), (uint32_t)bytes.size(), 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(memcmp(out[0].tc[0], out[0].tc[1], 16), 0) << str(out[0].tc[0]) << " " << str(out[0].tc[1]);
  EXPECT_EQ(out[0].tc[0][0], -12345.0f / 32767.0f);
  EXPECT_EQ(out[0].tc[0][1], 1.0f);
  EXPECT_EQ(out[0].tc[0][3], 1.0f);
}

TEST_F(VertexProgramShader, AnAbsentInputReadsZeroZeroZeroOne) {
  VertexProgram program;
  ASSERT_TRUE(load(asm_program({input(mac(1, asm_v()), 7)}), &program));
  VshDrawBlock d = draw_block(program.instruction_count);
  std::vector<uint8_t> bytes(64, 0xAB);
  std::vector<VshOut> out = run(d, bytes.data(), (uint32_t)bytes.size(), 1);
  ASSERT_EQ(out.size(), 1u);
  const float want[4] = {0, 0, 0, 1};
  EXPECT_EQ(memcmp(out[0].tc[0], want, 16), 0) << str(out[0].tc[0]);
}

TEST_F(VertexProgramShader, ANaNColourIsWrittenAsZero) {
  VertexProgram program;
  ASSERT_TRUE(load(asm_program({mac(1, asm_v(), {}, {}, 3), input(mac(1, asm_v(), {}, {}, 4), 1)}), &program));
  const float colours[2][4] = {{kNaN, -kNaN, 2.0f, 0.5f}, {0.25f, -1, kNaN, kInf}};
  VshDrawBlock d = draw_block(program.instruction_count);
  d.inputs[0][1] = d.inputs[1][1] = 0;
  std::vector<VshOut> out = run(d, colours, sizeof colours, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].d0, 0u | 0u << 8 | 255u << 16 | 128u << 24);
  EXPECT_EQ(out[0].d1, 64u | 0u << 8 | 0u << 16 | 255u << 24);
}

// ---- two frames ----

// oPos = v0 through c5..c8, oT0 = v1 times c9 (the constant makes the frames' constants count).
class BlendedShader : public VertexProgramShader {
 protected:
  void SetUp() override {
    VertexProgramShader::SetUp();
    std::vector<AsmInsn> insns;
    asm_append_transform(insns, 5);
    insns.push_back(constant(input(mac(2, asm_v(), asm_c()), 1), 9));
    insns.push_back(input(mac(1, asm_v(), {}, {}, 3), 1));
    ASSERT_TRUE(load(asm_program(insns), &program));
    const float identity[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    memcpy(kc[5], identity, sizeof identity);
    memcpy(kp[5], identity, sizeof identity);
    kc[9][0] = kc[9][1] = kc[9][2] = kc[9][3] = 1;
    kp[9][0] = kp[9][1] = kp[9][2] = kp[9][3] = 3;
  }
  // This frame's vertices at 0, the previous frame's at 256: (position, colour) each.
  void vertices(const float now[][2][4], const float before[][2][4], uint32_t n) {
    bytes.assign(512, 0);
    memcpy(&bytes[0], now, n * 32);
    memcpy(&bytes[256], before, n * 32);
  }
  VshDrawBlock blended(float t, bool once) {
    VshDrawBlock d = draw_block(program.instruction_count);
    for (uint32_t r = 0; r < 2; r++) d.inputs[r][1] = 32, d.inputs[r][2] = 16 * r;
    d.inputs[2][3] = d.inputs[3][3] = 0;
    d.interp[0] = 0, d.interp[1] = 1;
    d.prev_in[0][0] = d.prev_in[0][1] = 256;
    d.blend_t[0] = t;
    d.prev_prog[2] = once;
    memcpy(d.prev_vp_scale, kScale, 16);
    memcpy(d.prev_vp_offset, kOffset, 16);
    return d;
  }
  std::vector<VshOut> run(const VshDrawBlock &d, uint32_t n) {
    return VertexProgramShader::run(d, bytes.data(), (uint32_t)bytes.size(), n);
  }
  VertexProgram program;
  std::vector<uint8_t> bytes;
};

TEST_F(BlendedShader, AtTOneTheDrawEqualsTheUnblendedDraw) {
  const float now[2][2][4] = {{{100, 50, 0.5f, 1}, {0.5f, 0.25f, 0.125f, 1}}, {{10, 400, 0.1f, 2}, {1, 0, 0, 1}}};
  const float before[2][2][4] = {{{90, 60, 0.4f, 1}, {0.1f, 0.2f, 0.3f, 1}}, {{20, 300, 0.2f, 2}, {0, 1, 0, 1}}};
  vertices(now, before, 2);
  VshDrawBlock alone = blended(1, false);
  alone.interp[0] = -1;
  std::vector<VshOut> want = run(alone, 2);
  ASSERT_EQ(want.size(), 2u);
  for (int once = 0; once < 2; once++) {
    std::vector<VshOut> got = run(blended(1, once), 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(memcmp(got.data(), want.data(), 2 * sizeof(VshOut)), 0) << "once " << once;
  }
  EXPECT_EQ(want[0].tc[0][0], 0.5f);  // this frame's vertex times this frame's c9
}

TEST_F(BlendedShader, BothWaysOfBlendingMixTheFrames) {
  const float now[1][2][4] = {{{100, 50, 0.5f, 1}, {0.5f, 0.25f, 0.125f, 1}}};
  const float before[1][2][4] = {{{300, 250, 0.25f, 1}, {0.25f, 0.75f, 0.5f, 1}}};
  vertices(now, before, 1);
  for (int once = 0; once < 2; once++) {
    SCOPED_TRACE(once ? "run once on blended inputs" : "two runs, outputs blended");
    std::vector<VshOut> got = run(blended(0.25f, once), 1);
    ASSERT_EQ(got.size(), 1u);
    float clip_now[4], clip_before[4];
    cpu_clip(now[0][0], false, clip_now);
    cpu_clip(before[0][0], false, clip_before);
    for (int k = 0; k < 4; k++) {
      EXPECT_NEAR(got[0].pos[k], clip_before[k] + (clip_now[k] - clip_before[k]) * 0.25f, 1e-5f) << k;
      // Two runs: the previous frame's colour times its c9 (3) towards this frame's times 1. Once:
      // the blended colour times the blended c9.
      auto lerp = [](float a, float b) { return a + (b - a) * 0.25f; };
      float want = once ? lerp(before[0][1][k], now[0][1][k]) * lerp(3, 1) : lerp(before[0][1][k] * 3, now[0][1][k]);
      EXPECT_NEAR(got[0].tc[0][k], want, 1e-6f) << k;
    }
    // The colour is blended and then brought to 8-bit steps: 0.75 * 0.25 + 0.25 * 0.5 = 0.3125.
    EXPECT_EQ(got[0].d0 & 0xFF, channel_byte(0.3125f));
  }
}

TEST_F(BlendedShader, AVertexCrossingTheEyePlaneTakesTheNewerPosition) {
  const float now[2][2][4] = {{{100, 50, 0.5f, 1}, {1, 1, 1, 1}}, {{100, 50, 0.5f, -1}, {1, 1, 1, 1}}};
  const float before[2][2][4] = {{{300, 250, 0.5f, -1}, {1, 1, 1, 1}}, {{300, 250, 0.5f, 1}, {1, 1, 1, 1}}};
  vertices(now, before, 2);
  std::vector<VshOut> got = run(blended(0.5f, false), 2);
  ASSERT_EQ(got.size(), 2u);
  for (uint32_t i = 0; i < 2; i++) {
    float clip[4];
    cpu_clip(now[i][0], false, clip);
    for (int k = 0; k < 4; k++) EXPECT_TRUE(close(got[i].pos[k], clip[k], 0)) << i << " " << str(got[i].pos);
  }
}

TEST_F(BlendedShader, AnUnpairedDrawIsTintedWhenAsked) {
  const float now[1][2][4] = {{{100, 50, 0.5f, 1}, {0.5f, 0.25f, 0.125f, 1}}};
  vertices(now, now, 1);
  VshDrawBlock d = blended(1, false);
  d.interp[0] = -1, d.interp[2] = 1;
  std::vector<VshOut> got = run(d, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].d0, 0xFFFF00FFu);  // (1, 0, 1, 1)
}

TEST_F(VertexProgramShader, APointListDrawsASquareWithCornerCoordinates) {
  // oPos = v0, oPts = v1.
  VertexProgram program;
  ASSERT_TRUE(load(asm_program({mac(1, asm_v(), {}, {}, 0), input(mac(1, asm_v(), {}, {}, 6), 1)}), &program));
  const float point[2][4] = {{320.53125f, 240.53125f, 0, 2}, {8, 0, 0, 0}};
  for (float largest : {0.0f, 6.0f}) {
    VshDrawBlock d = draw_block(program.instruction_count);
    d.inputs[0][1] = d.inputs[1][1] = 0;
    d.blend_t[1] = 2;  // point sprites
    d.vp_scale[3] = 1;
    memcpy(&d.interp[3], &largest, 4);
    std::vector<VshOut> out = run(d, point, sizeof point, 4);
    ASSERT_EQ(out.size(), 4u);
    float size = largest > 0 ? largest : 8;
    const float corners[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (int c = 0; c < 4; c++) {
      SCOPED_TRACE("corner " + std::to_string(c) + ", largest " + std::to_string(largest));
      float sx = corners[c][0], sy = corners[c][1];
      const float tc[4] = {sx, sy, 0, 1};
      for (int t = 0; t < 4; t++) EXPECT_EQ(memcmp(out[c].tc[t], tc, 16), 0) << str(out[c].tc[t]);
      EXPECT_FLOAT_EQ(out[c].pos[0], (2 * sx - 1) * size / 640 * 2);
      EXPECT_FLOAT_EQ(out[c].pos[1], -(2 * sy - 1) * size / 480 * 2);
      EXPECT_EQ(out[c].pos[3], 2.0f);
    }
  }
}

// The specialised compute form with a program's run_spec appended (shaders/generated_sample_program.glsl):
// the first interp.x vertices into the slots from interp.y, the others untouched.
TEST_F(VertexProgramShader, TheSpecialisedComputeFormStoresItsVerticesFromTheFirstSlot) {
  GpuComputePipeline *pipe = spec_pipeline(spv_vertex_program_spec_comp, sizeof spv_vertex_program_spec_comp);
  ASSERT_NE(pipe, nullptr) << gpu_error();
  // The same program for the CPU: oPos = v0, oT0 = c1 + v1, oD0 = v1.
  VertexProgram program;
  ASSERT_TRUE(load(asm_program({mac(1, asm_v(), {}, {}, 0), input(constant(mac(3, asm_c(), {}, asm_v()), 1), 1),
                                input(mac(1, asm_v(), {}, {}, 3), 1)}),
                   &program));
  const uint32_t slots = 10, first = 3, count = 5;
  std::vector<uint8_t> before(slots * sizeof(VshOut), 0xEE);
  GpuBuffer *out = buffer_with(GPU_BUFFER_COMPUTE_STORAGE_WRITE, before.data(), (uint32_t)before.size());
  GpuBuffer *streams = buffer_with(GPU_BUFFER_COMPUTE_STORAGE_READ, kVertices, sizeof kVertices);
  ASSERT_TRUE(out && streams);
  VshDrawBlock d = draw_block(0);
  d.interp[0] = count, d.interp[1] = first;
  dispatch_spec(pipe, d, out, streams);
  std::vector<uint8_t> bytes = download_buffer(out, (uint32_t)before.size());
  gpu_release_compute_pipeline(dev, pipe);
  std::vector<VshOut> got(slots);
  memcpy(got.data(), bytes.data(), bytes.size());
  for (uint32_t slot = 0; slot < slots; slot++) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    if (slot < first || slot >= first + count) {
      EXPECT_EQ(memcmp(&got[slot], before.data(), sizeof(VshOut)), 0);
      continue;
    }
    float o[16][4], clip[4];
    cpu_run(program, slot - first, o);
    cpu_clip(o[0], false, clip);
    for (int k = 0; k < 4; k++) {
      EXPECT_TRUE(close(got[slot].pos[k], clip[k], 0)) << str(got[slot].pos) << " cpu " << str(clip);
      EXPECT_TRUE(close(got[slot].tc[0][k], o[VSH_O_T0][k], 0)) << str(got[slot].tc[0]) << " cpu " << str(o[9]);
    }
    EXPECT_EQ(got[slot].d0, packed(o[VSH_O_D0]));
    EXPECT_EQ(got[slot].fog, 1.0f);
    EXPECT_EQ(got[slot].psize, 1.0f);
  }
}

}  // namespace
