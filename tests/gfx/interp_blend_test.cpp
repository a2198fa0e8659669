// Blended in-between frames: two frames paired by interpolation's pairing, the newer drawn by frame
// execution on lavapipe at blend factors 0, 0.5 and 1 and read back, on the CPU-vertex path, the
// GPU vertex-program path (the program run once on mixed inputs and once per frame) and the GPU
// fixed-function path; a vertex behind the eye in the frame before; the tint of the draws pairing
// left unblended.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "frame_run_fixture.h"
#include "gfx/interp.h"
#include "guest/vsh/vsh.h"
#include "pair_frame.h"
#include "support/env_switch.h"
#include "support/vsh_asm.h"
#include "support/vsh_gpu_words.h"

namespace {

// A triangle whose vertical left edge is at clip x x0, 4 pixels wide at its base.
void triangle(TestFrame &f, float x0) {
  f.clear(0xFF000000);
  FrameCommand &c = f.quad(x0, x0 + 0.5f, 0.5f, 0xFFFF0000);
  c.source = pair_source(1);
  c.cpu_index_count = 3;
  c.vertex_count = 3;
  f.indices.resize(f.indices.size() - 3);
  for (CpuVertex &v : f.vertices) v.tc[0][0] = v.tc[0][1] = 0;  // the same texture place in both frames
}

struct EdgeCase {
  float t;
  int edge;
};
// The triangle at pixel 1 in the frame before and at 11 in the newer: 10 pixels on, 5 at half time.
const std::vector<EdgeCase> kMoved = {{0.0f, 1}, {0.5f, 6}, {1.0f, 11}};
// Its vertices behind the eye in the frame before: at its new place whatever t.
const std::vector<EdgeCase> kNewPlace = {{0.0f, 11}, {0.5f, 11}};

class InterpBlend : public FrameRun {
 protected:
  // The leftmost column of the colour in every row the triangle covers; -1 when no row has it.
  int left_edge(const std::vector<Rgba> &px, int *rows, Rgba colour = kRed) {
    int side = gfx_scaled(kSide), edge = -1;
    *rows = 0;
    for (int y = 0; y < side; y++) {
      for (int x = 0; x < side; x++) {
        if (!(px[y * side + x] == colour)) continue;
        if (edge >= 0 && edge != x) return -2;  // rows disagree: not the translated triangle
        edge = x;
        ++*rows;
        break;
      }
    }
    return edge;
  }
  // The triangle's left edge in the newer frame drawn at each t: every row it covers (8 at least)
  // starts there.
  template <class Draw>
  void expect_edges(Draw draw_now, const std::vector<EdgeCase> &cases, Rgba colour = kRed) {
    for (const EdgeCase &k : cases) {
      gfx_blend_t = k.t;
      int rows;
      EXPECT_EQ(left_edge(draw_now(), &rows, colour), k.edge) << "t " << k.t;
      EXPECT_GE(rows, 8) << "t " << k.t;
    }
  }
  void pair_and_upload(TestFrame &before, TestFrame &now, bool upload = true) {
    pair_and_upload(before.record(), now.record(), before, upload);
  }
  // Pairs the two records and makes the one before the partner, uploaded first as when it was shown.
  void pair_and_upload(FrameRecord *was, FrameRecord *is, TestFrame &before, bool upload = true) {
    interp_reset_for_test();
    interp_pair_frame(was, is);
    if (upload) {
      GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
      ASSERT_TRUE(gfx_upload_record(cmd, before.record()));
      submit_and_wait(cmd);
    }
    gfx_partner = &before.rec;
  }
  PairFrame &pair_frame() { return pair_frames.emplace_back(); }
  virtual FrameRecord *record(PairFrame &f) {
    FrameRecord *rec = f.record();
    rec->stream_capacity = rec->stream_bytes;
    return rec;
  }
  std::vector<Rgba> draw(PairFrame &f) {
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
    gfx_run_frame(cmd, &f.rec);
    submit_and_wait(cmd);
    return pixels(gfx_r.main_colour);
  }
  void TearDown() override {
    for (PairFrame &f : pair_frames) gfx_release_record_buffers(&f.rec);
    gfx_partner = nullptr;
    gfx_blend_t = 1;
    gfx_switches.interp_tint = false;
    FrameRun::TearDown();
  }

