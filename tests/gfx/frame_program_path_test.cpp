// Vertex path 1 of frame execution: a vertex-program draw replayed by the GPU interpreter from the
// record's stream data, constants and program words, against the image of the same draw from CPU
// vertices made by the CPU interpreter; the gpu_vertex setting, the per-path counts, a program
// draw without GPU data, and an in-between frame run on its partner's streams and its own.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "frame_run_fixture.h"
#include "gfx/frame_record.h"
#include "gfx/frame_run.h"
#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "gfx/renderer.h"
#include "guest/vsh/vsh.h"
#include "support/vsh_asm.h"

#include "program_path_fixture.h"

namespace {

TEST_F(ProgramPath, AProgramDrawOnTheGpuMatchesTheSameDrawFromCpuVertices) {
  settings.render_scale = 8;  // 32 x 32 pixels
  for (uint8_t reversed : {0, 1}) {
    SCOPED_TRACE(reversed ? "depth reversed" : "depth as written");
    settings.depth_reversed = reversed;
    start();
    TestFrame &gpu = frame(), &cpu = frame();
    gpu.clear(0xFF000000);
    program_draw(gpu);
    cpu.clear(0xFF000000);
    FrameCommand &c = cpu.quad(-1, 1, 0, 0);
    cpu.vertices.resize(c.vertex_start);
    for (const CpuVertex &v : cpu_vertices()) cpu.vertices.push_back(v);
    std::vector<Rgba> want = draw(cpu), got = draw(gpu);
    EXPECT_EQ(path_draws(1), 1u);
    EXPECT_EQ(gfx_stats.program_interpreted_draws.load(), 1u);
    uint32_t side = gpu_texture_width(gfx_r.main_colour);
    ASSERT_EQ(side, 32u);
    std::vector<bool> compared = uniform_pixels(want, side);
    uint32_t n = 0, coloured = 0;
    for (uint32_t i = 0; i < want.size(); i++) {
      if (!compared[i]) continue;
      n++;
      coloured += want[i] == (Rgba{0x40, 0x80, 0xC0, 255});
      auto near = [](uint8_t a, uint8_t b) { return (a > b ? a - b : b - a) <= 1; };
      EXPECT_TRUE(near(got[i].r, want[i].r) && near(got[i].g, want[i].g) && near(got[i].b, want[i].b))
          << "pixel " << i % side << ", " << i / side << ": " << got[i] << " cpu " << want[i];
    }
    EXPECT_GT(n, 600u) << "most pixels are compared";
    EXPECT_GT(coloured, 300u) << "the quad covers much of the target";
    for (TestFrame &t : frames) gfx_release_record_buffers(&t.rec);
    frames.clear();
    gfx_renderer_release_for_test();
    gfx_renderer_use_device_for_test(dev);
    gfx_stats_reset_for_test();
    gfx_vertex_path_draws_reset_for_test();
  }
}

TEST_F(ProgramPath, WithGpuVertexOffADrawThatHasCpuVerticesTakesThem) {
  start();
  for (uint8_t on : {1, 0}) {
    settings.gpu_vertex = on;
    TestFrame &f = frame();
    f.clear(0xFF000000);
    program_draw(f, true, 0xFF00FF00);  // the CPU vertices are all green
    std::vector<Rgba> px = draw(f);
    Rgba centre = at(px, kSide / 2, kSide / 2);
    if (on) EXPECT_NE(centre, kGreen) << "drawn by the program";
    else EXPECT_EQ(centre, kGreen) << "drawn from CPU vertices";
    EXPECT_EQ(path_draws(1), 1u);
    EXPECT_EQ(path_draws(0), on ? 0u : 1u);
  }
}

TEST_F(ProgramPath, AProgramDrawWithoutItsGpuDataFallsToCpuVerticesOrIsLeftOut) {
  start();
  for (bool with_cpu : {true, false}) {
    TestFrame &f = frame();
    f.clear(0xFF000000);
    program_draw(f, with_cpu, 0xFF00FF00);
    FrameRecord *rec = record(f);
    rec->stream_bytes = 0;  // no stream data
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
    gfx_run_frame(cmd, rec);
    submit_and_wait(cmd);
    EXPECT_EQ(at(pixels(gfx_r.main_colour), kSide / 2, kSide / 2), with_cpu ? kGreen : (Rgba{0, 0, 0, 255}));
  }
  EXPECT_EQ(path_draws(1), 0u);
  EXPECT_EQ(path_draws(0), 1u);
}

// The stream bytes of an upright rectangle over [x0, x1] of clip space, in the corner order of kQuad.
std::vector<uint8_t> rectangle(float x0, float x1, uint32_t colour) {
  const Corner corners[4] = {
      {{x0, -1, 0.5f, 1}, colour}, {{x1, -1, 0.5f, 1}, colour}, {{x0, 1, 0.5f, 1}, colour}, {{x1, 1, 0.5f, 1}, colour}};
  std::vector<uint8_t> bytes(sizeof corners + GFX_STREAM_TAIL, 0);
  memcpy(bytes.data(), corners, sizeof corners);
  return bytes;
}

TEST_F(ProgramPath, AnInBetweenFrameRunsTheProgramOnBothFramesAndBlendsThem) {
  settings.render_scale = 2;
  start();
  TestFrame &partner = frame(), &f = frame();
  std::vector<uint8_t> left = rectangle(-1, 0, 0xFFFF0000), right = rectangle(0, 1, 0xFFFF0000);
  program_draw(partner);
  GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
  ASSERT_TRUE(gfx_upload_record(cmd, record(partner, &left)));
  submit_and_wait(cmd);
  f.clear(0xFF000000);
  VshDrawBlock &d = program_draw(f).draw;
  // What pairing writes: the streams match (v0 and v1 from the partner's bytes at its bases, 0),
  // and the partner draw's viewport.
  d.interp[1] = 1;
  memcpy(d.prev_vp_scale, d.vp_scale, 16);
  memcpy(d.prev_vp_offset, d.vp_offset, 16);
  gfx_partner = &partner.rec;
  for (const BlendCase &k : kHalfwayCases) {  // the partner's constant block 0, or none
    f.commands[1].draw.interp[0] = k.partner;
    gfx_blend_t = k.t;
    expect_red_columns(draw_with(f, &right), k);
  }
  gfx_partner = nullptr;
  gfx_blend_t = 1;
  EXPECT_EQ(path_draws(1), 4u);
}

}  // namespace
