// Recording a frame: what each operation appends to the record, the arrays that draws share, the
// render-target notes and their limits, and the draw log of chosen frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "support/log_capture.h"

// The draw log is chosen once per run: frame 2 and every third frame after it.
static const int debug_frames = (setenv("KVR_GFX_DEBUG", "2/3", 1), 0);

namespace {

struct Recording : testing::Test {
  DrawState state{};
  void SetUp() override {
    gfx_handoff_reset_for_test();
    gfx_set_device_present(false);
    gfx_set_gpu_shaders(true, true);
  }
  void TearDown() override { gfx_handoff_reset_for_test(); }
  FrameRecord *rec() { return gfx_current_record(); }
};

std::vector<CpuVertex> vertices(uint32_t n) {
  std::vector<CpuVertex> v(n);
  for (uint32_t i = 0; i < n; i++) v[i].x = (float)i;
  return v;
}

uint32_t format_word(uint32_t code, uint32_t log_w, uint32_t log_h) { return code << 8 | 1 << 16 | log_w << 20 | log_h << 24; }

FixedFunctionDraw ff_draw(const void *data, uint32_t bytes, bool lit) {
  FixedFunctionDraw d{};
  d.vertices = data;
  d.vertex_bytes = bytes;
  d.draw.layout0[0] = 77;  // replaced by the stream offset
  d.draw.layout0[2] = lit ? (int32_t)FF_FLAG_LIGHTING : 0;
  d.draw.world[0][0] = 2.0f;
  d.draw.light[3][1] = 5.0f;
  return d;
}

}  // namespace

TEST_F(Recording, AnEmptyDrawAppendsNothingButChoosesTheFirstRecord) {
  EXPECT_EQ(gfx_rec, nullptr);
  auto v = vertices(3);
  uint32_t idx[3] = {0, 1, 2};
  gfx_record_draw(&state, v.data(), 0, idx, 3);
  EXPECT_EQ(gfx_rec, &gfx_frame_pool()[0]);
  gfx_record_draw(&state, v.data(), 3, idx, 0);
  EXPECT_EQ(rec()->command_count, 0u);
  EXPECT_EQ(rec()->vertex_count, 0u);
}

TEST_F(Recording, CpuIndicesAreRebasedAndGpuIndicesKeptAsGiven) {
  auto v = vertices(100);
  std::vector<uint32_t> first(100);
  for (uint32_t i = 0; i < 100; i++) first[i] = i;
  gfx_set_next_draw_source(&first);
  gfx_record_draw(&state, v.data(), 100, first.data(), 100);
  uint32_t idx[3] = {0, 1, 2};
  gfx_record_draw(&state, v.data(), 3, idx, 3);
  uint8_t stream[64] = {};
  FixedFunctionDraw ff = ff_draw(stream, sizeof stream, false);
  ASSERT_TRUE(gfx_record_draw_ff(&state, &ff, 3, idx, 3, nullptr));

  FrameRecord *r = rec();
  ASSERT_EQ(r->command_count, 3u);
  const FrameCommand &a = r->commands[0], &b = r->commands[1], &c = r->commands[2];
  EXPECT_EQ(a.source, &first);
  EXPECT_EQ(b.source, nullptr);  // the next draw source is used once
  EXPECT_EQ(b.vertex_start, 100u);
  EXPECT_EQ(b.cpu_index_start, 100u);
  EXPECT_EQ(r->indices[b.cpu_index_start], 100u);
  EXPECT_EQ(r->indices[b.cpu_index_start + 1], 101u);
  EXPECT_EQ(r->indices[b.cpu_index_start + 2], 102u);
  EXPECT_EQ(r->vertices[b.vertex_start + 2].x, 2.0f);
  EXPECT_EQ(c.gpu_index_count, 3u);
  for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(r->indices[c.gpu_index_start + i], i);
  EXPECT_EQ(c.ff_block, 0);
  EXPECT_EQ(a.ff_block, -1);
}

