// The parts of a presentation that need no GPU: the blend factor of an in-between frame, the
// fence ring's GPU time, and movie detection over a frame's draws.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "gfx/frame_record.h"
#include "gfx/gfx.h"
#include "gfx/renderer.h"

namespace {

// Checks three pieces of presentation arithmetic by calling the renderer's functions on hand-made
// input, with no device. The blend tests pass frames that carry nothing but a due time. The fence
// tests swap in fake query and release functions, so a test decides which fences have finished and
// sees the order of their release. The movie tests build a frame's draws in vectors, point a
// record at them and compare the rectangles that come back. Fence and movie tests go through
// renderer globals, which their fixtures set before each test and reset after it.
FrameRecord frame_due(uint64_t due) {
  FrameRecord f{};
  f.due_ns = due;
  return f;
}

}  // namespace

TEST(BlendFactor, FromTheTimeSinceTheFramesDueTime) {
  const uint64_t due = 1000000000000ull, ms = 1000000;
  FrameRecord before = frame_due(due - 33400000);  // 33.4 ms apart
  // The 33.4 ms gap lies within 8..70 ms, so it is the divisor, giving about 0.359; the 16 ms
  // average in the last argument plays no part.
  EXPECT_NEAR(gfx_blend_factor(due + 12 * ms, due, &before, 16e6), 12 / 33.4, 1e-4);
  FrameRecord far = frame_due(due - 100 * ms);  // outside 8..70 ms: the average
  // The 100 ms gap is rejected and the 20 ms average divides instead: 12 / 20 = 0.6.
  EXPECT_NEAR(gfx_blend_factor(due + 12 * ms, due, &far, 20e6), 0.6, 1e-4);
  FrameRecord close = frame_due(due - 5 * ms);
  // A gap of 5 ms is too short, so the 16 ms average is used: 4 / 16 = 0.25. Having no previous
  // frame gives the same result.
  EXPECT_NEAR(gfx_blend_factor(due + 4 * ms, due, &close, 16e6), 0.25, 1e-4);
  EXPECT_NEAR(gfx_blend_factor(due + 4 * ms, due, nullptr, 16e6), 0.25, 1e-4);
  EXPECT_EQ(gfx_blend_factor(due - 3 * ms, due, &before, 16e6), 0.0f) << "before its due time";
  // 40 ms is past the 33.4 ms gap, so the ratio of about 1.2 is held at 1.
  EXPECT_EQ(gfx_blend_factor(due + 40 * ms, due, &before, 16e6), 1.0f) << "after due time + interval";
}

namespace {

// Fake fences: numbers, signalled once in the set.
std::set<uintptr_t> signalled;
std::vector<uintptr_t> released;
// The number itself becomes the pointer value. It points at no object, so it may only be compared
// or cast back, as the two fakes below do.
GpuFence *fence(uintptr_t n) { return (GpuFence *)n; }
bool query(GpuFence *f) { return signalled.count((uintptr_t)f) != 0; }
void release(GpuFence *f) { released.push_back((uintptr_t)f); }

struct FenceRing : testing::Test {
  void SetUp() override {
    signalled.clear();
    released.clear();
    gfx_set_fence_ops_for_test(query, release);
    gfx_present_times = {};
  }
  void TearDown() override {
    // The ring has to be emptied while the fakes are still installed: fences left in it are bare
    // numbers that a real release function could not take.
    gfx_fence_ring_release();
    gfx_set_fence_ops_for_test(nullptr, nullptr);
    gfx_present_times = {};
  }
};

}  // namespace

TEST_F(FenceRing, GpuTimeCountsFromTheLaterOfSubmissionAndLastCompletion) {
  gfx_fence_ring_add(fence(1), 100);
  gfx_fence_ring_add(fence(2), 110);
  EXPECT_EQ(gfx_present_times.gpu_frames, 0u);
  signalled = {1, 2};
  // Completion is noticed during an add, so both earlier fences count as finished at 150, the time
  // passed here.
  gfx_fence_ring_add(fence(3), 150);
  EXPECT_EQ(gfx_present_times.gpu_frames, 2u);
  // fence 1: 150 - 100; fence 2: from the completion seen at 150, nothing more
  EXPECT_EQ(gfx_present_times.gpu_time_ns, 50u);
  EXPECT_EQ(released, (std::vector<uintptr_t>{1, 2}));
  signalled = {3};
  // A null fence adds nothing but still polls the ring. Fence 3 was submitted at 150 and is seen
  // at 170, which adds 20 to the earlier 50.
  gfx_fence_ring_add(nullptr, 170);
  EXPECT_EQ(gfx_present_times.gpu_frames, 3u);
  EXPECT_EQ(gfx_present_times.gpu_time_ns, 70u);
}

