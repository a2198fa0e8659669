// The vertex pre-pass: program draws whose program has its compute form get their slots in the
// record's pre-pass buffer, one dispatch each, and are drawn by the pre-pass reader; the image
// equals the vertex-program interpreter's; a record shown several times runs the pre-pass once; an
// in-between frame blends with the partner draw's outputs; KVR_VOUT=0 turns it off at the next
// reading, 5 s after the last; a program whose own shader is ready only after the record of its
// words still reaches the pre-pass.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gfx/vout.h"
#include "gfx/vsh_ready.h"
#include "gfx/vsh_spec/vsh_spec.h"
#include "host/clock.h"
#include "program_draw_fixture.h"
#include "support/log_capture.h"
#include "support/vsh_compute.h"
#include "vout_prepass_spec_comp.h"

namespace {

const uint64_t kKey = 0x0123456789ABCDEFull;

// The test program's key in place of the stand-in's 0: its specialised shader counts as ready.
uint64_t program_key(const uint32_t *, uint32_t, int32_t, uint32_t count) { return count ? kKey : 0; }
uint64_t no_key(const uint32_t *, uint32_t, int32_t, uint32_t) { return 0; }

uint64_t fake_now;
uint64_t fake_clock(void) { return fake_now; }

uint32_t channel_byte(float v) {  // the CPU's colour packing
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  return (uint32_t)(v * 255.0f + 0.5f);
}

class VoutPrepass : public ProgramPath {
 protected:
  void SetUp() override {
    unsetenv("KVR_VOUT");
    gfx_vout_reset_for_test();
    gfx_vout_set_program_key_for_test(program_key);
    ProgramPath::SetUp();
  }
  void TearDown() override {
    ProgramPath::TearDown();
    gfx_vout_set_program_key_for_test(nullptr);
    gfx_set_clock_source(nullptr);
    gfx_vout_reset_for_test();
    unsetenv("KVR_VOUT");
  }
  // The program's compute form into the table, made into its pipeline by the thread.
  void serve() {
    ASSERT_TRUE(gfx_vout_put_spirv_for_test(kKey, spv_vout_prepass_spec_comp, sizeof spv_vout_prepass_spec_comp));
    int32_t state = 1;
    for (int i = 0; i < 20000 && state == 1; i++) {
      gfx_vertex_compute_pipeline(kKey, nullptr, 0, &state);
      if (state == 1) host_delay_ns(1000000);
    }
    ASSERT_EQ(state, 2) << "the thread vout made the compute pipeline";
  }
  // The CPU interpreter's VOut for the vertex at `pos` with D3DCOLOR `colour`.
  VshOut cpu_vout(const float pos[4], uint32_t colour) {
    float inputs[16][4] = {}, o[16][4], cs[192][4];
    for (auto &in : inputs) in[3] = 1;
    memcpy(inputs[0], pos, 16);
    kvr_vsh_fetch(0x40, (const uint8_t *)&colour, inputs[1]);
    memcpy(cs, constants.data(), sizeof cs);
    vsh_run_vertex(&program, inputs, cs, o);
    VshOut v{};
    vsh_clip_from_screen(o[VSH_O_POS], scale, offset, v.pos);
    // z by the depth scale, reversed: (scale + offset - z) / scale.
    const float *p = o[VSH_O_POS];
    v.pos[2] = (gfx_depth_reversed() ? (scale[2] + offset[2]) - p[2] : p[2] - offset[2]) / scale[2] * p[3];
    memcpy(v.tc, o[VSH_O_T0], sizeof v.tc);
    const float *d0 = o[VSH_O_D0], *d1 = o[VSH_O_D1];
    v.d0 = channel_byte(d0[0]) | channel_byte(d0[1]) << 8 | channel_byte(d0[2]) << 16 | channel_byte(d0[3]) << 24;
    v.d1 = channel_byte(d1[0]) | channel_byte(d1[1]) << 8 | channel_byte(d1[2]) << 16 | channel_byte(d1[3]) << 24;
    v.fog = o[VSH_O_FOG][0];
    v.psize = o[VSH_O_PTS][0];
    return v;
  }
};

bool near(float gpu, float cpu) { return std::fabs(gpu - cpu) <= 1e-5f * std::fmax(1.0f, std::fabs(cpu)); }

TEST_F(VoutPrepass, TwoProgramDrawsOf100And37VerticesGetSlots0And100AndOneDispatchEach) {
  start();
  serve();
  // 137 vertices of the layout the fixture's draw reads: 100 for the first draw, 37 for the second.
  std::vector<Corner> vertices(137);
  for (uint32_t i = 0; i < 137; i++) {
    float a = (float)i * 0.37f;
    vertices[i] = {{std::cos(a) * 0.9f, std::sin(a) * 0.8f, 0.25f + (float)(i % 7) * 0.1f, 1},
                   0xFF000000u | (i * 0x010305u & 0xFFFFFFu)};
  }
  streams.assign(sizeof(Corner) * 137 + GFX_STREAM_TAIL, 0);
  memcpy(streams.data(), vertices.data(), sizeof(Corner) * 137);
  TestFrame &f = frame();
  f.clear(0xFF000000);
  for (uint32_t n : {100u, 37u}) {
    FrameCommand &c = program_draw(f);
    c.vertex_count = c.program_vertex_count = n;
    if (n == 37) c.draw.inputs[0][0] = c.draw.inputs[1][0] = 100 * sizeof(Corner);
  }
  // A constants block beyond the record's constants: not pre-passed.
  program_draw(f).draw.info[2] = VSH_CONSTANT_UNITS;
  FrameRecord *rec = record(f);
  rec->stream_bytes = sizeof(Corner) * 137;
  GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
  gfx_run_frame(cmd, rec);
  submit_and_wait(cmd);

  EXPECT_EQ(f.commands[1].prepass_slot, 0);
  EXPECT_EQ(f.commands[2].prepass_slot, 100);
  EXPECT_EQ(f.commands[3].prepass_slot, -1);
  ASSERT_NE(rec->gpu_prepass, nullptr);
  EXPECT_GE(rec->gpu_prepass_capacity, 137u * 96u);
  uint32_t groups[4] = {};
  ASSERT_EQ(gfx_vout_dispatches_for_test(groups, 4), 2u);
  EXPECT_EQ(groups[0], 2u);
  EXPECT_EQ(groups[1], 1u);
  EXPECT_EQ(gfx_stats.prepass_vertices.load(), 137u);
  EXPECT_EQ(gfx_stats.prepass_frames.load(), 1u);
  EXPECT_EQ(path_draws(3), 2u);
  EXPECT_EQ(path_draws(1), 1u);
  EXPECT_EQ(gfx_stats.prepass_draws.load(), 2u);

  std::vector<uint8_t> bytes = download_buffer(rec->gpu_prepass, 137 * sizeof(VshOut));
  ASSERT_EQ(bytes.size(), 137 * sizeof(VshOut));
  for (uint32_t i = 0; i < 137; i++) {
    SCOPED_TRACE("slot " + std::to_string(i));
    VshOut got, want = cpu_vout(vertices[i].pos, vertices[i].colour);
    memcpy(&got, bytes.data() + i * sizeof got, sizeof got);
    for (int k = 0; k < 4; k++)
      EXPECT_TRUE(near(got.pos[k], want.pos[k])) << k << ": " << got.pos[k] << " cpu " << want.pos[k];
    EXPECT_EQ(memcmp(got.tc, want.tc, sizeof got.tc), 0);
    EXPECT_EQ(got.d0, want.d0);
    EXPECT_EQ(got.d1, want.d1);
    EXPECT_EQ(got.fog, want.fog);
    EXPECT_EQ(got.psize, want.psize);
  }
}

TEST_F(VoutPrepass, ThePrepassImageEqualsTheVertexProgramInterpretersImage) {
  settings.render_scale = 8;  // 32 x 32 pixels
  for (uint8_t reversed : {0, 1}) {
    SCOPED_TRACE(reversed ? "depth reversed" : "depth as written");
    settings.depth_reversed = reversed;
    start();
    serve();
    TestFrame &pre = frame(), &interpreted = frame();
    pre.clear(0xFF000000);
    program_draw(pre);
    std::vector<Rgba> got = draw(pre);
    EXPECT_EQ(path_draws(3), 1u);
    gfx_vout_set_program_key_for_test(no_key);  // not served: path 1
    interpreted.clear(0xFF000000);
    program_draw(interpreted);
    std::vector<Rgba> want = draw(interpreted);
    gfx_vout_set_program_key_for_test(program_key);
    EXPECT_EQ(path_draws(1), 1u);
    EXPECT_EQ(interpreted.commands[1].prepass_slot, -1);
    expect_same_image(got, want, "interpreter");
    restart();
  }
}

// The specialiser's compiler in this test: the test program's compute form for a compute request,
// nothing for the others (their draws stay on the interpreters).
bool compile_compute_form(const char *, int32_t kind, uint64_t, uint32_t **spirv, uint64_t *size) {
  if (kind != 2) return false;
  *spirv = (uint32_t *)malloc(sizeof spv_vout_prepass_spec_comp);
  if (!*spirv) return false;
  memcpy(*spirv, spv_vout_prepass_spec_comp, sizeof spv_vout_prepass_spec_comp);
  *size = sizeof spv_vout_prepass_spec_comp;
  return true;
}

// Only the record made after the program words changed gets a fresh copy of them; the others carry
// the copy of their earlier use. A program whose own shader is ready only by then still has its
// compute form asked for, hears that it was made and moves to the pre-pass.
TEST_F(VoutPrepass, AProgramReadyAfterTheRecordOfItsWordsStillMovesToThePrepass) {
  vsh_spec_set_enabled(true);
  vsh_spec_set_compile_for_test(compile_compute_form);
  start();
  gfx_vout_set_program_key_for_test(no_key);  // its own shader not ready yet
  TestFrame &fresh = frame();
  fresh.clear(0xFF000000);
  program_draw(fresh);
  draw(fresh);
  EXPECT_EQ(path_draws(1), 1u);
  gfx_vout_set_program_key_for_test(program_key);
  for (int i = 0; i < 500 && !path_draws(3); i++) {
    TestFrame &f = frame();
    f.clear(0xFF000000);
    program_draw(f);
    FrameRecord *rec = record(f);
    rec->has_program_words = 0;  // the words copied for an earlier frame
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
    gfx_run_frame(cmd, rec);
    submit_and_wait(cmd);
    if (!path_draws(3)) host_delay_ns(10000000);
  }
  EXPECT_GT(path_draws(3), 0u) << "the program stayed on the interpreter";
  vsh_spec_set_compile_for_test(nullptr);
  vsh_spec_set_enabled(false);
}

TEST_F(VoutPrepass, ARecordShownThreeTimesRunsThePrepassOnce) {
  start();
  serve();
  TestFrame &f = frame();
  f.clear(0xFF000000);
  program_draw(f);
  std::vector<Rgba> first = draw(f);
  EXPECT_EQ(draw(f), first);
  EXPECT_EQ(draw(f), first);
  EXPECT_EQ(gfx_stats.prepass_frames.load(), 1u);
  EXPECT_EQ(gfx_stats.prepass_vertices.load(), 4u);
  EXPECT_EQ(path_draws(3), 3u);
  EXPECT_NE(at(first, kSide / 2, kSide / 2), (Rgba{0, 0, 0, 255})) << "the quad is drawn every time";
}

TEST_F(VoutPrepass, AnInBetweenFrameBlendsItsOutputsWithThePartnerDrawsOutputs) {
  settings.render_scale = 2;
  start();
  serve();
  TestFrame &partner = frame(), &f = frame();
  std::vector<uint8_t> left = rectangle(-1, 0, 0xFFFF0000), right = rectangle(0, 1, 0xFFFF0000);
  partner.clear(0xFF000000);
  program_draw(partner);
  expect_red_columns(draw_with(partner, &left), {-1, 1, 0, 4});  // shown, so its pre-pass ran
  f.clear(0xFF000000);
  FrameCommand &c = program_draw(f);
  c.partner = 1;  // pairing's choice: the partner frame's program draw
  gfx_partner = &partner.rec;
  for (const BlendCase &k : kHalfwayCases) {  // the partner's constant block 0, or unpaired
    f.commands[1].draw.interp[0] = k.partner;
    gfx_blend_t = k.t;
    expect_red_columns(draw_with(f, &right), k);
  }
  // A draw pairing left unblended, with the tint on, shows in magenta where this frame has it.
  f.commands[1].draw.interp[0] = 0;
  f.commands[1].unblended = 1;
  gfx_switches.interp_tint = true;
  gfx_blend_t = 0.5f;
  std::vector<Rgba> tinted = draw_with(f, &right);
  gfx_switches.interp_tint = false;
  gfx_partner = nullptr;
  gfx_blend_t = 1;
  for (uint32_t x = 0; x < kSide; x++)
    EXPECT_EQ(tinted[4 * kSide + x], x >= 4 ? (Rgba{255, 0, 255, 255}) : (Rgba{0, 0, 0, 255})) << "column " << x;
  EXPECT_EQ(path_draws(3), 6u);
  EXPECT_EQ(path_draws(1), 0u);
  EXPECT_EQ(gfx_stats.prepass_frames.load(), 2u);
}

// A partner paired and taken before it was shown: the in-between frame runs its pre-pass first.
TEST_F(VoutPrepass, APartnerNeverShownGetsItsPrepassFromTheInBetweenFrame) {
  settings.render_scale = 2;
  start();
  serve();
  TestFrame &partner = frame(), &f = frame();
  std::vector<uint8_t> left = rectangle(-1, 0, 0xFFFF0000), right = rectangle(0, 1, 0xFFFF0000);
  partner.clear(0xFF000000);
  program_draw(partner);
  record(partner, &left);
  f.clear(0xFF000000);
  FrameCommand &c = program_draw(f);
  c.partner = 1;
  c.draw.interp[0] = 0;
  gfx_partner = &partner.rec;
  gfx_blend_t = 0.5f;
  expect_red_columns(draw_with(f, &right), kHalfwayCases[0]);
  gfx_partner = nullptr;
  gfx_blend_t = 1;
  EXPECT_EQ(gfx_stats.prepass_frames.load(), 2u);
  EXPECT_EQ(path_draws(3), 1u);
}

TEST_F(VoutPrepass, WithoutItsComputeFormAProgramDrawStaysOnTheInterpreter) {
  // Nothing put into the table, and the specialiser off so that it makes no compute form either:
  // it answers -1 and the slot fails. (On, it would compile one in the background.)
  vsh_spec_set_enabled(false);
  start();
  TestFrame &f = frame();
  f.clear(0xFF000000);
  program_draw(f);
  draw(f);
  int32_t state = 0;
  EXPECT_EQ(gfx_vertex_compute_pipeline(kKey, nullptr, 0, &state), nullptr);
  EXPECT_EQ(state, -1);
  EXPECT_EQ(f.commands[1].prepass_slot, -1);
  EXPECT_EQ(path_draws(1), 1u);
  EXPECT_EQ(path_draws(3), 0u);
  EXPECT_EQ(gfx_stats.prepass_frames.load(), 0u);
}

TEST_F(VoutPrepass, KvrVoutZeroTurnsThePrepassOffAtTheNextReadingFiveSecondsOn) {
  fake_now = 1000000000ull;
  gfx_set_clock_source(fake_clock);
  start();
  serve();
  LogCapture log;
  // Each step: when (s after the first reading), KVR_VOUT, the path the frame's draw takes.
  struct Step {
    double at_s;
    const char *value;
    int path;
  };
  const Step steps[] = {{0, "1", 3}, {4.999, "0", 3}, {5, "0", 1}, {9.9, "1", 1}, {10, "1", 3}};
  for (const Step &s : steps) {
    SCOPED_TRACE(std::to_string(s.at_s) + " s, KVR_VOUT=" + s.value);
    fake_now = 1000000000ull + (uint64_t)(s.at_s * 1e9 + 0.5);
    setenv("KVR_VOUT", s.value, 1);
    gfx_vertex_path_draws_reset_for_test();
    TestFrame &f = frame();
    f.clear(0xFF000000);
    program_draw(f);
    draw(f);
    EXPECT_EQ(path_draws(s.path), 1u);
    EXPECT_EQ(log.count("gfx: vertex pre-pass"), s.at_s < 5 ? 0 : s.at_s < 10 ? 1 : 2) << log.joined();
  }
  EXPECT_TRUE(log.has("gfx: vertex pre-pass off (KVR_VOUT=0)")) << log.joined();
  EXPECT_TRUE(log.has("gfx: vertex pre-pass on")) << log.joined();
}

}  // namespace