TEST_F(Recording, FixedFunctionDrawsNeedTheShaderAndCopyTheBlockTheyUse) {
  uint8_t stream[16] = {1, 2, 3};
  auto v = vertices(3);
  uint32_t idx[3] = {0, 1, 2};
  FixedFunctionDraw lit = ff_draw(stream, sizeof stream, true);

  gfx_set_gpu_shaders(false, true);
  EXPECT_FALSE(gfx_record_draw_ff(&state, &lit, 3, idx, 3, v.data()));
  EXPECT_EQ(rec()->command_count, 0u);
  EXPECT_EQ(rec()->vertex_count, 0u);

  gfx_set_gpu_shaders(true, true);
  FixedFunctionDraw no_stream = lit;
  no_stream.vertices = nullptr;
  EXPECT_FALSE(gfx_record_draw_ff(&state, &no_stream, 3, idx, 3, nullptr));
  EXPECT_FALSE(gfx_record_draw_ff(&state, &lit, 0, idx, 3, nullptr));

  ASSERT_TRUE(gfx_record_draw_ff(&state, &lit, 3, idx, 3, v.data()));
  FrameRecord *r = rec();
  const FrameCommand &c = r->commands[0];
  EXPECT_EQ(c.cpu_vertices, 1);
  EXPECT_EQ(c.cpu_index_count, 3u);
  EXPECT_EQ(c.source, stream);
  EXPECT_EQ(r->ff_blocks[0].layout0[0], 0);  // the stream's offset
  EXPECT_EQ(r->ff_blocks[0].light[3][1], 5.0f);
  EXPECT_EQ(memcmp(r->stream_data, stream, sizeof stream), 0);

  // An unlit draw copies only the first part: the rest of a reused block is left as it was.
  gfx_frame_reset(r);
  FixedFunctionDraw unlit = ff_draw(stream, sizeof stream, false);
  unlit.draw.light[3][1] = 9.0f;
  unlit.draw.world[0][0] = 3.0f;
  ASSERT_TRUE(gfx_record_draw_ff(&state, &unlit, 3, idx, 3, nullptr));
  EXPECT_EQ(r->commands[0].cpu_vertices, 0);
  EXPECT_EQ(r->ff_blocks[0].world[0][0], 3.0f);
  EXPECT_EQ(r->ff_blocks[0].light[3][1], 5.0f);
}

TEST_F(Recording, StreamCopiesStartOnFourBytesAndEndInEightZeroBytes) {
  uint8_t five[5], six[6];
  memset(five, 0xAA, sizeof five);
  memset(six, 0xBB, sizeof six);
  ProgramDraw p{};
  p.program_index = 0;
  p.streams[0] = five;
  p.stream_bytes[0] = 5;
  p.streams[3] = six;
  p.stream_bytes[3] = 6;
  p.streams[4] = nullptr;  // a size without data is not copied
  p.stream_bytes[4] = 32;
  p.inputs[0] = {0, 4, 1, 2};
  p.inputs[1] = {3, 8, 0, 1};
  p.inputs[2] = {4, 8, 0, 1};
  p.inputs[3] = {3, 8, 0, 0};  // no type
  uint32_t idx[3] = {0, 1, 2};
  gfx_record_draw_program(&state, &p, 3, idx, 3, nullptr);

  FrameRecord *r = rec();
  ASSERT_EQ(r->command_count, 1u);
  const FrameCommand &c = r->commands[0];
  EXPECT_EQ(r->stream_bytes, 14u);  // 0..4, then 8..13
  std::vector<uint8_t> expect = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0, 0, 0, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB,
                                 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(r->stream_data, r->stream_data + expect.size()), expect);
  EXPECT_EQ(c.draw.inputs[0][0], 0u);
  EXPECT_EQ(c.draw.inputs[0][1], 4u);
  EXPECT_EQ(c.draw.inputs[0][2], 1u);
  EXPECT_EQ(c.draw.inputs[0][3], 2u);
  EXPECT_EQ(c.attribute_stream_bytes[0], 5u);
  EXPECT_EQ(c.draw.inputs[1][0], 8u);
  EXPECT_EQ(c.attribute_stream_bytes[1], 6u);
  for (int reg : {2, 3}) {
    EXPECT_EQ(c.draw.inputs[reg][3], 0u) << reg;
    EXPECT_EQ(c.attribute_stream_bytes[reg], 0u) << reg;
  }
  EXPECT_EQ(c.source, five);
}

