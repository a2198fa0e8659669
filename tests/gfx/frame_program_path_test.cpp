// Vertex path 1 of frame execution: a vertex-program draw replayed by the GPU interpreter from the
// record's stream data, constants and program words, against the image of the same draw from CPU
// vertices made by the CPU interpreter; the gpu_vertex setting, the per-path counts, a program
// draw without GPU data, and an in-between frame run on its partner's streams and its own.
#include "gfx/capture.h"
#include "program_draw_fixture.h"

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
    expect_same_image(got, want, "cpu");
    restart();
  }
}

TEST_F(ProgramPath, WithGpuVertexOffADrawThatHasCpuVerticesTakesThem) {
  // With specialised vertex programs on, a program draw with CPU vertices takes them while its own
  // shader is made, whatever gpu_vertex says: here only the switch may choose.
  vsh_spec_set_enabled(false);
  start();
  // gpu_vertex on, then off, then on again in a capture's CPU-vertex run.
  for (int k : {0, 1, 2}) {
    bool gpu = k != 1 && k != 2;
    settings.gpu_vertex = k != 1;
    gfx_capture_prefer_cpu = k == 2;
    TestFrame &f = frame();
    f.clear(0xFF000000);
    program_draw(f, true, 0xFF00FF00);  // the CPU vertices are all green
    std::vector<Rgba> px = draw(f);
    gfx_capture_prefer_cpu = false;
    Rgba centre = at(px, kSide / 2, kSide / 2);
    if (gpu) EXPECT_NE(centre, kGreen) << "drawn by the program, case " << k;
    else EXPECT_EQ(centre, kGreen) << "drawn from CPU vertices, case " << k;
    EXPECT_EQ(path_draws(1), 1u);
    EXPECT_EQ(path_draws(0), (uint64_t)k);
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