TEST_F(FenceRing, UnfinishedFencesStayInOrderAndAtMostEightAreKept) {
  for (uintptr_t i = 1; i <= 8; i++) gfx_fence_ring_add(fence(i), i * 10);
  EXPECT_TRUE(released.empty());
  signalled = {3};
  gfx_fence_ring_add(fence(9), 100);  // 3 finishes; 8 remain with 9
  EXPECT_EQ(released, (std::vector<uintptr_t>{3}));
  // Nothing new has signalled, so fence 1 is released to make room without being counted;
  // gpu_frames stays at 1.
  gfx_fence_ring_add(fence(10), 110);  // full: the oldest (1) goes unseen
  EXPECT_EQ(released, (std::vector<uintptr_t>{3, 1}));
  EXPECT_EQ(gfx_present_times.gpu_frames, 1u);
  signalled = {2, 4, 5, 6, 7, 8, 9, 10};
  gfx_fence_ring_add(nullptr, 200);
  EXPECT_EQ(released, (std::vector<uintptr_t>{3, 1, 2, 4, 5, 6, 7, 8, 9, 10}));
  // Ten fences were released but only nine counted, since fence 1 was dropped before it was seen
  // to finish.
  EXPECT_EQ(gfx_present_times.gpu_frames, 9u);
}

// ---- movies ----

namespace {

struct MovieFrame {
  FrameRecord f{};
  std::vector<FrameCommand> commands;
  std::vector<CpuVertex> vertices;
  std::vector<FfDrawBlock> blocks;
  std::vector<uint8_t> stream;

  // A CPU-vertex draw over the rectangle in back-buffer pixels (640 x 480), textured or not.
  void cpu_draw(float x0, float y0, float x1, float y1, bool textured = true, float w = 1) {
    FrameCommand c{};
    c.kind = FRAME_DRAW;
    c.ff_block = -1;
    c.vertex_start = (uint32_t)vertices.size();
    c.vertex_count = 2;
    c.state.stages[0].address = textured ? 0x1000 : 0;
    for (auto [x, y] : {std::pair{x0, y0}, {x1, y1}}) {
      CpuVertex v{};
      // Maps pixels to clip space with y pointing up, then multiplies by w so that dividing by w
      // gives the same point back. For example, x = 480 becomes 0.5, or 1.0 with w = 2. With w = 0
      // no position can be recovered.
      v.x = (x / 640 * 2 - 1) * w, v.y = (1 - y / 480 * 2) * w, v.w = w;
      vertices.push_back(v);
    }
    commands.push_back(c);
  }
  void ff_draw(float x0, float y0, float x1, float y1, bool pretransformed, uint32_t count = 2) {
    FfDrawBlock b{};
    // Byte offset of this draw's first vertex, the 16-byte stride, and the flag for positions
    // already in pixels.
    b.layout0[0] = (int32_t)stream.size(), b.layout0[1] = 16, b.layout0[2] = pretransformed ? 1 : 0;
    for (auto [x, y] : {std::pair{x0, y0}, {x1, y1}}) {
      float v[4] = {x, y, 0, 1};
      stream.insert(stream.end(), (uint8_t *)v, (uint8_t *)(v + 4));
    }
    FrameCommand c{};
    c.kind = FRAME_DRAW;
    c.ff_block = (int32_t)blocks.size();
    // Two vertices are always stored, whatever the count says; a count of 3 makes the draw claim
    // 48 bytes where it wrote 32.
    c.vertex_count = count;
    c.state.stages[0].address = 0x1000;
    blocks.push_back(b);
    commands.push_back(c);
  }
  // Call this after the last draw has been added: the record borrows the vectors' storage, and a
  // later push_back may move it. The returned pointer is valid only as long as this MovieFrame.
  FrameRecord *movie(float x0, float y0, float x1, float y1) {
    f.movie_rect_valid = 1;
    f.movie_rect[0] = x0, f.movie_rect[1] = y0, f.movie_rect[2] = x1, f.movie_rect[3] = y1;
    f.commands = commands.data(), f.command_count = (uint32_t)commands.size();
    f.vertices = vertices.data(), f.vertex_count = (uint32_t)vertices.size();
    f.ff_blocks = blocks.data(), f.ff_block_count = (uint32_t)blocks.size();
    f.stream_data = stream.data(), f.stream_bytes = (uint32_t)stream.size();
    return &f;
  }
};

struct Movies : testing::Test {
  void SetUp() override { gfx_r.bb_width = 640, gfx_r.bb_height = 480; }
  void TearDown() override { gfx_r.bb_width = gfx_r.bb_height = 0; }
  float movie[4], extra[4];
  // Starts true, so a false seen later must have been written by gfx_movie_rects.
  bool extra_valid = true;
};

}  // namespace

