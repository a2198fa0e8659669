// The vertex-program shader tests' fixture: the standard vertices and constants, the CPU
// interpreter's results for them, and the table of programs over every MAC and ILU operation,
// swizzles, negation, masks, a0-relative constants and the output kinds.
#pragma once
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
#include "vertex_program_test_comp.h"

namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Eight vertices of four FLOAT4 inputs v0..v3 (64 bytes a vertex): ordinary values and the ones
// that tell arithmetic apart (signed zeros, infinities, NaN).
const float kVertices[8][4][4] = {
    {{1.5f, -2.25f, 3, 0.5f}, {2, 0.5f, -4, 8}, {5, 0, 0, 0}, {0.25f, 0.5f, 0.75f, 1}},
    {{0, -0.0f, kInf, kNaN}, {kInf, 0, kNaN, 5}, {-300, 0, 0, 0}, {kNaN, -1, 2, 0}},
    {{-0.0f, 0, -kInf, 1e30f}, {0, -0.0f, 3, 0}, {1.7f, 0, 0, 0}, {1.2f, -0.5f, 0.0f, 0.5f}},
    {{1e-3f, 7, -7, 2}, {-1e-3f, 7, 7, -2}, {kNaN, 0, 0, 0}, {0.1f, 0.2f, 0.3f, 0.4f}},
    {{8, 0.1f, 1, -1}, {8, 0.2f, 1, kNaN}, {186.5f, 0, 0, 0}, {2.0f, 0.998f, 0.5f, 0.501f}},
    {{1, 1, 1, 1}, {1, -1, 1, -1}, {0, 0, 0, 0}, {0.0f, 0.0f, 0.0f, 0.0f}},
    {{-3.7f, 2.2f, 0.33f, 5}, {0.7f, -1.9f, 12.5f, 0.125f}, {2.9f, 0, 0, 0}, {0.6f, 0.9f, 0.2f, 1000}},
    {{100, -100, 1e-20f, 3}, {1e20f, 1e20f, -1e-20f, 0.5f}, {-1, 0, 0, 0}, {0.5f, 0.0f, 0.5f, -1000}},
};
constexpr uint32_t kStride = 64, kCount = 8;

// Viewport scale and offset as the Direct3D layer makes them for 640 x 480 (c58, c59); w of the
// offset is the depth scale.
const float kScale[4] = {320, -240, 16777215, 0}, kOffset[4] = {320.53125f, 240.53125f, 0, 16777215};

// Bits of a float in an order where neighbours differ by one.
int64_t ordered(float f) {
  int32_t b = (int32_t)vsh_bits(f);
  return b < 0 ? (int64_t)INT32_MIN - b : b;
}

// Same bits, both NaN, or (ulps > 0) within that many representable floats.
bool close(float gpu, float cpu, int ulps) {
  if (vsh_bits(gpu) == vsh_bits(cpu) || (gpu != gpu && cpu != cpu)) return true;
  if (ulps == 0 || gpu != gpu || cpu != cpu) return false;
  int64_t d = ordered(gpu) - ordered(cpu);
  return (d < 0 ? -d : d) <= ulps;
}

uint32_t channel_byte(float v) {  // the CPU's colour packing
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  return (uint32_t)(v * 255.0f + 0.5f);
}
uint32_t packed(const float c[4]) {
  return channel_byte(c[0]) | channel_byte(c[1]) << 8 | channel_byte(c[2]) << 16 | channel_byte(c[3]) << 24;
}

// The CPU's clip position: x and y as the Direct3D layer converts them, z by the depth scale
// (reversed: (scale + offset - z) / scale) times w.
void cpu_clip(const float p[4], bool reversed, float clip[4]) {
  const float scale[3] = {kScale[0], kScale[1], kOffset[3]}, offset[3] = {kOffset[0], kOffset[1], kOffset[2]};
  vsh_clip_from_screen(p, scale, offset, clip);
  if (reversed) clip[2] = ((kOffset[3] + kOffset[2]) - p[2]) / kOffset[3] * p[3];
}

