// Blended in-between frames of CPU-vertex draws: two frames paired by interpolation's pairing, the
// newer drawn by frame execution on lavapipe at blend factors 0, 0.5 and 1 and read back.
#include <gtest/gtest.h>

#include <vector>

#include "frame_run_fixture.h"
#include "gfx/interp.h"
#include "pair_frame.h"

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

class InterpBlend : public FrameRun {
 protected:
  // The leftmost red column of every row the triangle covers; -1 when no row has red.
  int left_edge(const std::vector<Rgba> &px, int *rows) {
    int side = gfx_scaled(kSide), edge = -1;
    *rows = 0;
    for (int y = 0; y < side; y++) {
      for (int x = 0; x < side; x++) {
        if (!(px[y * side + x] == kRed)) continue;
        if (edge >= 0 && edge != x) return -2;  // rows disagree: not the translated triangle
        edge = x;
        ++*rows;
        break;
      }
    }
    return edge;
  }
  void pair_and_upload(TestFrame &before, TestFrame &now) {
    interp_reset_for_test();
    interp_pair_frame(before.record(), now.record());
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
    ASSERT_TRUE(gfx_upload_record(cmd, before.record()));
    submit_and_wait(cmd);
    gfx_partner = &before.rec;
  }
  void TearDown() override {
    gfx_partner = nullptr;
    gfx_blend_t = 1;
    FrameRun::TearDown();
  }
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
  const struct {
    float t;
    int edge;
  } cases[] = {{0.0f, 1}, {0.5f, 6}, {1.0f, 11}};
  for (auto k : cases) {
    gfx_blend_t = k.t;
    int rows;
    EXPECT_EQ(left_edge(run(now), &rows), k.edge) << "t " << k.t;
    EXPECT_GE(rows, 8) << "t " << k.t;
  }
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
  for (float t : {0.0f, 0.5f}) {
    gfx_blend_t = t;
    int rows;
    EXPECT_EQ(left_edge(run(now), &rows), 11) << "t " << t;
    EXPECT_GE(rows, 8) << "t " << t;
  }
}

}  // namespace