TEST_F(Recording, ProgramDrawsShareUnchangedConstantBlocks) {
  static float constants[VSH_CONSTANT_UNITS][4];
  for (int i = 0; i < (int)VSH_CONSTANT_UNITS; i++) constants[i][0] = (float)i;
  ProgramDraw p{};
  p.program_index = 7;
  p.program_length = 12;
  p.constants = constants;
  uint32_t idx[3] = {0, 1, 2};
  gfx_record_draw_program(&state, &p, 3, idx, 3, nullptr);
  gfx_record_draw_program(&state, &p, 3, idx, 3, nullptr);
  constants[191][3] = 1.0f;
  gfx_record_draw_program(&state, &p, 3, idx, 3, nullptr);
  gfx_record_draw_program(&state, &p, 3, idx, 3, nullptr);

  FrameRecord *r = rec();
  ASSERT_EQ(r->command_count, 4u);
  EXPECT_EQ(r->constant_units, 2 * VSH_CONSTANT_UNITS);
  int32_t blocks[4] = {0, 0, 192, 192};
  for (int i = 0; i < 4; i++) EXPECT_EQ(r->commands[i].draw.info[2], blocks[i]) << i;
  EXPECT_EQ(r->commands[0].draw.info[0], 7);
  EXPECT_EQ(r->commands[0].draw.info[1], 12);
  EXPECT_EQ(r->constants[192 + 191][3], 1.0f);
  EXPECT_EQ(r->constants[191][3], 0.0f);
  for (uint32_t w : r->commands[0].program_desc) EXPECT_EQ(w, 0xFFFFFFFFu);  // no mask given

  p.program_index = -1;
  gfx_record_draw_program(&state, &p, 3, idx, 3, nullptr);
  EXPECT_EQ(r->command_count, 4u);
}

TEST_F(Recording, PointDrawsCarryTheirSizesAndDrawUnculled) {
  ProgramDraw p{};
  p.program_index = 1;
  uint32_t mask[6] = {1, 2, 3, 4, 5, 6};
  p.constants_read = mask;
  p.vp_scale[0] = 320;
  p.vp_offset[1] = 240;
  p.depth_scale = 0.5f;
  p.point_mode = 2;
  p.point_min = 1.5f;
  p.point_max = 64.0f;
  p.point_viewport_width = 640;
  p.point_viewport_height = 480;
  p.positions_known = 1;
  p.last_position[3] = 4.0f;
  state.cull = 2;
  std::vector<uint32_t> idx(24, 0);
  gfx_record_draw_program(&state, &p, 16, idx.data(), 24, nullptr);

  const FrameCommand &c = rec()->commands[0];
  EXPECT_EQ(c.program_draw, 1);
  EXPECT_EQ(c.vertex_count, 16u);
  EXPECT_EQ(c.program_vertex_count, 4u);
  EXPECT_EQ(c.state.cull, 0);
  EXPECT_EQ(c.prepass_slot, -1);
  EXPECT_EQ(c.draw.vp_scale[0], 320.0f);
  EXPECT_EQ(c.draw.vp_scale[3], 1.5f);
  EXPECT_EQ(c.draw.vp_offset[1], 240.0f);
  EXPECT_EQ(c.draw.vp_offset[3], 0.5f);
  float largest;
  memcpy(&largest, &c.draw.interp[3], 4);
  EXPECT_EQ(largest, 64.0f);
  EXPECT_EQ(c.draw.blend_t[1], 2.0f);
  EXPECT_EQ(c.draw.blend_t[2], 640.0f);
  EXPECT_EQ(c.draw.blend_t[3], 480.0f);
  EXPECT_EQ(c.positions_known, 1);
  EXPECT_EQ(c.last_position[3], 4.0f);
  EXPECT_EQ(memcmp(c.program_desc, mask, sizeof mask), 0);
}

TEST_F(Recording, ClearsTargetsAndCopiesAreRecordedInOrder) {
  SurfaceRef depth = {0x200000, format_word(0x2A, 6, 6), 0};
  SurfaceRef colour = {0x100000, format_word(0x06, 6, 6), 0};
  gfx_set_depth_surface(&depth);
  gfx_record_clear(3, 0xFF102030, 1.0f, 5);
  gfx_set_render_target(&colour);
  SurfaceRef back = {};
  gfx_record_copy_rects(&colour, &back, 1, 2, 3, 4, 5, 6);

  FrameRecord *r = rec();
  ASSERT_EQ(r->command_count, 3u);
  EXPECT_EQ(r->commands[0].kind, FRAME_CLEAR);
  EXPECT_EQ(r->commands[0].clear_colour, 0xFF102030u);
  EXPECT_EQ(r->commands[0].clear_stencil, 5u);
  EXPECT_EQ(r->commands[0].clear_z, 1.0f);
  EXPECT_EQ(r->commands[1].kind, FRAME_TARGET);
  EXPECT_EQ(r->commands[1].colour.address, 0x100000u);
  EXPECT_EQ(r->commands[1].depth.address, 0x200000u);
  EXPECT_EQ(r->commands[2].kind, FRAME_COPY);
  EXPECT_EQ(r->commands[2].dst_y, 6);
  EXPECT_EQ(r->commands[2].width, 3);
  uint32_t n;
  gfx_target_notes(&n);
  EXPECT_EQ(n, 1u);  // the back buffer is not noted
}