std::string str(const float v[4]) {
  char b[160];
  snprintf(b, sizeof b, "(%.9g %.9g %.9g %.9g | %08x %08x %08x %08x)", v[0], v[1], v[2], v[3], vsh_bits(v[0]),
           vsh_bits(v[1]), vsh_bits(v[2]), vsh_bits(v[3]));
  return b;
}

class VertexProgramShader : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    ASSERT_TRUE(gpu.init(dev, SPV(spv_vertex_program_test_comp))) << gpu_error();
    for (int c = 0; c < 192; c++)
      for (int i = 0; i < 4; i++) {
        kc[c][i] = (float)(c * 4 + i) * 0.25f - 7.0f;
        kp[c][i] = kc[c][i] + 100.0f;
      }
    const float special[4][4] = {{0.5f, -2, 4, 0.125f}, {kInf, -0.0f, kNaN, 3}, {1, 1, 1, 1}, {-1.5f, 2.5f, 0, -8}};
    memcpy(kc[1], special, sizeof special);  // c1..c4
  }
  void TearDown() override {
    gpu.release();
    GpuTest::TearDown();
  }

  // The draw block of an unblended draw of the program over the standard vertices.
  VshDrawBlock draw_block(uint32_t instructions) {
    VshDrawBlock d{};
    d.info[1] = (int32_t)instructions;
    for (uint32_t r = 0; r < 4; r++) {
      d.inputs[r][1] = kStride;
      d.inputs[r][2] = 16 * r;
      d.inputs[r][3] = 0x42;  // FLOAT4
    }
    memcpy(d.vp_scale, kScale, 16);
    memcpy(d.vp_offset, kOffset, 16);
    d.interp[0] = -1;
    d.blend_t[0] = 1;
    d.blend_t[2] = 640, d.blend_t[3] = 480;
    return d;
  }
  bool load(const std::vector<uint32_t> &code, VertexProgram *program) { return asm_gpu_words(code, program, &words); }
  std::vector<VshOut> run(const VshDrawBlock &d, const void *streams, uint32_t bytes, uint32_t vertices) {
    if (!gpu.load(words.data(), (uint32_t)words.size(), streams, bytes, vertices) || !gpu.dispatch(d, kc, kp))
      return {};
    return gpu.read(vertices);
  }
  // The CPU interpreter's outputs for vertex i of the standard vertices.
  void cpu_run(const VertexProgram &program, uint32_t i, float outputs[16][4]) {
    float inputs[16][4];
    for (auto &in : inputs) in[0] = in[1] = in[2] = 0, in[3] = 1;
    memcpy(inputs, kVertices[i], sizeof kVertices[i]);
    float constants[192][4];
    memcpy(constants, kc, sizeof constants);
    vsh_run_vertex(&program, inputs, constants, outputs);
  }

  // A GPU vertex's outputs against the CPU interpreter's for standard vertex i: the position and
  // fog and point size bit for bit, the texture coordinates within `ulps`, the colours as packed.
  void expect_cpu_outputs(const VshOut &g, const VertexProgram &program, uint32_t i, bool reversed, int ulps) {
    float o[16][4], clip[4];
    cpu_run(program, i, o);
    cpu_clip(o[0], reversed, clip);
    for (int k = 0; k < 4; k++) {
      EXPECT_TRUE(close(g.pos[k], clip[k], 0)) << "pos " << str(g.pos) << " cpu " << str(clip);
      for (int t = 0; t < 4; t++)
        EXPECT_TRUE(close(g.tc[t][k], o[VSH_O_T0 + t][k], ulps))
            << "oT" << t << " " << str(g.tc[t]) << " cpu " << str(o[VSH_O_T0 + t]);
    }
    EXPECT_TRUE(close(g.fog, o[VSH_O_FOG][0], 0)) << g.fog << " cpu " << o[VSH_O_FOG][0];
    EXPECT_TRUE(close(g.psize, o[VSH_O_PTS][0], 0)) << g.psize << " cpu " << o[VSH_O_PTS][0];
    EXPECT_EQ(g.d0, packed(o[VSH_O_D0])) << str(o[VSH_O_D0]);
    EXPECT_EQ(g.d1, packed(o[VSH_O_D1])) << str(o[VSH_O_D1]);
  }

  // A specialised compute form: 1 read-only buffer (streams), 1 read-write (outputs), 2 uniforms.
  GpuComputePipeline *spec_pipeline(const void *code, size_t size) {
    GpuComputePipelineDesc cd;
    cd.code = code;
    cd.size = size;
    cd.readonly_buffers = 1, cd.readwrite_buffers = 1, cd.uniform_buffers = 2, cd.threads_x = 64;
    return gpu_create_compute_pipeline(dev, cd);
  }
  // One work group of the specialised compute form with this draw block and kc; waits.
  void dispatch_spec(GpuComputePipeline *pipe, const VshDrawBlock &d, GpuBuffer *out, GpuBuffer *streams) {
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
    gpu_push_compute_uniform(cmd, 0, &d, sizeof d);
    gpu_push_compute_uniform(cmd, 1, kc, sizeof kc);
    ASSERT_TRUE(gpu_begin_compute_pass(cmd, &out, 1));
    gpu_bind_compute_pipeline(cmd, pipe);
    gpu_bind_compute_storage_buffers(cmd, 0, &streams, 1);
    gpu_dispatch(cmd, 1, 1, 1);
    gpu_end_compute_pass(cmd);
    submit_and_wait(cmd);
  }

  VshCompute gpu;
  std::vector<VshGpuInstruction> words;
  float kc[192][4], kp[192][4];
};

