// Frame execution on synthetic records, drawn on lavapipe into the main frame target and read back:
// clears as load operations, CPU-vertex draws at a vertex offset, depth in both directions, an
// empty frame, guarded index ranges, a surface's own target, blending with a partner frame, and 4x
// multisampling.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "frame_run_fixture.h"
#include "gfx/frame_record.h"
#include "gfx/frame_run.h"
#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "gfx/pipelines.h"
#include "gfx/render_targets.h"
#include "gfx/renderer.h"
#include "gfx/texture_cache.h"
#include "gfx/texture_formats.h"
#include "guest/guest_access.h"
#include "support/guest_memory_fixture.h"
#include "support/gpu_fixture.h"
#include "support/log_capture.h"
#include "test_settings.h"

namespace {

TEST_F(FrameRun, ClearThenADrawAtAVertexOffset) {
  settings.render_scale = 2;
  start();
  TestFrame &f = frame();
  f.clear(0xFF0000FF);
  f.quad(-1, 0, 0.5f, 0xFFFF0000, 100);  // the left half, its vertices from 100 on
  ASSERT_EQ(f.commands.back().vertex_start, 100u);
  std::vector<Rgba> px = run(f);
  EXPECT_EQ(at(px, 1, 4), kRed);
  EXPECT_EQ(at(px, 6, 4), kBlue);
  EXPECT_EQ(gfx_stats.recorded_draws.load(), 1u);
}

TEST_F(FrameRun, TheNearerDrawWinsInEitherOrderWithDepthReversedOrNot) {
  for (uint8_t reversed : {0, 1}) {
    settings.depth_reversed = reversed;
    start();
    ASSERT_EQ(gfx_depth_reversed(), reversed != 0);
    TestFrame &near_first = frame(), &far_first = frame();
    near_first.clear(0xFF000000);
    near_first.quad(-1, 1, 0.2f, 0xFF00FF00, 0, true);
    near_first.quad(-1, 1, 0.8f, 0xFFFF0000, 0, true);
    far_first.clear(0xFF000000);
    far_first.quad(-1, 1, 0.8f, 0xFFFF0000, 0, true);
    far_first.quad(-1, 1, 0.2f, 0xFF00FF00, 0, true);
    EXPECT_EQ(at(run(near_first), 4, 4), kGreen) << "reversed " << int(reversed);
    EXPECT_EQ(at(run(far_first), 4, 4), kGreen) << "reversed " << int(reversed);
    for (TestFrame &t : frames) gfx_release_record_buffers(&t.rec);
    frames.clear();
    gfx_renderer_release_for_test();
    gfx_renderer_use_device_for_test(dev);
  }
}

// The console's flags: 0x1 clears depth alone, so a farther draw after it is drawn again.
TEST_F(FrameRun, ADepthOnlyClearResetsDepthAndKeepsTheColour) {
  start();
  TestFrame &f = frame();
  f.clear(0xFF000000);
  f.quad(-1, 1, 0.2f, 0xFFFF0000, 0, true);
  f.quad(-1, 0, 0.8f, 0xFF00FF00, 0, true);  // behind the red: hidden
  f.clear(0xFF0000FF, 1, 0x1);
  f.quad(0, 1, 0.8f, 0xFF00FF00, 0, true);  // the right half, in front of the cleared depth
  std::vector<Rgba> px = run(f);
  EXPECT_EQ(at(px, 1, 4), kRed);    // colour kept by the depth-only clear
  EXPECT_EQ(at(px, 6, 4), kGreen);  // depth cleared
}

// A stream's upload covers its bytes, the zero tail and the rounding to whole words: 13 bytes go
// up as 24, so the 11 after them are zeros and the buffer's older bytes past 24 stay.
TEST_F(FrameRun, AStreamOfThirteenBytesIsUploadedAsTwentyFour) {
  start();
  TestFrame &f = frame();
  f.clear(0xFF000000);
  f.quad(-1, 1, 0.5f, 0xFFFF0000);
  std::vector<uint8_t> stream(64, 0xFF);
  FrameRecord *rec = f.record();
  rec->stream_data = stream.data();
  rec->stream_bytes = rec->stream_capacity = 64;
  GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
  ASSERT_TRUE(gfx_upload_record(cmd, rec));
  submit_and_wait(cmd);
  for (uint32_t i = 0; i < 13; i++) stream[i] = (uint8_t)(i + 1);
  rec->stream_bytes = rec->stream_capacity = 13;
  rec->gpu_filled = 0;
  cmd = gpu_acquire_command_buffer(dev);
  ASSERT_TRUE(gfx_upload_record(cmd, rec));
  submit_and_wait(cmd);
  std::vector<uint8_t> up = download_buffer(rec->gpu_stream_data, 64);
  for (uint32_t i = 0; i < 64; i++)
    EXPECT_EQ(up[i], i < 13 ? i + 1 : i < 24 ? 0 : 0xFF) << "byte " << i;
  rec->stream_data = nullptr;
}

TEST_F(FrameRun, AnEmptyFrameLeavesTheTargetAsItWas) {
  start();
  std::vector<Rgba> before(gfx_scaled(kSide) * gfx_scaled(kSide), Rgba{10, 20, 30, 255});
  uint32_t w = gpu_texture_width(gfx_r.main_colour);
  upload(gfx_r.main_colour, {0, 0, 0, w, w}, before.data(), w * w * 4);
  TestFrame &f = frame();
  EXPECT_EQ(run(f), before);
  EXPECT_EQ(gfx_stats.passes[0].load(), 0u);
}

TEST_F(FrameRun, DrawsWhoseIndicesLeaveTheRecordAreLeftOut) {
  settings.render_scale = 2;
  start();
  LogCapture log;
  TestFrame &f = frame();
  f.clear(0xFF0000FF);
  f.quad(-1, 1, 0.5f, 0xFFFF0000).cpu_index_count = 600;
  f.quad(-1, 1, 0.5f, 0xFFFF0000).vertex_start = 1u << 30;
  std::vector<Rgba> px = run(f);
  EXPECT_EQ(at(px, 4, 4), kBlue);
  EXPECT_EQ(gfx_stats.recorded_draws.load(), 0u);
  EXPECT_EQ(log.count("gfx: a draw's indices leave its frame's arrays"), 1);
}

TEST_F(FrameRun, ClearsAndDrawsIntoASurfaceLandInItsTargetNotOnTheBackBuffer) {
  settings.render_scale = 2;
  start();
  TestFrame &f = frame();
  SurfaceRef surface = linear_surface(0x00400000, kSide, kSide);
  f.clear(0xFF00FF00);
  f.switch_to(surface);
  f.clear(0xFFFF0000);
  f.quad(0, 1, 0.5f, 0xFF0000FF);  // the right half of the surface
  f.switch_to({});
  f.quad(0, 1, 0.5f, 0xFF0000FF);  // the right half of the back buffer
  std::vector<Rgba> px = run(f);
  EXPECT_EQ(at(px, 1, 4), kGreen);
  EXPECT_EQ(at(px, 6, 4), kBlue);
  RenderTarget *t = gfx_find_render_target(0x00400000, kSide, kSide);
  ASSERT_NE(t, nullptr);
  std::vector<Rgba> own = pixels(t->colour);
  EXPECT_EQ(at(own, 1, 4), kRed);
  EXPECT_EQ(at(own, 6, 4), kBlue);
  EXPECT_EQ(gfx_stats.recorded_draws.load(), 2u);
}

TEST_F(FrameRun, AnInBetweenFrameBlendsPairedVerticesWithItsPartners) {
  settings.render_scale = 2;
  start();
  TestFrame &partner = frame(), &f = frame();
  partner.quad(-1, 0, 0.5f, 0xFFFF0000, 3);  // the left half, from vertex 3
  f.clear(0xFF000000);
  f.quad(0, 1, 0.5f, 0xFFFF0000);  // the right half
  GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
  ASSERT_TRUE(gfx_upload_record(cmd, partner.record()));
  submit_and_wait(cmd);
  std::vector<BlendCase> cases(std::begin(kHalfwayCases), std::end(kHalfwayCases));
  for (BlendCase &k : cases)
    if (k.partner >= 0) k.partner = 3;  // the partner's first vertex
  cases.push_back({900, 0.5f, 4, 8});  // past the partner's vertices: unpaired
  gfx_partner = &partner.rec;
  for (const BlendCase &k : cases) {
    f.commands[1].partner_first_vertex = k.partner;
    gfx_blend_t = k.t;
    expect_red_columns(run(f), k);
  }
  gfx_partner = nullptr;
  gfx_blend_t = 1;
}

TEST_F(FrameRun, FourSamplesResolveIntoTheMainTarget) {
  settings.msaa = 4;
  settings.render_scale = 2;
  start();
  ASSERT_EQ(gfx_r.samples, 4);
  ASSERT_NE(gfx_r.main_msaa, nullptr);
  TestFrame &f = frame();
  f.clear(0xFF000000);
  // A triangle whose slanted edge crosses pixel centres: edge pixels get partial coverage.
  f.quad(-1, 1, 0.5f, 0xFFFFFFFF);
  f.indices.resize(f.indices.size() - 3);
  f.commands.back().cpu_index_count = 3;
  std::vector<Rgba> px = run(f);
  EXPECT_EQ(at(px, 0, 7), (Rgba{255, 255, 255, 255}));  // inside, bottom left
  EXPECT_EQ(at(px, 7, 0), (Rgba{0, 0, 0, 255}));        // outside, top right
  int partial = 0;
  for (const Rgba &p : px) partial += p.r > 0 && p.r < 255;
  EXPECT_GT(partial, 0) << "the diagonal edge has blended pixels";
}

// ---- textures ----
const uint32_t kTexture = 0x00010000;  // guest address; its data is read in the contiguous window
const uint32_t kWindow = 0x80000000, kWindowBytes = 0x20000;

class TexturedFrame : public WindowFrame {
 protected:
  TexturedFrame() : WindowFrame(kWindowBytes) {}
  void SetUp() override {
    WindowFrame::SetUp();
    settings.render_scale = 2;
    start();
  }
  // A 2x2 swizzled A8R8G8B8 texture of these texels (top left, top right, bottom left, right).
  void write_texture(uint32_t address, const Rgba texels[4]) {
    for (uint32_t y = 0; y < 2; y++)
      for (uint32_t x = 0; x < 2; x++) {
        const Rgba &t = texels[y * 2 + x];
        uint8_t *p = mem.host(kWindow | address) + 4 * texfmt_swizzle_offset(x, y, 2, 2);
        p[0] = t.b, p[1] = t.g, p[2] = t.r, p[3] = t.a;
      }
  }
  // A full-target quad that shows stage 0's texture, point-sampled.
  TestFrame &textured(uint32_t address, uint32_t format) {
    TestFrame &f = frame();
    f.clear(0xFF000000);
    DrawState &s = f.quad(-1, 1, 0.5f, 0xFF000000).state;
    s.ff.color_op[0][1] = s.ff.alpha_op[0][1] = 2;  // the texture
    s.ff.stage_misc[0][1] = 1;
    s.ff.tc_scale[0][0] = s.ff.tc_scale[0][1] = 1;
    s.stages[0] = {address, format, 0, 1, 1, 0, 1, 1, {}};
    return f;
  }
  static const uint32_t kFormat2x2 = 0x06u << 8 | 1u << 16 | 1u << 20 | 1u << 24;
};

const Rgba kTexels[4] = {{200, 30, 40, 255}, {20, 180, 60, 255}, {10, 40, 220, 255}, {230, 220, 20, 255}};

TEST_F(TexturedFrame, AGuestTextureIsDrawnAndUploadedOnlyWhenItChanges) {
  write_texture(kTexture, kTexels);
  TestFrame &f = textured(kTexture, kFormat2x2);
  f.handed_over();
  EXPECT_EQ(f.rec.upload_count, 1);
  EXPECT_EQ(gfx_texture_entry_count(), 1u);
  std::vector<Rgba> px = run(f, true);
  EXPECT_EQ(at(px, 1, 1), kTexels[0]);
  EXPECT_EQ(at(px, 6, 1), kTexels[1]);
  EXPECT_EQ(at(px, 1, 6), kTexels[2]);
  EXPECT_EQ(at(px, 6, 6), kTexels[3]);

  f.handed_over();  // the same data again: nothing to upload, the same texture
  EXPECT_EQ(f.rec.upload_count, 0);
  EXPECT_EQ(at(run(f, true), 6, 6), kTexels[3]);

  Rgba changed[4] = {kTexels[0], kTexels[1], kTexels[2], {1, 2, 3, 255}};
  write_texture(kTexture, changed);
  f.handed_over();
  EXPECT_EQ(f.rec.upload_count, 1);
  px = run(f, true);
  EXPECT_EQ(at(px, 6, 6), (Rgba{1, 2, 3, 255}));
  EXPECT_EQ(at(px, 1, 1), kTexels[0]);
  EXPECT_EQ(gfx_texture_entry_count(), 1u);
}

TEST_F(TexturedFrame, ATextureLeavingGuestMemoryIsDrawnWhiteWithoutReadingIt) {
  LogCapture log;
  // 64 x 64 texels of 4 bytes from 4 KiB before the window's end.
  uint32_t format = 0x06u << 8 | 1u << 16 | 6u << 20 | 6u << 24;
  TestFrame &f = textured(kWindowBytes - 0x1000, format);
  f.handed_over();
  EXPECT_EQ(f.rec.upload_count, 0);
  EXPECT_EQ(gfx_texture_entry_count(), 0u);
  EXPECT_EQ(f.refs[4].texture, nullptr);
  EXPECT_EQ(at(run(f, true), 4, 4), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(log.count("lies outside guest memory: drawn white"), 1);
}

TEST_F(TexturedFrame, OneEntryPerTextureHowEverManyDrawsUseIt) {
  write_texture(kTexture, kTexels);
  TestFrame &f = textured(kTexture, kFormat2x2);
  for (int i = 0; i < 49; i++) f.commands.push_back(f.commands.back());
  f.handed_over();
  EXPECT_EQ(f.rec.upload_count, 1);
  EXPECT_EQ(gfx_texture_entry_count(), 1u);
  for (uint32_t i = 1; i < f.commands.size(); i++) EXPECT_EQ(f.refs[4 * i].texture, f.refs[4].texture);
  write_texture(0x4000, kTexels);
  TestFrame &g = textured(0x4000, kFormat2x2);
  g.handed_over();
  EXPECT_EQ(gfx_texture_entry_count(), 2u);
  EXPECT_NE(g.refs[4].texture, f.refs[4].texture);
}

TEST(GfxSampleHash, SamplesTheStartTheThirdsAndTheEnd) {
  std::vector<uint8_t> data(16384, 7);
  uint64_t base = gfx_sample_hash(data.data(), 16384);
  data[3000] = 8;  // between the samples
  EXPECT_EQ(gfx_sample_hash(data.data(), 16384), base);
  for (uint32_t at : {0u, 16384u / 48 * 16, 16384u / 24 * 16, 16383u}) {
    data[at] ^= 1;
    EXPECT_NE(gfx_sample_hash(data.data(), 16384), base) << at;
    data[at] ^= 1;
  }
  EXPECT_EQ(gfx_sample_hash(data.data(), 100), gfx_hash64(data.data(), 100));
}

TEST_F(TexturedFrame, AStableTextureIsCheckedEveryFourthFrameUnlessItsSamplesChange) {
  // 64 x 64 texels: 16 KiB, more than the samples cover.
  uint32_t format = 0x06u << 8 | 1u << 16 | 6u << 20 | 6u << 24;
  TestFrame &f = textured(kTexture, format);
  f.handed_over();
  ASSERT_EQ(f.rec.upload_count, 1);
  for (int i = 0; i < 130; i++) {
    f.handed_over();
    ASSERT_EQ(f.rec.upload_count, 0);
  }
  uint8_t *data = mem.host(kWindow | kTexture);
  data[3000] ^= 0xFF;  // not in a sample: seen at the next full check, within four frames
  int frames_to_see = 0;
  for (int i = 1; i <= 4 && !frames_to_see; i++) {
    f.handed_over();
    if (f.rec.upload_count) frames_to_see = i;
  }
  ASSERT_GE(frames_to_see, 1);
  // That frame was a full check; so is every fourth frame after it once the texture is stable
  // again. A change made right after one is seen only three frames later.
  for (int i = 0; i < 132; i++) {
    f.handed_over();
    ASSERT_EQ(f.rec.upload_count, 0);
  }
  data[3000] ^= 0xFF;
  std::vector<int> seen;
  for (int i = 0; i < 4; i++) {
    f.handed_over();
    seen.push_back(f.rec.upload_count);
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 0, 0, 1}));
  for (int i = 0; i < 130; i++) f.handed_over();
  data[0] ^= 0xFF;  // in the first sample: seen at once
  f.handed_over();
  EXPECT_EQ(f.rec.upload_count, 1);
}

}  // namespace
