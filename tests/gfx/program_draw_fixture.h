// A vertex-program draw recorded by hand for frame execution: a tilted quad whose program applies
// the viewport transform of the rows c0..c3 to v0 and passes v1 on as oD0, the record's stream
// data, constants and program words for it, the same draw from CPU vertices made by the CPU
// interpreter, and the image comparison that leaves out edge pixels.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "frame_run_fixture.h"
#include "gfx/frame_record.h"
#include "gfx/frame_run.h"
#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "gfx/renderer.h"
#include "gfx/vsh_ready.h"
#include "guest/vsh/vsh.h"
#include "support/vsh_asm.h"
#include "support/vsh_gpu_words.h"

// Four corners of a tilted quad in clip space with their colour (D3DCOLOR, A8R8G8B8): one colour,
// since the comparison leaves out pixels whose neighbours differ.
struct Corner {
  float pos[4];
  uint32_t colour;
};
const Corner kCorners[4] = {
    {{-0.8f, -0.9f, 0.5f, 1}, 0xFF4080C0},
    {{0.9f, -0.6f, 0.25f, 1}, 0xFF4080C0},
    {{-0.5f, 0.85f, 0.75f, 1}, 0xFF4080C0},
    {{0.7f, 0.8f, 0.5f, 1}, 0xFF4080C0},
};
const uint32_t kQuad[6] = {0, 1, 2, 2, 1, 3};

class ProgramPath : public FrameRun {
 protected:
  void SetUp() override {
    spec_was = vsh_spec_enabled();
    FrameRun::SetUp();
    gfx_vertex_path_draws_reset_for_test();
    // The GPU interpreter draws the programs here; their own shaders are the specialiser's tests.
    vsh_spec_set_enabled(false);
    // oPos = the viewport transform of v0 (rows c0..c3), oD0 = v1.
    std::vector<AsmInsn> insns;
    asm_append_transform(insns, 0);
    AsmInsn d0;
    d0.mac = 1, d0.input = 1, d0.a = asm_v(), d0.out_mask = 0xF, d0.out_address = 3;
    insns.push_back(d0);
    ASSERT_TRUE(asm_gpu_words(asm_program(insns), &program, &words));
    // The viewport of the 8 x 8 back buffer as the Direct3D layer gives it to a program.
    float w = kSide, h = kSide;
    scale[0] = w / 2, scale[1] = -h / 2, scale[2] = 16777215;
    offset[0] = w / 2 + 0.53125f, offset[1] = h / 2 + 0.53125f, offset[2] = 0;
    const float rows[4][4] = {
        {scale[0], 0, 0, offset[0]}, {0, scale[1], 0, offset[1]}, {0, 0, scale[2], offset[2]}, {0, 0, 0, 1}};
    constants.assign(VSH_CONSTANT_UNITS * 4, 0.0f);
    memcpy(constants.data(), rows, sizeof rows);
    streams.assign(sizeof kCorners + GFX_STREAM_TAIL, 0);
    memcpy(streams.data(), kCorners, sizeof kCorners);
  }

  void TearDown() override {
    FrameRun::TearDown();
    vsh_spec_set_enabled(spec_was);  // a test may switch the specialiser for itself
  }

  DrawState state() {
    TestFrame scratch;
    return scratch.quad(-1, 1, 0, 0).state;  // the fixture's state: diffuse colour, no depth test
  }
  // The draw as the Direct3D layer records it for the GPU; with_cpu also gives it CPU vertices.
  FrameCommand &program_draw(TestFrame &f, bool with_cpu = false, uint32_t cpu_colour = 0) {
    FrameCommand c{};
    c.kind = FRAME_DRAW;
    c.state = state();
    c.ff_block = -1;
    c.partner_first_vertex = -1;
    c.program_draw = 1;
    c.prepass_slot = -1;
    c.vertex_count = c.program_vertex_count = 4;
    c.gpu_index_start = (uint32_t)f.indices.size();
    c.gpu_index_count = 6;
    f.indices.insert(f.indices.end(), kQuad, kQuad + 6);
    VshDrawBlock &d = c.draw;
    d.info[0] = 0, d.info[1] = (int32_t)program.instruction_count, d.info[2] = 0;
    d.inputs[0][0] = 0, d.inputs[0][1] = sizeof(Corner), d.inputs[0][2] = 0, d.inputs[0][3] = 0x42;
    d.inputs[1][0] = 0, d.inputs[1][1] = sizeof(Corner), d.inputs[1][2] = 16, d.inputs[1][3] = 0x40;
    memcpy(d.vp_scale, scale, 12);
    memcpy(d.vp_offset, offset, 12);
    d.vp_offset[3] = scale[2];
    d.interp[0] = -1;
    if (with_cpu) {
      c.cpu_vertices = 1;
      c.vertex_start = (uint32_t)f.vertices.size();
      c.cpu_index_start = (uint32_t)f.indices.size();
      c.cpu_index_count = 6;
      for (uint32_t i : kQuad) f.indices.push_back(c.vertex_start + i);
      for (const CpuVertex &v : cpu_vertices(cpu_colour)) f.vertices.push_back(v);
    }
    f.commands.push_back(c);
    return f.commands.back();
  }
  // The CPU's vertices of the draw: the CPU interpreter's outputs made clip positions and ARGB
  // colours as the Direct3D layer makes them; `colour` replaces the colours when not 0.
  std::vector<CpuVertex> cpu_vertices(uint32_t colour = 0) {
    std::vector<CpuVertex> out;
    for (const Corner &k : kCorners) {
      float inputs[16][4] = {}, outputs[16][4], cs[192][4];
      for (auto &in : inputs) in[3] = 1;
      memcpy(inputs[0], k.pos, 16);
      kvr_vsh_fetch(0x40, (const uint8_t *)&k.colour, inputs[1]);
      memcpy(cs, constants.data(), sizeof cs);
      vsh_run_vertex(&program, inputs, cs, outputs);
      CpuVertex v{};
      float clip[4];
      vsh_clip_from_screen(outputs[VSH_O_POS], scale, offset, clip);
      v.x = clip[0], v.y = clip[1], v.z = clip[2], v.w = clip[3];
      v.diffuse = colour ? colour : k.colour;  // the program passes v1 through unchanged
      out.push_back(v);
    }
    return out;
  }
  // The record's GPU-path arrays: stream bytes, one constant block, the program words.
  FrameRecord *record(TestFrame &f, std::vector<uint8_t> *stream_data = nullptr) {
    std::vector<uint8_t> &data = stream_data ? *stream_data : streams;
    FrameRecord *rec = f.record();
    rec->stream_data = data.data();
    rec->stream_bytes = (uint32_t)(data.size() - GFX_STREAM_TAIL);
    rec->stream_capacity = (uint32_t)data.size();
    rec->constants = (float(*)[4])constants.data();
    rec->constant_units = VSH_CONSTANT_UNITS;
    rec->program_words = (uint32_t *)words.data();
    rec->program_word_count = (uint32_t)words.size() * 8;
    rec->has_program_words = 1;
    return rec;
  }
  std::vector<Rgba> draw(TestFrame &f) { return draw_with(f, nullptr); }
  std::vector<Rgba> draw_with(TestFrame &f, std::vector<uint8_t> *stream_data) {
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
    gfx_run_frame(cmd, record(f, stream_data));
    submit_and_wait(cmd);
    return pixels(gfx_r.main_colour);
  }
  static uint64_t path_draws(int path) {
    uint64_t n[5];
    gfx_vertex_path_draws_for_test(n);
    return n[path];
  }