  std::deque<PairFrame> pair_frames;
};

TEST_F(InterpBlend, ATriangleMovedTenPixelsIsFivePixelsOnAtHalfTime) {
  settings.render_scale = 4;  // 16 by 16 pixels: 0.125 of clip space a pixel
  start();
  ASSERT_EQ(gfx_scaled(kSide), 16);
  TestFrame &before = frame(), &now = frame();
  triangle(before, -0.875f);  // left edge at pixel 1
  triangle(now, 0.375f);      // pixel 11
  pair_and_upload(before, now);
  ASSERT_EQ(now.commands[1].unblended, 0);
  ASSERT_EQ(now.commands[1].partner_first_vertex, 0);
  expect_edges([&] { return run(now); }, kMoved);
}

// The main loop can take a paired frame and the next one before showing the first: that one then
// serves as a partner without having been drawn, and the in-between frame uploads it.
TEST_F(InterpBlend, APartnerNeverShownIsUploadedByTheInBetweenFrame) {
  settings.render_scale = 4;
  start();
  TestFrame &before = frame(), &now = frame();
  triangle(before, -0.875f);
  triangle(now, 0.375f);
  pair_and_upload(before, now, false);
  ASSERT_FALSE(before.rec.gpu_filled);
  expect_edges([&] { return run(now); }, kMoved);
}

TEST_F(InterpBlend, AVertexWhosePartnerLayBehindTheEyeTakesItsNewPosition) {
  settings.render_scale = 4;
  start();
  TestFrame &before = frame(), &now = frame();
  triangle(before, -0.875f);
  for (CpuVertex &v : before.vertices) v.w = -1;  // behind the eye in the frame before
  triangle(now, 0.375f);
  pair_and_upload(before, now);
  ASSERT_EQ(now.commands[1].unblended, 0) << "its x, y, z moved as one";
  expect_edges([&] { return run(now); }, kNewPlace);
}

// Program draws on vertex path 1: oPos = v0 through the rows c0..c3 (the viewport transform the
// Direct3D layer gives a program), oD0 = c4.
class InterpProgramBlend : public InterpBlend {
 protected:
  void SetUp() override {
    InterpBlend::SetUp();
    std::vector<AsmInsn> insns;
    asm_append_transform(insns, 0);
    AsmInsn d0;
    d0.mac = 1, d0.const_index = 4, d0.a = asm_c(), d0.out_mask = 0xF, d0.out_address = 3;
    insns.push_back(d0);
    ASSERT_TRUE(asm_gpu_words(asm_program(insns), &program, &words));
  }
  // The triangle of triangle() as a program draw: its corners in the stream as clip x, y, z and w
  // (behind the eye when negative), red from c4.
  FrameCommand &program_triangle(PairFrame &f, float x0, float w, const void *source = pair_source(1)) {
    const float side = kSide;  // the back buffer
    const float scale[3] = {side / 2, -side / 2, 16777215}, offset[3] = {side / 2 + 0.53125f, side / 2 + 0.53125f, 0};
    std::vector<std::array<float, 4>> regs(5);
    regs[0] = {scale[0], 0, 0, offset[0]}, regs[1] = {0, scale[1], 0, offset[1]};
    regs[2] = {0, 0, scale[2], offset[2]}, regs[3] = {0, 0, 0, 1}, regs[4] = {1, 0, 0, 1};
    const Positions corners = {{x0, -1, 0.5f}, {x0 + 0.5f, -1, 0.5f}, {x0, 1, 0.5f}};
    FrameCommand &c = f.program(source, 0, corners, regs, {0, 1, 2, 3, 4});
    TestFrame scratch;
    c.state = scratch.quad(-1, 1, 0, 0).state;
    c.prepass_slot = -1;
    c.program_vertex_count = 3;
    c.gpu_index_start = (uint32_t)f.indices.size();
    for (uint32_t i = 0; i < 3; i++) f.indices.push_back(i);
    VshDrawBlock &d = c.draw;
    d.info[1] = (int32_t)program.instruction_count;
    uint32_t at = (uint32_t)d.inputs[0][0];
    for (uint32_t v = 0; v < 3; v++) memcpy(&f.stream[at + 16 * v + 12], &w, 4);
    d.inputs[0][3] = 0x42;
    memcpy(d.vp_scale, scale, 12);
    memcpy(d.vp_offset, offset, 12);
    d.vp_offset[3] = scale[2];
    d.interp[0] = -1;
    return c;
  }
  FrameRecord *record(PairFrame &f) override {
    FrameRecord *rec = InterpBlend::record(f);
    rec->program_words = (uint32_t *)words.data();
    rec->program_word_count = (uint32_t)words.size() * 8;
    rec->has_program_words = 1;
    return rec;
  }