// ---- the instruction table ----

AsmInsn mac(uint32_t op, AsmSrc a, AsmSrc b = asm_zero(), AsmSrc c = asm_zero(), uint32_t out = 9,
            const char *mask = "xyzw") {
  AsmInsn in;
  in.mac = op, in.a = a, in.b = b, in.c = c;
  in.out_mask = asm_mask(mask), in.out_address = out;
  return in;
}
AsmInsn ilu(uint32_t op, AsmSrc c, uint32_t out = 9, const char *mask = "xyzw") {
  AsmInsn in;
  in.ilu = op, in.c = c, in.out_mask = asm_mask(mask), in.out_address = out, in.out_ilu = 1;
  return in;
}
AsmInsn input(AsmInsn in, uint32_t v) {
  in.input = v;
  return in;
}
AsmInsn constant(AsmInsn in, uint32_t c, bool relative = false) {
  in.const_index = c, in.relative = relative;
  return in;
}
// A MAC result kept in r`reg` under `mask` only (no output write).
AsmInsn to_temp(AsmInsn in, uint32_t reg, const char *mask) {
  in.mac_reg = reg, in.mac_mask = asm_mask(mask), in.out_mask = 0;
  return in;
}

struct InsnCase {
  const char *name;
  std::vector<AsmInsn> program;
  int ulps;  // 0: bit for bit
};

