// Frame execution in the two modes a slow driver turns on. Background mode makes no pipeline on
// the main thread: a draw whose pipeline is missing is queued and left out until a frame start has
// collected it. Wait mode draws nothing with the fragment interpreter in place of a setup's own
// shader still to come, except on a target not drawn every frame, whose pipeline is made in place;
// a program draw is waited for only while its own shader is still to come.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include "frame_run_fixture.h"
#include "gfx/pipeline_queue.h"
#include "gfx/pipelines.h"
#include "gfx/render_targets.h"
#include "gfx/vsh_ready.h"
#include "gfx/vsh_spec/vsh_spec.h"
#include "program_draw_fixture.h"

namespace {

// The modes are set by hand here; the test device keeps the automatic switches off.
template <class Fixture>
class Modes : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    saved = gfx_switches;
  }
  void TearDown() override {
    vsh_spec_set_enabled(false);
    Fixture::TearDown();
    gfx_switches = saved;
  }
  // Runs the frame until its centre pixel is `want`, at most about 4 s; the runs it took.
  int runs_until(TestFrame &f, Rgba want, uint32_t side = kSide) {
    for (int n = 1; n <= 2000; n++) {
      std::vector<Rgba> px = this->run(f);
      if (px[(side / 2) * side + side / 2] == want) return n;
      SDL_Delay(2);
    }
    return 0;
  }
  GfxSwitches saved;
};

using PipelineModes = Modes<FrameRun>;

TEST_F(PipelineModes, BackgroundModeLeavesADrawOutUntilItsQueuedPipelineIsCollected) {
  gfx_switches.background_pipelines = true;
  vsh_spec_set_enabled(false);  // no own shaders: only the interpreter's pipeline is missing
  start();
  TestFrame &f = frame();
  f.clear(0xFF0000FF);
  f.quad(-1, 1, 0.5f, 0xFF00FF00);
  std::vector<Rgba> first = run(f);
  EXPECT_EQ(at(first, kSide / 2, kSide / 2), kBlue) << "left out while its pipeline is made";
  EXPECT_EQ(gfx_stats.left_out.load(), 1u);
  EXPECT_EQ(gfx_pipeline_count(), 0u) << "nothing made on the main thread";
  int runs = runs_until(f, kGreen);
  EXPECT_GE(runs, 1) << "drawn once a frame start collected the pipeline";
  EXPECT_EQ(gfx_pipeline_count(), 1u);
  EXPECT_EQ(gfx_stats.background_made.load(), 1u);
}

TEST_F(PipelineModes, WaitModeDrawsASetupOnlyWithItsOwnFragmentShader) {
  gfx_switches.fs_wait = true;
  vsh_spec_set_enabled(true);
  start();
  TestFrame &f = frame();
  f.clear(0xFF0000FF);
  FrameCommand &c = f.quad(-1, 1, 0.5f, 0xFF00FF00);
  PipelineKey interpreter = gfx_pipeline_key(c.state, false, 0, false);
  EXPECT_EQ(at(run(f), kSide / 2, kSide / 2), kBlue) << "left out while the setup's shader is made";
  EXPECT_GE(runs_until(f, kGreen), 1);
  EXPECT_NE(f.commands[1].fragment_key, 0u);
  PipelineKey own = interpreter;
  own.fragment_key = f.commands[1].fragment_key;
  EXPECT_NE(gfx_find_pipeline(own), nullptr);
  EXPECT_EQ(gfx_find_pipeline(interpreter), nullptr) << "no interpreter's pipeline in between";
  EXPECT_GE(gfx_stats.left_out.load(), 1u);
  EXPECT_EQ(gfx_stats.made_in_place.load(), 0u);
}

TEST_F(PipelineModes, WaitModeMakesThePipelineInPlaceOnATargetNotDrawnRecently) {
  gfx_switches.fs_wait = true;
  vsh_spec_set_enabled(true);
  start();
  SurfaceRef surface = linear_surface(0x00400000, kSide, kSide);
  TestFrame &f = frame();
  f.switch_to(surface);
  f.clear(0xFF0000FF);
  f.quad(-1, 1, 0.5f, 0xFF00FF00);
  // The setup's shader is still being made at the first run: the target has not been drawn
  // before, so its picture would be lost, and the draw takes the interpreter made in place.
  run(f);
  RenderTarget *t = gfx_find_render_target(0x00400000, kSide, kSide);
  ASSERT_NE(t, nullptr);
  std::vector<Rgba> own = pixels(t->colour);
  EXPECT_EQ(own[(kSide / 2) * kSide + kSide / 2], kGreen);
  EXPECT_EQ(gfx_stats.made_in_place.load(), 1u);
  EXPECT_EQ(gfx_stats.left_out.load(), 0u);
}

TEST_F(PipelineModes, WithoutBuildersBothModesGiveWayToPipelinesMadeHere) {
  if (gfx_pipeline_builders_started()) GTEST_SKIP() << "an earlier test of this process started the builders";
  gfx_pipeline_builders_refuse_for_test(true);
  gfx_switches.background_pipelines = gfx_switches.fs_wait = true;
  vsh_spec_set_enabled(true);
  start();
  TestFrame &f = frame();
  f.clear(0xFF0000FF);
  f.quad(-1, 1, 0.5f, 0xFF00FF00);
  // Left out while the setup's shader is made; the first job queued finds no builder, and from
  // then on nothing waits for one.
  for (int i = 0; i < 2000 && !gfx_pipeline_builders_failed(); i++) {
    run(f);
    SDL_Delay(2);
  }
  EXPECT_TRUE(gfx_pipeline_builders_failed());
  EXPECT_FALSE(gfx_pipeline_background_mode());
  EXPECT_FALSE(gfx_pipeline_wait_mode());
  EXPECT_EQ(at(run(f), kSide / 2, kSide / 2), kGreen) << "drawn, with a pipeline made on the main thread";
  gfx_pipeline_builders_refuse_for_test(false);
}

using ProgramModes = Modes<ProgramPath>;

TEST_F(ProgramModes, WaitModeDrawsAProgramWithoutAnOwnShaderToComeOnTheInterpreter) {
  gfx_switches.fs_wait = true;  // own shaders off (the fixture): nothing is to come
  start();
  TestFrame &f = frame();
  f.clear(0xFF000000);
  program_draw(f);
  draw(f);
  EXPECT_EQ(path_draws(1), 1u);
  EXPECT_EQ(gfx_stats.left_out.load(), 0u);
}

}  // namespace