TEST_F(Movies, SizeAndClampToTheBackBuffer) {
  MovieFrame m;
  EXPECT_FALSE(gfx_movie_rects(&m.f, movie, extra, &extra_valid)) << "no movie rectangle";
  EXPECT_FALSE(gfx_movie_rects(m.movie(100, 100, 115, 300), movie, extra, &extra_valid)) << "15 x 200";
  // 16 x 16 is accepted where a width of 15 was refused, which pins the smallest side at 16.
  EXPECT_TRUE(gfx_movie_rects(m.movie(100, 100, 116, 116), movie, extra, &extra_valid));
  ASSERT_TRUE(gfx_movie_rects(m.movie(-20, 60, 700, 420), movie, extra, &extra_valid));
  EXPECT_EQ(movie[0], 0);
  EXPECT_EQ(movie[2], 640);
  EXPECT_FALSE(extra_valid);
}

TEST_F(Movies, TheDrawsAfterTheFirstMakeTheExtraRectangle) {
  MovieFrame m;
  m.cpu_draw(0, 60, 640, 420);             // the first draw: the movie itself, skipped
  m.cpu_draw(0, 0, 640, 480, false);       // an untextured full-screen draw: ignored
  m.cpu_draw(100, 100, 200, 200);          // inside the movie: ignored
  // With w = 2 the expected pixels only come out if the position is divided by w.
  m.cpu_draw(100, 430, 300, 470, true, 2);  // lines below it
  m.ff_draw(250, 440, 540, 460, true);
  ASSERT_TRUE(gfx_movie_rects(m.movie(0, 60, 640, 420), movie, extra, &extra_valid));
  ASSERT_TRUE(extra_valid);
  // The union of the last two draws: x runs from 100 of the first to 540 of the second, and y is
  // 430..470 because 440..460 lies inside it.
  EXPECT_NEAR(extra[0], 100, 1e-3);
  EXPECT_NEAR(extra[1], 430, 1e-3);
  EXPECT_NEAR(extra[2], 540, 1e-3);
  EXPECT_NEAR(extra[3], 470, 1e-3);
}

TEST_F(Movies, AThreeDDrawOrABadVertexMeansNoMovie) {
  struct Case {
    const char *name;
    void (*add)(MovieFrame &);
  };
  const Case cases[] = {
      {"a 3D fixed-function draw", [](MovieFrame &m) { m.ff_draw(0, 0, 10, 10, false); }},
      {"a vertex past the stream data", [](MovieFrame &m) { m.ff_draw(0, 0, 10, 10, true, 3); }},
      {"a vertex with w 0", [](MovieFrame &m) { m.cpu_draw(0, 0, 10, 10, true, 0); }},
      {"a vertex-program draw",
       [](MovieFrame &m) {
         m.cpu_draw(0, 0, 10, 10);
         m.commands.back().program_draw = 1;
       }},
  };
  for (const Case &c : cases) {
    MovieFrame m;
    // Takes the skipped first place, so that the draw added by the case is one that gets examined.
    m.cpu_draw(0, 60, 640, 420);
    c.add(m);
    EXPECT_FALSE(gfx_movie_rects(m.movie(0, 60, 640, 420), movie, extra, &extra_valid)) << c.name;
    EXPECT_FALSE(extra_valid) << c.name;
  }
  MovieFrame first_only;
  first_only.ff_draw(0, 0, 10, 10, false);  // the first draw is not looked at
  EXPECT_TRUE(gfx_movie_rects(first_only.movie(0, 60, 640, 420), movie, extra, &extra_valid));
}
