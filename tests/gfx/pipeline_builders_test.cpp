// The background pipeline builders on the GPU across a release of the renderer: a pipeline being
// made from the renderer's shaders when the renderer is released is finished first, with those
// shaders and that device still there, and released with the renderer.
#include <gtest/gtest.h>

#include <atomic>

#include "frame_run_fixture.h"
#include "gfx/pipeline_queue.h"
#include "host/clock.h"

namespace {

std::atomic<int> phase;  // 0 waiting, 1 a builder took the job, 2 the renderer is being released
std::atomic<bool> renderer_there;
std::atomic<GpuGraphicsPipeline *> made;

// The real make function, begun once the test is about to release the renderer and given time to
// get under way: a release that does not wait for it frees the shaders and the device under it.
GpuGraphicsPipeline *late_make(const PipelineKey &key, GpuShader *own_vertex, GpuShader *own_fragment) {
  phase = 1;
  for (int i = 0; i < 10000 && phase.load() != 2; i++) host_delay_ns(1000000);
  host_delay_ns(50000000);
  renderer_there = gfx_r.device != nullptr && gfx_r.cpu_vertex_vs != nullptr && gfx_r.ff_fs != nullptr;
  GpuGraphicsPipeline *p = gfx_make_pipeline(key, own_vertex, own_fragment);
  made = p;
  return p;
}

class PipelineBuilders : public FrameRun {
 protected:
  void TearDown() override {
    gfx_set_pipeline_maker_for_test(nullptr);
    FrameRun::TearDown();
  }
};

TEST_F(PipelineBuilders, ARendererReleasedWhileABuilderMakesAPipelineWaitsForItAndReleasesIt) {
  start();
  phase = 0;
  renderer_there = false;
  made = nullptr;
  gfx_set_pipeline_maker_for_test(late_make);
  TestFrame scratch;
  PipelineKey key = gfx_pipeline_key(scratch.quad(-1, 1, 0, 0xFF0000FF).state, false, 0, false);
  gfx_queue_interpreter_pipeline(key);
  ASSERT_GE(gfx_pipeline_builders_started(), 1u);
  for (int i = 0; i < 10000 && phase.load() != 1; i++) host_delay_ns(1000000);
  ASSERT_EQ(phase.load(), 1) << "a builder took the job";
  phase = 2;
  gfx_renderer_release_for_test();
  EXPECT_TRUE(renderer_there.load()) << "the renderer's shaders and device were released under the builder";
  EXPECT_NE(made.load(), nullptr);
  EXPECT_EQ(gfx_pipeline_jobs_outstanding(), 0u);
  // The device's teardown (the fixture's) fails on validation messages, a pipeline left over among them.
}

}  // namespace
