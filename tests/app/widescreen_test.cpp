// The widescreen view and its 2D adaptations on synthetic draws: pretransformed sprites in guest
// memory, the draw call's return address on the guest stack, a stubbed render-target size and the
// device shadow's vertex format and stage-0 texture set by the test.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "widescreen_fixture.h"

namespace {

// The wrapped query answers first and the hook adds 0x100 to its answer, so 0x3 becomes 0x103 and
// 0 becomes 0x100. It takes both a wide setting and selector 15; with either missing, the answer
// passes through unchanged and the view stays at 4:3.
TEST_F(Wide, TheQueryAnswersWidescreenForSelector15WhenTheSettingAsksForIt) {
  struct Case {
    int32_t aspect;
    uint32_t selector, answer, want;
    bool wide;
  } cases[] = {
      {1, 15, 0x3, 0x103, true}, {2, 15, 0, 0x100, true}, {0, 15, 0x3, 0x3, false}, {1, 14, 0x3, 0x3, false},
  };
  for (const Case &c : cases) {
    // The widescreen state outlives a call, so without this reset the two wide cases could leave
    // it enabled for the two that expect it off.
    widescreen_reset();
    LogCapture log;
    settings_get()->aspect = c.aspect;
    seen.query_answer = c.answer;
    EXPECT_TRUE(call_hook(patch_widescreen_query<0>, kTop, kReturn, {1, c.selector}, 4, c.want)) << c.aspect;
    EXPECT_EQ(widescreen_enabled(), c.wide);
    EXPECT_EQ(log.count("widescreen: the game renders 16:9 (anamorphic)"), c.wide ? 1 : 0);
    // Setting 2 also gives 16:9 here because only the query hook has run. The 21:9 value of
    // 2.3703704 appears once the start-up hook has run too, as the test after next shows.
    EXPECT_FLOAT_EQ(patch_view_aspect(), c.wide ? 1.7777778f : 1.3333334f);
  }
  // The routine found at a wrapped address must not be the patch itself, or the patch would call
  // itself without end.
  EXPECT_NE(hooked_translation<0>(0x281330), (GuestFn)patch_widescreen_query<0>);
  EXPECT_NE(hooked_translation<0>(0x03D020), (GuestFn)patch_game_started<0>);
}

TEST_F(Wide, OnceTheGameHasStartedTheQueryAnswersWhatItWasToldAtStart) {
  start(0);
  settings_get()->aspect = 1;  // changed in the menu: needs a restart
  // Before start-up the query follows the setting; afterwards it repeats the first answer, so the
  // game never sees the mode change under it. The difference is reported through
  // patch_aspect_changed instead.
  EXPECT_TRUE(call_hook(patch_widescreen_query<0>, kTop, kReturn, {1, 15}, 4, 0u));
  EXPECT_FALSE(widescreen_enabled());
  EXPECT_TRUE(patch_aspect_changed());
}

TEST_F(Wide, At21To9TheBaseAspectIsWidenedOnceAndALiveChangeFollowsAtSwap) {
  LogCapture log;
  start(2);
  ASSERT_TRUE(widescreen_enabled());
  ASSERT_EQ(seen.pushed.size(), 1u);
  // The game's own value is widened by the ratio of the two aspects: 1.5 x 2.3703704 / 1.7777778 =
  // 2.0. It goes both to the view's method and to the game's variable at 0x342724.
  EXPECT_FLOAT_EQ(seen.pushed[0], 2.0f);
  EXPECT_EQ(seen.pushed_view[0], kView);
  EXPECT_FLOAT_EQ(guest_read_f32(0x342724), 2.0f);
  EXPECT_FLOAT_EQ(patch_view_aspect(), 2.3703704f);
  EXPECT_TRUE(log.has("widescreen: 21:9, the view's aspect value 2"));
  swap();
  EXPECT_EQ(seen.pushed.size(), 1u) << "no change, no push";
  settings_get()->aspect = 1;
  GuestState &g = guest_state();
  // The stub method overwrites eax, ecx and edx with 0xDEAD and pops 12 bytes. A swap happens in
  // the middle of guest code, so the push has to put the registers and the stack pointer back,
  // which the checks below prove.
  g.eax = 1, g.ecx = 2, g.edx = 3;
  uint32_t esp = g.esp;
  swap();
  ASSERT_EQ(seen.pushed.size(), 2u);
  // The variable at 0x342724 held 2.0 before this swap, so the unwidened value cannot simply be
  // read back from it. A value widened on top of itself would drift to 2.67 and beyond.
  EXPECT_FLOAT_EQ(seen.pushed[1], 1.5f) << "16:9 is the game's own value";
  EXPECT_EQ(g.eax, 1u);
  EXPECT_EQ(g.ecx, 2u);
  EXPECT_EQ(g.edx, 3u);
  EXPECT_EQ(g.esp, esp);
  EXPECT_FLOAT_EQ(patch_view_aspect(), 1.7777778f);
  settings_get()->aspect = 2;
  swap();
  ASSERT_EQ(seen.pushed.size(), 3u);
  EXPECT_FLOAT_EQ(seen.pushed[2], 2.0f);
  settings_get()->aspect = 0;  // 4:3 needs a restart
  // With widescreen already told to the game, setting 0 has no live value to push, so the view
  // keeps the last one.
  swap();
  EXPECT_EQ(seen.pushed.size(), 3u);
}

TEST_F(Wide, AViewWithoutItsMethodTakesTheValueAlone) {
  // Clearing the method slot leaves nothing to call. The value must still reach the game's
  // variable, and no call through address 0 may be tried.
  guest_write32(kMethods + 0x208, 0);
  start(2);
  EXPECT_TRUE(seen.pushed.empty());
  EXPECT_FLOAT_EQ(guest_read_f32(0x342724), 2.0f);
  guest_write32(0x41A06C, 0x00FFFFFE);  // a view object past the end of memory
  // A four-byte read at 0x00FFFFFE crosses the end of memory at 0x01000000, so no method can be
  // found through this view; only the variable changes.
  patch_push_aspect(1.25f);
  EXPECT_FLOAT_EQ(guest_read_f32(0x342724), 1.25f);
}

// The scale undoes the wider view, 1.7777778 / 2.3703704 = 0.75, while the shift picks the edge
// that stays fixed: -1 for left, 1 for right, 0 for the centre. Turning HUD edges off changes the
// shift alone. A sprite in the middle row, or one 490 of 640 pixels wide, also stays centred.
TEST_F(Wide, At21To9HudSpritesAreScaledAboutTheirNearestEdge) {
  start(2);
  struct Case {
    const char *what;
    Quad q;
    uint8_t hud_edges;
    float shift;
  } cases[] = {
      {"top left", {10, 10, 100, 40}, 1, -1},
      {"top centre", {250, 10, 390, 40}, 1, 0},
      {"top right", {540, 10, 630, 40}, 1, 1},
      {"bottom left", {10, 400, 100, 470}, 1, -1},
      {"middle row, left", {10, 200, 100, 260}, 1, 0},
      {"top left without HUD edges", {10, 10, 100, 40}, 0, 0},
      {"wider than two thirds", {10, 10, 500, 40}, 1, 0},
  };
  for (const Case &c : cases) {
    settings_get()->hud_edges = c.hud_edges;
    sprite({c.q});
    // Neither 0 nor 9 is a result expected here, so an output left unwritten fails the checks.
    float scale = 0, shift = 9;
    adjust(4, &scale, &shift);
    EXPECT_FLOAT_EQ(scale, 0.75f) << c.what;
    EXPECT_FLOAT_EQ(shift, c.shift) << c.what;
  }
}

// A draw is recognised by the return address on top of the guest stack together with the vertex
// format. Each case spoils one of the two: the address is one byte off, bit 0 marks a vertex
// program, or 0x42 has plain positions in place of transformed ones. A refused draw gets the
// neutral scale 1 and shift 0.
TEST_F(Wide, OnlyTheSpriteRoutinesPretransformedDrawsAreAdjusted) {
  start(2);
  struct Case {
    const char *what;
    uint32_t fvf, ret;
  } cases[] = {
      {"another caller", kFvf, 0x6A24C},
      {"a vertex program", kFvf | 1, 0x6A24B},
      {"untransformed vertices", 0x42, 0x6A24B},
  };
  for (const Case &c : cases) {
    d3d_shadow<0>().vertex_shader = c.fvf;
    sprite({{10, 10, 100, 40}}, 0xFF000000, c.ret);
    float scale = 0, shift = 9;
    adjust(4, &scale, &shift);
    EXPECT_FLOAT_EQ(scale, 1) << c.what;
    EXPECT_FLOAT_EQ(shift, 0) << c.what;
  }
  d3d_shadow<0>().vertex_shader = kFvf;
  sprite({{10, 10, 100, 40}});
  float scale = 0, shift = 9;
  widescreen_adjust_sprite<1>(kVerts, kStride, 0, 4, &scale, &shift);
  EXPECT_FLOAT_EQ(scale, 1) << "program 1's sprite routine matches no draw";
  adjust(0, &scale, &shift);
  EXPECT_FLOAT_EQ(scale, 1) << "no vertices";
}

TEST_F(Wide, At16To9And4To3NoSpriteIsScaledButTinyUntexturedSpritesAreStillDropped) {
  for (int32_t aspect : {1, 0}) {
    // Start-up fixes the mode, so the second pass could not switch to 4:3 without a reset.
    widescreen_reset();
    start(aspect);
    EXPECT_EQ(widescreen_enabled(), aspect != 0);
    sprite({{10, 10, 100, 40}});
    float scale = 0, shift = 9;
    adjust(4, &scale, &shift);
    EXPECT_FLOAT_EQ(scale, 1) << aspect;
    // This sprite is 1.5 by 1 pixels. Dropping it does not depend on the wide view, so it must
    // happen in both modes.
    sprite({{100, 100, 101.5f, 101}});
    EXPECT_TRUE(widescreen_drop_tiny_sprite<0>(kVerts, kStride, 0, 4)) << aspect;
  }
  EXPECT_TRUE(seen.pushed.empty());
}

// The limit is strict: 1.9 pixels is dropped, exactly 2 is kept. The caller is read from the word
// above the saved frame pointer, at ebp + 4, so the frame address must be plausible before it is
// read. Each refusing case differs from an accepted draw in one respect only.
TEST_F(Wide, ATinySpriteIsDroppedOnlyUntexturedFromTheSpriteRoutinesUsualCaller) {
  struct Case {
    const char *what;
    Quad q;
    uint32_t count, stride, texture, frame, caller;
    bool drop;
  } cases[] = {
      {"tiny", {100, 100, 101.9f, 101.9f}, 4, kStride, 0, kFrame, 0x6A4D6, true},
      {"two pixels wide", {100, 100, 102, 101}, 4, kStride, 0, kFrame, 0x6A4D6, false},
      {"textured", {100, 100, 101, 101}, 4, kStride, 0x00710000, kFrame, 0x6A4D6, false},
      {"seven vertices", {100, 100, 101, 101}, 7, kStride, 0, kFrame, 0x6A4D6, false},
      {"no vertices", {100, 100, 101, 101}, 0, kStride, 0, kFrame, 0x6A4D6, false},
      {"a stride below 16", {100, 100, 101, 101}, 4, 12, 0, kFrame, 0x6A4D6, false},
      {"another caller", {100, 100, 101, 101}, 4, kStride, 0, kFrame, 0x6A4D7, false},
      {"an unaligned frame", {100, 100, 101, 101}, 4, kStride, 0, kFrame + 2, 0x6A4D6, false},
      {"a frame below 0x10000", {100, 100, 101, 101}, 4, kStride, 0, 0xFFFC, 0x6A4D6, false},
      {"a frame past the end of memory", {100, 100, 101, 101}, 4, kStride, 0, 0x03FFFFFC, 0x6A4D6, false},
  };
  for (const Case &c : cases) {
    d3d_shadow<0>().stage_texture[0] = c.texture;
    // Two quads give eight valid vertices, so the case of seven is refused for its count and not
    // for missing data.
    sprite({c.q, c.q});
    // This must follow sprite(), which writes the usual caller and sets ebp itself. Frames inside
    // memory get the case's caller even when unaligned or too low, so those are refused for their
    // address alone. A write past the end of memory is skipped.
    if (c.frame + 4 < (16u << 20)) guest_write32(c.frame + 4, c.caller);
    guest_state().ebp = c.frame;
    EXPECT_EQ(widescreen_drop_tiny_sprite<0>(kVerts, c.stride, 0, c.count), c.drop) << c.what;
    EXPECT_FALSE(widescreen_drop_tiny_sprite<1>(kVerts, c.stride, 0, c.count)) << c.what;
  }
}

TEST_F(Wide, CutsceneBarsAreDroppedAndHoldTheHudEdgesOffForThatFrameAndTheNext) {
  LogCapture log;
  start(2);
  const std::vector<Quad> bars = {{0, 0, 640, 60}, {0, 420, 640, 480}};
  sprite(bars);
  EXPECT_TRUE(widescreen_drop_cutscene_bars<0>(kVerts, kStride, 0, 8));
  // The logged colour has lost its alpha, so 0xFF000000 shows as 00000000. The two numbers are the
  // bars' inner edges, the bottom of the upper one and the top of the lower one.
  EXPECT_TRUE(log.has("widescreen: cutscene bars dropped (color 00000000, 60.0 420.0)"));
  EXPECT_TRUE(widescreen_hud_edges_suspended<0>());
  // The hold starts at the draw and survives this first swap, so it covers the whole next frame.
  // The second swap, with no bars drawn in between, releases it.
  swap();
  EXPECT_TRUE(log.has("widescreen: HUD Edges off at frame 77: the cutscene bars"));
  float scale = 0, shift = 9;
  sprite({{10, 10, 100, 40}});
  adjust(4, &scale, &shift);
  EXPECT_FLOAT_EQ(scale, 0.75f);
  EXPECT_FLOAT_EQ(shift, 0) << "the edges are held off the frame after the bars";
  swap();
  EXPECT_FALSE(widescreen_hud_edges_suspended<0>());
  EXPECT_TRUE(log.has("widescreen: HUD Edges on at frame 77"));
  // The vertices and return address from the last sprite() are still in place, so the same draw
  // now gets its left edge back.
  adjust(4, &scale, &shift);
  EXPECT_FLOAT_EQ(shift, -1);
  // Bars in the other order are the same bars.
  sprite({bars[1], bars[0]});
  EXPECT_TRUE(widescreen_drop_cutscene_bars<0>(kVerts, kStride, 0, 8));
}

TEST_F(Wide, DrawsThatAreNotTwoBlackFullWidthBarsAreDrawn) {
  start(2);
  struct Case {
    const char *what;
    std::vector<Quad> quads;
    uint32_t colour;
    const char *line;
  } cases[] = {
      {"not black", {{0, 0, 640, 60}, {0, 420, 640, 480}}, 0xFF010000,
       "widescreen: cutscene bars not black (color ff010000, 0.0 0.0)"},
      {"not the whole width", {{0, 0, 600, 60}, {0, 420, 640, 480}}, 0xFF000000,
       "widescreen: cutscene bars not the whole width (color 00000000, 0.0 600.0)"},
      {"the top bar too tall", {{0, 0, 640, 170}, {0, 420, 640, 480}}, 0xFF000000,
       "widescreen: cutscene bars not two bars (color 00000000, 170.0 420.0)"},
      {"the bottom bar short of the bottom", {{0, 0, 640, 60}, {0, 420, 640, 470}}, 0xFF000000, nullptr},
  };
  LogCapture log;
  for (const Case &c : cases) {
    sprite(c.quads, c.colour);
    EXPECT_FALSE(widescreen_drop_cutscene_bars<0>(kVerts, kStride, 0, 8)) << c.what;
    // The last case expects no line because it is refused for the same reason as the case before
    // it, which has just been logged.
    if (c.line) {
      EXPECT_TRUE(log.has(c.line)) << c.what;
    }
  }
  EXPECT_EQ(log.count("cutscene bars not two bars"), 1) << "the same text twice in a row is logged once";
  sprite({{0, 0, 640, 60}, {0, 420, 640, 480}});
  EXPECT_FALSE(widescreen_drop_cutscene_bars<0>(kVerts, kStride, 0, 4)) << "four vertices are no bars";
  // Refused draws must not start the hold, or ordinary sprites would switch the HUD edges off.
  EXPECT_FALSE(widescreen_hud_edges_suspended<0>());
}

TEST_F(Wide, ADarkFullScreenSpriteInMoreThan19FramesRunningHoldsTheHudEdgesOff) {
  LogCapture log;
  start(2);
  float scale = 0, shift = 9;
  for (int frame = 1; frame <= 21; frame++) {
    sprite({{0, 0, 640, 480}}, 0xFF202020);
    adjust(4, &scale, &shift);
    EXPECT_FLOAT_EQ(scale, 1) << "a full-width sprite is not scaled";
    // A second draw in the same frame must not lengthen the run. Counted twice, it would pass 19
    // in frame 10 instead of frame 20.
    adjust(4, &scale, &shift);  // noted once a frame
    swap();
    EXPECT_EQ(widescreen_hud_edges_suspended<0>(), frame > 19) << frame;
  }
  EXPECT_TRUE(log.has("widescreen: HUD Edges off at frame 77: a full-screen sprite, 4 vertices, texture 00000000, color "
                      "ff202020"));
  // One frame without the sprite ends the run, and the count starts again from nothing.
  swap();  // it disappears
  EXPECT_FALSE(widescreen_hud_edges_suspended<0>());
  // A bright untextured full-screen sprite is no reason; a textured one is.
  for (int frame = 1; frame <= 21; frame++) {
    sprite({{0, 0, 640, 480}}, 0xFFFFFFFF);
    adjust(4, &scale, &shift);
    swap();
  }
  EXPECT_FALSE(widescreen_hud_edges_suspended<0>());
  d3d_shadow<0>().stage_texture[0] = 0x00710000;
  // The log shows the word at offset 4 of the texture object, 0abc0000, and not the object's
  // address 00710000.
  guest_write32(0x00710004, 0x0ABC0000);
  for (int frame = 1; frame <= 21; frame++) {
    sprite({{0, 0, 640, 480}}, 0xFFFFFFFF);
    adjust(4, &scale, &shift);
    swap();
  }
  EXPECT_TRUE(widescreen_hud_edges_suspended<0>());
  EXPECT_TRUE(log.has("widescreen: HUD Edges off at frame 77: a full-screen sprite, 4 vertices, texture 0abc0000, color "
                      "ffffffff"));
}

TEST_F(Wide, VerticesPastTheEndOfMemoryReadAsZero) {
  start(2);
  float scale = 0, shift = 9;
  hook_stack(kTop, 0x6A24B, {});
  // No vertices are laid out, only the return address. Vertices read as zero make a sprite of no
  // width, which still gets the HUD scale.
  widescreen_adjust_sprite<0>(0xFFFFFF00, 0x1000, 0, 4, &scale, &shift);
  EXPECT_FLOAT_EQ(scale, 0.75f);
  // Four strides of 0x40000000 make 2^32, which is 0 in 32 bits. All-zero vertices are black but
  // have no width, so they are not bars.
  EXPECT_FALSE(widescreen_drop_cutscene_bars<0>(0x00FFFFF0, 0x40000000, 1, 8));
}

TEST_F(Wide, ProgramOnesHudPolygonsOfTheCaptureFrameAreLogged) {
  constexpr uint32_t kVertsArg = 0x00510000, kMatrix = 0x00520000;
  // Sixteen words are written but the log shows twelve, up to 0000010b, so the dump has a fixed
  // length.
  for (uint32_t i = 0; i < 16; i++) guest_write32(kVertsArg + 4 * i, 0x100 + i);
  for (uint32_t i = 0; i < 4; i++) guest_write32(kMatrix + 4 * i, 0x200 + i);
  LogCapture log;
  hook_stack(kTop, 0x16A500, {kVertsArg, kMatrix, 3, 4});
  widescreen_log_hud_poly<1>();
  EXPECT_EQ(log.count_prefix("ts1 hud poly"), 0) << "not the capture frame";
  capture = true;
  widescreen_log_hud_poly<1>();
  EXPECT_TRUE(log.has("ts1 hud poly from 0016a500: 00510000 00520000 00000003 00000004 | v 00000100 00000101 00000102 "
                      "00000103 00000104 00000105 00000106 00000107 00000108 00000109 0000010a 0000010b | m 00000200 "
                      "00000201 00000202 00000203"));
  hook_stack(kTop, 0x16A9C2, {kVertsArg, kMatrix, 3, 4});
  widescreen_log_hud_poly<1>();
  // The dump stops at the end of memory, leaving two words, and a null matrix leaves nothing after
  // the m.
  hook_stack(kTop, 0x16A500, {0x00FFFFF8, 0, 3, 4});  // two words before the end of memory, no matrix
  widescreen_log_hud_poly<1>();
  EXPECT_TRUE(log.has("ts1 hud poly from 0016a500: 00fffff8 00000000 00000003 00000004 | v 00000000 00000000 | m"));
  widescreen_log_hud_poly<0>();
  // The two lines come from the calls returning to 0x16A500 with capture on. The call returning to
  // 0x16A9C2 and the one for program 0 add none.
  EXPECT_EQ(log.count_prefix("ts1 hud poly"), 2);
}

}  // namespace