TEST_F(Recording, RenderTargetNotesKeepTheirLimits) {
  struct Case {
    const char *what;
    SurfaceRef surface;
    uint32_t depth_only;
    uint32_t notes_after;
  } cases[] = {
      {"8192 wide, past the 4096 limit", {0x1000, format_word(0x06, 13, 0), 0}, 0, 0},
      {"4096 wide", {0x1000, format_word(0x06, 12, 0), 0}, 0, 1},
      {"the same target again", {0x80001000, format_word(0x06, 12, 0), 0}, 1, 1},
      {"the same address at another size", {0x1000, format_word(0x06, 6, 6), 0}, 0, 1},
      {"address 0", {0, format_word(0x06, 6, 6), 0}, 0, 1},
  };
  for (const Case &c : cases) {
    gfx_note_render_target(&c.surface, c.depth_only);
    uint32_t n;
    const RenderTargetNote *notes = gfx_target_notes(&n);
    EXPECT_EQ(n, c.notes_after) << c.what;
    if (n) {
      EXPECT_EQ(notes[0].key, 0x1000u) << c.what;
    }
  }
  uint32_t n;
  const RenderTargetNote *notes = gfx_target_notes(&n);
  EXPECT_EQ(notes[0].width, 64u);  // the resize replaced the 4096-wide entry
  EXPECT_EQ(notes[0].depth_only, 0u);

  for (uint32_t i = 1; i < 70; i++) {
    SurfaceRef s = {0x10000 * i, format_word(0x06, 4, 4), 0};
    gfx_note_render_target(&s, 0);
  }
  notes = gfx_target_notes(&n);
  EXPECT_EQ(n, GFX_MAX_TARGET_NOTES);
  EXPECT_EQ(notes[63].key, 0x10000u * 63);  // the 65th and later were not noted
}

TEST_F(Recording, TargetPairsNoteColourOrADepthOnlyPass) {
  SurfaceRef none = {0, 0, 0}, depth = {0x300000, format_word(0x2A, 8, 8), 0};
  gfx_note_target_pair(&none, &depth);
  uint32_t n;
  const RenderTargetNote *notes = gfx_target_notes(&n);
  EXPECT_EQ(n, 0u);

  SurfaceRef shadow = {0, format_word(0x2A, 8, 8), 0};
  gfx_note_target_pair(&shadow, &depth);
  gfx_note_target_pair(&shadow, nullptr);
  notes = gfx_target_notes(&n);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(notes[0].key, 0x300000u);
  EXPECT_EQ(notes[0].depth_only, 1u);
  EXPECT_EQ(notes[1].key, 0x7FFFF000u);
  EXPECT_EQ(notes[1].width, 256u);
}

TEST_F(Recording, SurfaceSizesAndTheMovieRectangle) {
  int32_t w, h;
  SurfaceRef back = {};
  gfx_set_back_buffer_size(1280, 720);
  gfx_surface_size(&back, &w, &h);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  SurfaceRef linear = {0x4000, 0x12 << 8, 99 | 49 << 12 | 9 << 24};
  gfx_surface_size(&linear, &w, &h);
  EXPECT_EQ(w, 100);
  EXPECT_EQ(h, 50);
  gfx_set_back_buffer_size(640, 480);

  gfx_set_movie_rect(10, 10, 10, 20);
  EXPECT_EQ(rec()->movie_rect_valid, 0);
  EXPECT_EQ(rec()->movie_rect[3], 20.0f);
  gfx_set_movie_rect(10, 10, 11, 20);
  EXPECT_EQ(rec()->movie_rect_valid, 1);
}