// v0 and v1 are operands by input register (each instruction reads one input register: v`input`).
std::vector<InsnCase> instruction_cases() {
  AsmSrc v = asm_v(), c = asm_c();
  // r0 = v1, so that two inputs can meet in one instruction.
  AsmInsn r0_v1 = to_temp(input(mac(1, v), 1), 0, "xyzw");
  AsmSrc r0 = asm_r(0);
  return {
      {"MOV", {mac(1, v)}, 0},
      {"MOV swizzled and negated", {mac(1, asm_v("wzyx", true))}, 0},
      {"MOV broadcast", {mac(1, asm_v("yyyy"))}, 0},
      {"MUL", {r0_v1, mac(2, v, r0)}, 0},
      {"MUL by a constant with B swizzled", {constant(mac(2, v, asm_c("yzxw", true)), 2)}, 0},
      {"ADD", {r0_v1, mac(3, v, asm_zero(), r0)}, 0},
      {"MAD", {r0_v1, constant(mac(4, v, c, r0), 1)}, 0},
      {"DP3", {r0_v1, mac(5, v, r0)}, 0},
      {"DPH", {r0_v1, mac(6, v, r0)}, 0},
      {"DP4", {r0_v1, mac(7, v, r0)}, 0},
      {"DP4 with a constant", {constant(mac(7, v, c), 4)}, 0},
      {"DST", {r0_v1, mac(8, v, r0)}, 0},
      {"MIN", {r0_v1, mac(9, v, r0)}, 0},
      {"MAX", {r0_v1, mac(10, v, r0)}, 0},
      {"SLT", {r0_v1, mac(11, v, r0)}, 0},
      {"SGE", {r0_v1, mac(12, v, r0)}, 0},
      {"ARL then a relative constant", {input(mac(13, v), 2), constant(mac(1, c), 2, true)}, 0},
      {"ARL then a relative constant near the top", {input(mac(13, v), 2), constant(mac(1, c), 190, true)}, 0},
      {"an absolute constant beyond c191 reads zeros", {constant(mac(1, c), 200)}, 0},
      {"MAC write mask", {to_temp(mac(1, v), 0, "xz"), mac(1, r0)}, 0},
      {"output write mask", {mac(1, v, asm_zero(), asm_zero(), 9, "yw")}, 0},
      {"later writes win", {mac(1, v), input(mac(1, v, asm_zero(), asm_zero(), 9, "xw"), 1)}, 0},
      {"ILU MOV", {ilu(1, asm_v("zwxy"))}, 0},
      // The GPU's own arithmetic: Vulkan allows 2.5 ulps for a division, 2 for a square root's
      // reciprocal, 3 for exp2 and log2 near 1 (lavapipe: RCP, RCC and RSQ exact, EXP 2, LOG 1).
      {"RCP", {ilu(2, v), ilu(2, asm_v("wwww"), 10)}, 3},
      {"RCC", {ilu(3, v), ilu(3, asm_v("yyyy"), 10)}, 3},
      {"RSQ", {ilu(4, v), ilu(4, asm_v("zzzz"), 10)}, 4},
      {"EXP", {ilu(5, v), ilu(5, asm_v("wwww"), 10)}, 3},
      {"LOG", {ilu(6, v), ilu(6, asm_v("zzzz"), 10)}, 3},
      // pow(y, 128) = exp2(128 log2 y) multiplies log2's error by the exponent.
      {"LIT", {input(ilu(7, v), 3), ilu(7, asm_v("wzyx"), 10)}, 128},
      {"MAC and ILU together: the ILU writes r1",
       {[] {
          AsmInsn in = input(mac(2, asm_v(), asm_v("yxwz")), 1);
          in.ilu = 1, in.c = asm_v(), in.mac_mask = asm_mask("xyzw"), in.mac_reg = 0, in.ilu_mask = asm_mask("xy");
          in.out_ilu = 1;
          return in;
        }(),
        mac(1, asm_r(1), asm_zero(), asm_zero(), 10), mac(1, r0, asm_zero(), asm_zero(), 11)},
       0},
      {"an ILU reads the old value of a row its MAC writes",
       {r0_v1,
        [] {
          AsmInsn in = mac(1, asm_v());
          in.ilu = 1, in.c = asm_r(0), in.mac_reg = 0, in.mac_mask = 0xF, in.ilu_mask = 0xF, in.out_ilu = 1;
          return in;
        }(),
        mac(1, asm_r(0), asm_zero(), asm_zero(), 10)},
       0},
      {"r13 and above read zeros", {mac(1, asm_r(13))}, 0},
      {"fog, point size and oT3", {mac(1, v, asm_zero(), asm_zero(), 5), input(mac(1, v, {}, {}, 6), 1),
                                   input(mac(1, v, {}, {}, 12), 3)}, 0},
      {"colours", {input(mac(1, v, {}, {}, 3), 3), input(mac(1, v, {}, {}, 4), 1)}, 0},
      {"r12 is oPos", {to_temp(mac(1, asm_v()), 12, "xyw"), mac(1, asm_r(12), {}, {}, 0, "z")}, 0},
  };
}


// A case's program words; most cases transform v0 to oPos first, so that the position is checked too.
inline std::vector<uint32_t> case_code(const InsnCase &c) {
  std::vector<AsmInsn> insns;
  if (strncmp(c.name, "r12", 3)) asm_append_transform(insns, 5);
  insns.insert(insns.end(), c.program.begin(), c.program.end());
  return asm_program(insns);
}

}  // namespace