  // The image of the 32 x 32 main target against the reference image of the same draw: equal within
  // 1/255 wherever the reference's 3 x 3 neighbourhood is uniform, and the quad covering much of it.
  void expect_same_image(const std::vector<Rgba> &got, const std::vector<Rgba> &want, const char *reference);
  // Everything the renderer made released and made again on the test device, the counts reset.
  void restart() {
    for (TestFrame &t : frames) gfx_release_record_buffers(&t.rec);
    frames.clear();
    gfx_renderer_release_for_test();
    gfx_renderer_use_device_for_test(dev);
    gfx_stats_reset_for_test();
    gfx_vertex_path_draws_reset_for_test();
  }

  bool spec_was = false;
  VertexProgram program;
  std::vector<VshGpuInstruction> words;
  std::vector<float> constants;
  std::vector<uint8_t> streams;
  float scale[3], offset[3];
};

// The stream bytes of an upright rectangle over [x0, x1] of clip space, in the corner order of kQuad.
inline std::vector<uint8_t> rectangle(float x0, float x1, uint32_t colour) {
  const Corner corners[4] = {
      {{x0, -1, 0.5f, 1}, colour}, {{x1, -1, 0.5f, 1}, colour}, {{x0, 1, 0.5f, 1}, colour}, {{x1, 1, 0.5f, 1}, colour}};
  std::vector<uint8_t> bytes(sizeof corners + GFX_STREAM_TAIL, 0);
  memcpy(bytes.data(), corners, sizeof corners);
  return bytes;
}

// Pixels whose 3 x 3 neighbourhood in the reference is uniform (no channel differing by more than
// 1/255): on primitive edges the two paths' rounding may decide coverage differently.
inline std::vector<bool> uniform_pixels(const std::vector<Rgba> &px, uint32_t side) {
  std::vector<bool> out(px.size(), false);
  auto diff = [](uint8_t a, uint8_t b) { return a > b ? a - b : b - a; };
  for (uint32_t y = 1; y + 1 < side; y++)
    for (uint32_t x = 1; x + 1 < side; x++) {
      const Rgba &c = px[y * side + x];
      bool uniform = true;
      for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++) {
          const Rgba &n = px[(y + dy) * side + x + dx];
          uniform &= diff(n.r, c.r) <= 1 && diff(n.g, c.g) <= 1 && diff(n.b, c.b) <= 1 && diff(n.a, c.a) <= 1;
        }
      out[y * side + x] = uniform;
    }
  return out;
}

inline void ProgramPath::expect_same_image(const std::vector<Rgba> &got, const std::vector<Rgba> &want,
                                           const char *reference) {
  uint32_t side = gpu_texture_width(gfx_r.main_colour);
  ASSERT_EQ(side, 32u);
  ASSERT_EQ(got.size(), want.size());
  std::vector<bool> compared = uniform_pixels(want, side);
  uint32_t n = 0, coloured = 0;
  for (uint32_t i = 0; i < want.size(); i++) {
    if (!compared[i]) continue;
    n++;
    coloured += want[i] == (Rgba{0x40, 0x80, 0xC0, 255});
    auto near = [](uint8_t a, uint8_t b) { return (a > b ? a - b : b - a) <= 1; };
    EXPECT_TRUE(near(got[i].r, want[i].r) && near(got[i].g, want[i].g) && near(got[i].b, want[i].b))
        << "pixel " << i % side << ", " << i / side << ": " << got[i] << " " << reference << " " << want[i];
  }
  EXPECT_GT(n, 600u) << "most pixels are compared";
  EXPECT_GT(coloured, 300u) << "the quad covers much of the target";
}