TEST_F(Recording, ADrawTheRecordCannotHoldIsLeftOutWithALogLine) {
  LogCapture log;
  auto v = vertices(100);
  std::vector<uint32_t> idx(100, 0);
  gfx_record_draw(&state, v.data(), 100, idx.data(), 100);
  // 100 + 0xFFFFFFF0 vertices pass the 32-bit count: refused before anything is read or written.
  gfx_record_draw(&state, v.data(), 0xFFFFFFF0u, idx.data(), 3);
  FrameRecord *r = rec();
  EXPECT_EQ(r->command_count, 1u);
  EXPECT_EQ(r->vertex_count, 100u);
  EXPECT_EQ(r->index_count, 100u);
  EXPECT_EQ(log.count("the draw is left out"), 1);
  gfx_record_draw(&state, v.data(), 3, idx.data(), 3);
  EXPECT_EQ(r->command_count, 2u);
}

TEST_F(Recording, ArraysGrowFrom1024ByDoublingAndNeverShrink) {
  auto v = vertices(1500);
  std::vector<uint32_t> idx(1500, 0);
  gfx_record_draw(&state, v.data(), 1000, idx.data(), 1000);
  EXPECT_EQ(rec()->vertex_capacity, 1024u);
  gfx_record_draw(&state, v.data(), 1500, idx.data(), 1500);
  EXPECT_EQ(rec()->vertex_capacity, 4096u);
  gfx_frame_reset(rec());
  EXPECT_EQ(rec()->vertex_count, 0u);
  EXPECT_EQ(rec()->vertex_capacity, 4096u);
  EXPECT_EQ(rec()->last_constants, -1);
}

TEST_F(Recording, ChosenFramesLogTheirDraws) {
  LogCapture log;
  CpuVertex v[5] = {};
  v[0] = {1, 2, 3, 4, 0xFF00FF00, 0, {{0.5f, 0.25f}}, 0, 0};
  uint32_t idx[3] = {0, 1, 2};
  state.topology = 3;
  state.blend_enable = 1;
  state.src_blend = 0x302;
  state.dst_blend = 0x303;
  state.depth_test = 1;
  state.stages[0] = {0x123000, format_word(0x06, 8, 7), 0, 0, 0, 0, 0, 0, {}};
  state.ff.color_op[0][0] = 4, state.ff.color_op[0][1] = 2, state.ff.color_op[0][2] = 0x10;
  state.ff.alpha_op[0][0] = 2, state.ff.alpha_op[0][1] = 2;
  state.viewport[2] = 640, state.viewport[3] = 480;
  std::vector<uint64_t> logged;
  for (uint64_t frame = 0; frame < 9; frame++) {
    log.clear();
    gfx_record_draw(&state, v, 5, idx, 3);
    if (log.count("gfx draw @")) logged.push_back(frame);
    if (frame == 2) {
      auto lines = log.lines();
      ASSERT_EQ(lines.size(), 5u);
      EXPECT_EQ(lines[0], "gfx draw @2: 5 F->verts 3 idx topo 3 blend 1 302/303 z 1 tex0 00123000 A8R8G8B8 256x128 "
                          "cop0 4/2/10 aop0 2/2/0 vp 0,0 640x480");
      EXPECT_EQ(lines[1], "gfx   v0 pos 1.000 2.000 3.000 4.000 diffuse ff00ff00 tc0 0.500 0.250");
    }
    gfx_swap();  // no device: counted and reset
  }
  EXPECT_EQ(logged, (std::vector<uint64_t>{2, 5, 8}));
}

TEST_F(Recording, GammaRampsAreKeptForTheNextHandOffAndTraced) {
  LogCapture log;
  uint8_t ramp[768];
  for (int i = 0; i < 768; i++) ramp[i] = (uint8_t)(i / 3);
  setenv("KVR_GAMMA_TRACE", "1", 1);
  gfx_set_gamma_ramp(ramp);
  unsetenv("KVR_GAMMA_TRACE");
  gfx_set_gamma_ramp(ramp);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"gfx: frame 0 gamma r[64]=21 r[128]=42 r[255]=85 g[128]=128 b[128]=213"}));
  EXPECT_TRUE(gfx_gamma_changed);
  EXPECT_EQ(gfx_gamma_table[128][1], 128);
  EXPECT_EQ(gfx_gamma_table[128][3], 255);
}
