// The widescreen adaptation reached the way the game reaches it: boot's records registered, the
// sprite routine's draws entered through the Direct3D draw hook and the frame ended through the
// Swap hook, with what the draw dispatch recorded read back from the renderer's current record.
#include <gtest/gtest.h>

#include "app/boot.h"
#include "audio/audio_callbacks.h"
#include "d3d/d3d_callbacks.h"
#include "d3d/d3d_fixture.h"
#include "gfx/gfx_callbacks.h"
#include "support/log_capture.h"
#include "widescreen_fixture.h"

namespace {

// The render-target size is the Direct3D layer's own answer (the 640 x 480 back buffer).
const WidescreenSources layer_size = {nullptr, capture_frame, frame_no};

constexpr uint32_t kSpriteReturn = 0x6A24B;

class WideDispatch : public Wide {
 protected:
  void SetUp() override {
    Wide::SetUp();
    d3d_layer_reset_for_test<0>();
    d3d_shadow<0>().vertex_shader = kFvf;
    boot_register_callbacks();
    settings_get()->gpu_fixed = 0;  // vertices made on the CPU, where the record holds them
    widescreen_set_sources(&layer_size);
    int32_t w = 0, h = 0;
    d3d_render_target_size<0>(&w, &h);
    ASSERT_EQ(w, (int32_t)kW);
    ASSERT_EQ(h, (int32_t)kH);
  }
  void TearDown() override {
    d3d_set_callbacks(nullptr);
    gfx_set_callbacks(nullptr);
    audio_set_callbacks(nullptr);
    Wide::TearDown();
  }
  // The quads laid out by sprite() drawn as a quad list through the draw hook, called from ret
  // with the sprite routine's frame in EBP. The number of commands the draw recorded.
  uint32_t draw(uint32_t count, uint32_t ret = kSpriteReturn) {
    FrameRecord *r = gfx_current_record();
    uint32_t before = r->command_count;
    uint32_t esp = hook_stack(kTop, ret, {D3D_PT_QUAD_LIST, count, kVerts, kStride});
    guest_state().ebp = kFrame;
    d3d_hook_draw_user_vertices<0>();
    EXPECT_EQ(guest_state().esp, esp + 20);
    return gfx_current_record()->command_count - before;
  }
  // Vertex i of the last recorded draw.
  const CpuVertex &vertex(uint32_t i) {
    FrameRecord *r = gfx_current_record();
    return r->vertices[r->commands[r->command_count - 1].vertex_start + i];
  }
  // Checks the last draw's four vertices against quad q scaled by scale about shift (clip space).
  void expect_quad(const Quad &q, float scale, float shift, const char *what) {
    const float xy[4][2] = {{q.x0, q.y0}, {q.x1, q.y0}, {q.x1, q.y1}, {q.x0, q.y1}};
    for (uint32_t i = 0; i < 4; i++) {
      float x = xy[i][0] / kW * 2 - 1, y = 1 - xy[i][1] / kH * 2;
      EXPECT_FLOAT_EQ(vertex(i).x, (x - shift) * scale + shift) << what << ", vertex " << i;
      EXPECT_FLOAT_EQ(vertex(i).y, y) << what << ", vertex " << i;
    }
  }
  void swap_hook() {
    d3d_shadow<0>().presentation_interval = 0;
    ASSERT_TRUE(call_hook(d3d_hook_Swap<0>, kTop, kReturn, {0}, 8, 0u));
  }
};

TEST_F(WideDispatch, TheSpriteRoutinesHudDrawsAreScaledOnlyInAViewWiderThan16To9) {
  const Quad top_left = {10, 10, 100, 40};
  struct Case {
    const char *what;
    int32_t aspect;
    Quad q;
    uint32_t ret;
    float scale, shift;
  } cases[] = {
      {"21:9, top left", 2, top_left, kSpriteReturn, 0.75f, -1},
      {"21:9, top centre", 2, {250, 10, 390, 40}, kSpriteReturn, 0.75f, 0},
      {"21:9, bottom right", 2, {540, 400, 630, 470}, kSpriteReturn, 0.75f, 1},
      {"21:9, another caller", 2, top_left, kSpriteReturn + 1, 1, 0},
      {"21:9, full width", 2, {0, 10, 640, 40}, kSpriteReturn, 1, 0},
      {"16:9", 1, top_left, kSpriteReturn, 1, 0},
      {"4:3", 0, top_left, kSpriteReturn, 1, 0},
  };
  for (const Case &c : cases) {
    widescreen_reset();
    start(c.aspect);
    sprite({c.q});
    ASSERT_EQ(draw(4, c.ret), 1u) << c.what;
    expect_quad(c.q, c.scale, c.shift, c.what);
  }
  EXPECT_EQ(d3d_draw_counters<0>().dropped, 0u);
}

TEST_F(WideDispatch, CutsceneBarsAndTinyUntexturedSpritesAreNeverRecorded) {
  LogCapture log;
  const std::vector<Quad> bars = {{0, 0, 640, 60}, {0, 420, 640, 480}};
  const Quad tiny = {100, 100, 101.5f, 101};
  start(2);
  sprite(bars);
  EXPECT_EQ(draw(8), 0u) << "the bars at 21:9";
  EXPECT_TRUE(log.has("widescreen: cutscene bars dropped (color 00000000, 60.0 420.0)"));
  sprite({tiny});
  EXPECT_EQ(draw(4), 0u) << "a tiny sprite at 21:9";
  sprite({tiny});
  EXPECT_EQ(draw(4, kSpriteReturn + 1), 1u) << "a tiny sprite of another caller";
  d3d_shadow<0>().stage_texture[0] = 0x00710000;
  sprite({tiny});
  EXPECT_EQ(draw(4), 1u) << "a tiny textured sprite";
  d3d_shadow<0>().stage_texture[0] = 0;
  EXPECT_EQ(d3d_draw_counters<0>().dropped, 0u) << "a dropped sprite is no failed draw";

  widescreen_reset();
  start(0);
  sprite(bars);
  EXPECT_EQ(draw(8), 1u) << "the bars at 4:3 are the game's own picture";
  sprite({tiny});
  EXPECT_EQ(draw(4), 0u) << "a tiny sprite at 4:3";
}

TEST_F(WideDispatch, SwapRollsTheFrameOverSoTheHudEdgesResumeOnTheFrameAfterTheBars) {
  LogCapture log;
  const Quad hud = {10, 10, 100, 40};
  start(2);
  sprite({{0, 0, 640, 60}, {0, 420, 640, 480}});
  ASSERT_EQ(draw(8), 0u);
  sprite({hud});
  ASSERT_EQ(draw(4), 1u);
  expect_quad(hud, 0.75f, 0, "the frame with the bars");
  swap_hook();
  EXPECT_TRUE(log.has("widescreen: HUD Edges off at frame 77: the cutscene bars"));
  sprite({hud});
  ASSERT_EQ(draw(4), 1u);
  expect_quad(hud, 0.75f, 0, "the frame after the bars");
  swap_hook();
  EXPECT_TRUE(log.has("widescreen: HUD Edges on at frame 77"));
  sprite({hud});
  ASSERT_EQ(draw(4), 1u);
  expect_quad(hud, 0.75f, -1, "the frame after next");
}

TEST_F(WideDispatch, SwapFollowsALiveAspectChangeAndTheNextDrawsSeeIt) {
  const Quad hud = {10, 10, 100, 40};
  start(2);
  ASSERT_EQ(seen.pushed.size(), 1u);
  swap_hook();
  EXPECT_EQ(seen.pushed.size(), 1u) << "no change, no push";
  settings_get()->aspect = 1;
  swap_hook();
  ASSERT_EQ(seen.pushed.size(), 2u);
  EXPECT_FLOAT_EQ(seen.pushed[1], 1.5f);
  EXPECT_FLOAT_EQ(guest_read_f32(0x342724), 1.5f);
  sprite({hud});
  ASSERT_EQ(draw(4), 1u);
  expect_quad(hud, 1, 0, "after the change to 16:9");
  settings_get()->aspect = 2;
  swap_hook();
  ASSERT_EQ(seen.pushed.size(), 3u);
  EXPECT_FLOAT_EQ(seen.pushed[2], 2.0f);
  sprite({hud});
  ASSERT_EQ(draw(4), 1u);
  expect_quad(hud, 0.75f, -1, "after the change back to 21:9");
}

}  // namespace