  VertexProgram program;
  std::vector<VshGpuInstruction> words;
};

TEST_F(InterpProgramBlend, AProgramTriangleMovedTenPixelsIsFivePixelsOnAtHalfTimeRunOnceOrTwice) {
  settings.render_scale = 4;
  start();
  gfx_vertex_path_draws_reset_for_test();
  PairFrame &before = pair_frame(), &now = pair_frame();
  program_triangle(before, -0.875f, 1);
  now.clear(0xFF000000);
  program_triangle(now, 0.375f, 1);
  pair_and_upload(record(before), record(now), before);
  const FrameCommand &c = now.commands[1];
  ASSERT_EQ(c.unblended, 0);
  ASSERT_EQ(c.draw.interp[0], 0) << "the partner's constant block";
  ASSERT_NE(c.draw.interp[1], 0) << "the streams match";
  for (const char *once : {"1", "0"}) {
    EnvSwitch run_once("KVR_INTERP_ONCE", once);
    interp_reset_for_test();
    SCOPED_TRACE(std::string("run once ") + once);
    expect_edges([&] { return draw(now); }, kMoved);
    EXPECT_EQ(now.commands[1].draw.prev_prog[2], once[0] == '1' ? 1 : 0);
  }
  uint64_t n[5];
  gfx_vertex_path_draws_for_test(n);
  EXPECT_EQ(n[1], 6u);
  EXPECT_EQ(n[0], 0u);
}

// Run once per frame, the partner's clip positions are known: a vertex behind the eye in the frame
// before takes its own. (Run once on mixed inputs there is no partner position to compare.)
TEST_F(InterpProgramBlend, AProgramVertexWhosePartnerLayBehindTheEyeTakesItsNewPosition) {
  settings.render_scale = 4;
  start();
  EnvSwitch run_twice("KVR_INTERP_ONCE", "0");
  PairFrame &before = pair_frame(), &now = pair_frame();
  program_triangle(before, -0.875f, -1);
  now.clear(0xFF000000);
  program_triangle(now, 0.375f, 1);
  pair_and_upload(record(before), record(now), before);
  ASSERT_EQ(now.commands[1].unblended, 0) << "its x, y, z moved as one";
  expect_edges([&] { return draw(now); }, kNewPlace);
}

// With the tint switch on, an in-between frame draws the 3D draw pairing left unblended magenta
// and the blended one in its own colour; the frame shown alone has no tint.
TEST_F(InterpProgramBlend, TheTintShowsTheUnblendedProgramDrawInBlendedFramesOnly) {
  settings.render_scale = 4;
  start();
  gfx_switches.interp_tint = true;
  PairFrame &before = pair_frame(), &now = pair_frame();
  program_triangle(before, -0.875f, 1);
  now.clear(0xFF000000);
  program_triangle(now, -0.875f, 1);
  program_triangle(now, 0.375f, 1, pair_source(2));  // new in this frame: nothing to pair with
  pair_and_upload(record(before), record(now), before);
  ASSERT_EQ(now.commands[1].unblended, 0);
  ASSERT_NE(now.commands[2].unblended, 0);
  const Rgba magenta = {255, 0, 255, 255};
  int side = gfx_scaled(kSide);
  gfx_blend_t = 0.5f;
  std::vector<Rgba> px = draw(now);
  EXPECT_EQ(px[12 * side + 2], kRed) << "the blended draw";
  EXPECT_EQ(px[12 * side + 12], magenta) << "the unblended draw";
  gfx_partner = nullptr;
  px = draw(now);
  EXPECT_EQ(px[12 * side + 12], kRed) << "shown alone";
}

// Fixed-function draws on vertex path 2: the triangle of triangle() as model positions, white (the
// vertices have no colour), through a projection whose w is the model z (in front of the eye at
// z 1, behind it at -1).
FrameCommand &ff_triangle(PairFrame &f, float x0, float z) {
  FrameCommand &c = f.ff(pair_source(1), 0, {{x0, -1, z}, {x0 + 0.5f, -1, z}, {x0, 1, z}});
  FfDrawBlock &b = f.blocks.back();
  b.wvp[2][2] = 0.5f, b.wvp[2][3] = 1, b.wvp[3][3] = 0;
  b.rz[2] = -0.5f;  // reversed depth: 0.5 w as well
  b.rt[0] = b.rt[1] = kSide;
  b.interp[0] = -1;
  TestFrame scratch;
  c.state = scratch.quad(-1, 1, 0, 0).state;
  c.gpu_index_start = (uint32_t)f.indices.size();
  for (uint32_t i = 0; i < 3; i++) f.indices.push_back(i);
  return c;
}

const Rgba kWhite = {255, 255, 255, 255};

TEST_F(InterpBlend, AFixedFunctionTriangleMovedTenPixelsIsFivePixelsOnAtHalfTime) {
  settings.render_scale = 4;
  start();
  ASSERT_NE(gfx_r.ff_vs, nullptr);
  gfx_vertex_path_draws_reset_for_test();
  PairFrame &before = pair_frame(), &now = pair_frame();
  ff_triangle(before, -0.875f, 1);
  now.clear(0xFF000000);
  ff_triangle(now, 0.375f, 1);
  pair_and_upload(record(before), record(now), before);
  ASSERT_EQ(now.commands[1].unblended, 0);
  ASSERT_EQ(now.blocks[0].interp[0], before.blocks[0].layout0[0]) << "the partner's vertices";
  expect_edges([&] { return draw(now); }, kMoved, kWhite);
  uint64_t n[5];
  gfx_vertex_path_draws_for_test(n);
  EXPECT_EQ(n[2], 3u);
}

TEST_F(InterpBlend, AFixedFunctionVertexWhosePartnerLayBehindTheEyeTakesItsNewPosition) {
  settings.render_scale = 4;
  start();
  PairFrame &before = pair_frame(), &now = pair_frame();
  ff_triangle(before, -0.875f, -1);
  now.clear(0xFF000000);
  ff_triangle(now, 0.375f, 1);
  pair_and_upload(record(before), record(now), before);
  ASSERT_EQ(now.commands[1].unblended, 0) << "its x, y, z moved as one";
  expect_edges([&] { return draw(now); }, kNewPlace, kWhite);
}

}  // namespace
