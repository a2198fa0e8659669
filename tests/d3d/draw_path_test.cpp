// The draw path: the primitive expansion table, the draw hooks' arguments and pops, immediate
// mode, the game's inline-vertex blocks, and where each kind of draw is recorded, read back from
// the back end's current record.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "d3d/d3d_callbacks.h"
#include "d3d_fixture.h"
#include "support/hook_call.h"
#include "support/log_capture.h"

namespace {

// ---- the expansion table ----

struct Expansion {
  const char *name;
  // Values 1 to 10 are the primitive types the rows name. The 0 and 11 rows sit just outside that
  // range and must yield no indices while still setting a topology.
  uint32_t primitive;
  std::vector<uint32_t> in;
  std::vector<uint32_t> out;
  // As the rows show, 0 is a triangle list, 1 a line list, 2 points and 3 a triangle strip. Fans,
  // quads and polygons come out as triangle lists, and loops and line strips as line lists.
  uint8_t topology;
};

TEST(D3dExpandPrimitives, EveryPrimitiveTypeBecomesItsTopologyAndIndices) {
  const Expansion cases[] = {
      {"point list", 1, {4, 7, 9}, {4, 7, 9}, 2},
      {"line list, odd index dropped", 2, {1, 2, 3, 4, 5}, {1, 2, 3, 4}, 1},
      {"line loop of 2: one line", 3, {6, 8}, {6, 8}, 1},
      {"line loop of 3: closed", 3, {6, 8, 9}, {6, 8, 8, 9, 9, 6}, 1},
      {"line strip", 4, {1, 2, 3}, {1, 2, 2, 3}, 1},
      {"triangle list of 7: two triangles", 5, {0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 4, 5}, 0},
      {"triangle strip of 2: nothing", 6, {0, 1}, {}, 3},
      {"triangle strip", 6, {3, 4, 5, 6}, {3, 4, 5, 6}, 3},
      {"triangle fan", 7, {10, 11, 12, 13}, {10, 11, 12, 10, 12, 13}, 0},
      {"quad list", 8, {1, 2, 3, 4, 9}, {1, 2, 3, 1, 3, 4}, 0},
      {"quad strip", 9, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 1, 3, 2, 2, 3, 4, 3, 5, 4}, 0},
      {"polygon", 10, {5, 6, 7}, {5, 6, 7}, 0},
      {"unknown type", 11, {0, 1, 2}, {}, 0},
      {"type 0", 0, {0, 1, 2}, {}, 0},
  };
  for (const Expansion &c : cases) {
    SCOPED_TRACE(c.name);
    // Six entries per input index is more than any row needs: the quad strip turns 6 indices into
    // 12. The 0xEEEEEEEE fill makes an entry that was counted but not written show up in the
    // comparison below.
    std::vector<uint32_t> out(6 * c.in.size() + 1, 0xEEEEEEEE);
    // Starts at a value no row expects, so the function must write the topology even for the
    // unknown types that return no indices.
    uint8_t topology = 0xEE;
    uint32_t n = d3d_expand_primitives(c.primitive, c.in.data(), (uint32_t)c.in.size(), out.data(), &topology);
    out.resize(n);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(topology, c.topology);
  }
}

// Asks for a short run and then a much longer one, and checks the last entry of the longer one to
// show the table was filled to the requested length. The first pointer is not read again after the
// second call.
TEST(D3dExpandPrimitives, SequentialIndicesAreSharedAndFilled) {
  const uint32_t *a = d3d_sequential_indices(5);
  ASSERT_NE(a, nullptr);
  for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(a[i], i);
  const uint32_t *b = d3d_sequential_indices(5000);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b[4999], 4999u);
}

// ---- the draw hooks ----

enum : uint32_t {
  kStream = 0x00B00000,   // data word of the stream-0 buffer: guest 0x80B00000
  kStreamVa = 0x80B00000,
  kFvfScreen = 0x144,     // pre-transformed position, diffuse, one 2-component set: 28 bytes
  kScreenStride = 28,
};

const D3dCallbacks *saved_callbacks;
// The callback table below holds the addresses of these flags, not copies, so a test changes a
// setting by assigning the variable before it calls a hook.
uint8_t gpu_fixed_on = 1, gpu_vertex_on = 1, depth_on = 1;
float hud_scale = 1.0f, hud_shift = 0.0f;
// Counts how often the draw path consulted the bar callback. It lets a test tell a draw that was
// refused by the callback from one that never reached it.
int drops_asked;
bool drop_next;
bool drop_bars(uint32_t, uint32_t, uint32_t, uint32_t) {
  drops_asked++;
  return drop_next;
}
// Hands the draw path whatever the test last stored in the two globals. Scale 1 with shift 0
// leaves positions as they are, which is what the fixture sets before each test.
void adjust(uint32_t, uint32_t, uint32_t, uint32_t, float *scale, float *shift) { *scale = hud_scale, *shift = hud_shift; }
const char *no_folder() { return ""; }
const D3dCallbacks test_callbacks = {&depth_on, &gpu_vertex_on, &gpu_fixed_on, no_folder,
                                     {drop_bars, drop_bars}, {}, {adjust, adjust}, {}};

// Typed fixture that runs each draw test once per program in Programs. It backs 1 MiB of guest
// memory for stream 0, installs the test callbacks, and offers helpers that write guest vertices
// and read back what a hook recorded. GPU shaders start switched off, so by default a draw records
// CPU vertices that a test can inspect.
template <typename P>
struct D3dDrawPath : D3dTest<P> {
  static constexpr int kP = P::value;
  uint32_t stream_buffer = 0;
  void SetUp() override {
    D3dTest<P>::SetUp();
    // The range must be backed with memory before it is added as a guest window, and both must
    // succeed before any test writes vertices at kStreamVa.
    ASSERT_TRUE(this->memory.back(kStreamVa, 1u << 20));
    ASSERT_TRUE(guest_window_add(kStreamVa, 1u << 20, nullptr));
    saved_callbacks = d3d_callbacks();
    // These are namespace globals that outlive a test, so they are put back here; a test that
    // stops early on an ASSERT then cannot leak its HUD scale or bar answer into the next.
    gpu_fixed_on = 1, hud_scale = 1.0f, hud_shift = 0.0f, drops_asked = 0, drop_next = false;
    d3d_set_callbacks(&test_callbacks);
    gfx_set_gpu_shaders(false, false);
    gfx_stats_reset_for_test();
    // The default vertex format for the tests. One that needs another format overwrites this field
    // before its draw.
    this->shadow().vertex_shader = kFvfScreen;
    // Only creates the buffer object. It is not bound until a test calls use_stream, so the draws
    // from a stream can also be tried with none set.
    stream_buffer = this->lib.surface(kStream);
  }
  void TearDown() override {
    // The callbacks and shader switches are global, so they are cleared before the base fixture
    // takes down the memory and device state.
    d3d_set_callbacks(nullptr);
    gfx_set_gpu_shaders(false, false);
    D3dTest<P>::TearDown();
  }
  // n pre-transformed vertices at va: vertex i at (10 i, 20 i, 0.5) rhw 1, diffuse 0xFF000000 + i.
  void screen_vertices(uint32_t va, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
      uint32_t v = va + kScreenStride * i;
      guest_write32(v, float_bits(10.0f * i));
      guest_write32(v + 4, float_bits(20.0f * i));
      guest_write32(v + 8, float_bits(0.5f));
      guest_write32(v + 12, float_bits(1.0f));
      // The low bits of the colour carry the vertex number, so a test can tell which source vertex
      // reached the record: 0xFF000007 is vertex 7.
      guest_write32(v + 16, 0xFF000000u + i);
      guest_write32(v + 20, float_bits(0.25f));
      guest_write32(v + 24, float_bits(0.75f));
    }
  }
  // Binds the buffer made in SetUp as stream 0. It has to be called again after d3d_reset_for_test
  // when a test still wants the stream.
  void use_stream(uint32_t stride = kScreenStride) {
    this->shadow().stream0_buffer = stream_buffer;
    this->shadow().stream0_stride = stride;
  }
  // Writes a 16-bit index list into guest memory and returns its guest address, ready to pass as a
  // hook argument.
  uint32_t u16s(const std::vector<uint16_t> &v) {
    uint32_t at = this->lib.alloc(2 * (uint32_t)v.size() + 2);
    for (size_t i = 0; i < v.size(); i++) guest_write16(at + 2 * (uint32_t)i, v[i]);
    return at;
  }
  FrameRecord *rec() { return gfx_current_record(); }
  // Needs at least one recorded command, since a count of 0 would index outside the array. Check
  // command_count first where a draw may have been refused.
  const FrameCommand &last() { return rec()->commands[rec()->command_count - 1]; }
  std::vector<uint32_t> cpu_indices(const FrameCommand &c) {
    std::vector<uint32_t> out;
    // The record stores indices relative to its whole vertex array. Taking off the command's
    // vertex_start gives them relative to the draw, so expected lists do not depend on what was
    // recorded earlier.
    for (uint32_t i = 0; i < c.cpu_index_count; i++) out.push_back(rec()->indices[c.cpu_index_start + i] - c.vertex_start);
    return out;
  }
  // The index counts from the draw's own first vertex, and applies only to commands that carry CPU
  // vertices.
  const CpuVertex &vertex(const FrameCommand &c, uint32_t i) { return rec()->vertices[c.vertex_start + i]; }
};
TYPED_TEST_SUITE(D3dDrawPath, Programs);

struct HookCase {
  const char *name;
  D3dHook hook;
  std::vector<uint32_t> args;  // kVerts and kIdx stand for the vertex and index addresses
  bool uses_stream;
  uint32_t commands;  // draws recorded
};

// Placeholders, because the real addresses exist only once each case has allocated its buffers.
// They must differ from every literal argument in the table, as the loop swaps them by value.
constexpr uint32_t kVerts = 0xAAAA0001, kIdx = 0xAAAA0002;

TYPED_TEST(D3dDrawPath, EachDrawHookReadsItsArgumentsPopsAndCountsEvenWhenItDrawsNothing) {
  constexpr int P = TestFixture::kP;
  const HookCase cases[] = {
      {"user vertices", D3D_HOOK_draw_user_vertices, {5, 3, kVerts, kScreenStride}, false, 1},
      {"user vertices, no data", D3D_HOOK_draw_user_vertices, {5, 3, 0, kScreenStride}, false, 0},
      {"user vertices, no count", D3D_HOOK_draw_user_vertices, {5, 0, kVerts, kScreenStride}, false, 0},
      {"indexed user vertices", D3D_HOOK_draw_indexed_user_vertices, {5, 3, kIdx, kVerts, kScreenStride}, false, 1},
      {"indexed user vertices, no indices", D3D_HOOK_draw_indexed_user_vertices, {5, 3, 0, kVerts, kScreenStride},
       false, 0},
      {"indexed user vertices, no vertices", D3D_HOOK_draw_indexed_user_vertices, {5, 3, kIdx, 0, kScreenStride},
       false, 0},
      {"vertices", D3D_HOOK_draw_vertices, {5, 0, 3}, true, 1},
      {"vertices, no stream", D3D_HOOK_draw_vertices, {5, 0, 3}, false, 0},
      {"vertices, no count", D3D_HOOK_draw_vertices, {5, 0, 0}, true, 0},
      {"indexed vertices", D3D_HOOK_draw_indexed_vertices, {5, 3, kIdx}, true, 1},
      {"indexed vertices, no indices", D3D_HOOK_draw_indexed_vertices, {5, 3, 0}, true, 0},
      {"indexed vertices, no stream", D3D_HOOK_draw_indexed_vertices, {5, 3, kIdx}, false, 0},
  };
  for (const HookCase &c : cases) {
    SCOPED_TRACE(c.name);
    gfx_handoff_reset_for_test();
    // Clears the counters and device state so that each case can expect exact totals. The vertex
    // shader, and the stream where the case uses one, are set again afterwards.
    d3d_reset_for_test<P>();
    this->shadow().vertex_shader = kFvfScreen;
    if (c.uses_stream) this->use_stream();
    uint32_t verts = this->lib.alloc(3 * kScreenStride);
    this->screen_vertices(verts, 3);
    // The same three vertices go to the user buffer and to the stream, so one set of checks fits
    // all four hooks.
    this->screen_vertices(kStreamVa, 3);
    // Reversed order, which leaves vertex 1 in the middle: the diffuse check below holds for
    // indexed and plain draws alike.
    uint32_t idx = this->u16s({2, 1, 0});
    std::vector<uint32_t> args = c.args;
    for (uint32_t &a : args) a = a == kVerts ? verts : a == kIdx ? idx : a;
    GuestFn fn = c.hook == D3D_HOOK_draw_user_vertices            ? d3d_hook_draw_user_vertices<P>
                 : c.hook == D3D_HOOK_draw_indexed_user_vertices ? d3d_hook_draw_indexed_user_vertices<P>
                 : c.hook == D3D_HOOK_draw_vertices              ? d3d_hook_draw_vertices<P>
                                                                 : d3d_hook_draw_indexed_vertices<P>;
    // The expected pop is the return address plus four bytes per argument: 4 + 4 * 4 = 20 for the
    // user-vertices hook. It must hold for the cases that draw nothing too, or the guest's stack
    // would be left misaligned.
    EXPECT_TRUE(call_hook(fn, kStackTop, kReturn, args, 4 + 4 * d3d_hook_arguments[c.hook], 0u));
    EXPECT_EQ(this->rec()->command_count, c.commands);
    // Every call counts as a draw, but only a recorded one counts as drawn. Missing data, a zero
    // count or an unset stream is not a drop either, so dropped stays 0 in the whole table.
    EXPECT_EQ(d3d_draw_counters<P>().draws, 1u);
    EXPECT_EQ(d3d_draw_counters<P>().drawn, c.commands);
    EXPECT_EQ(d3d_draw_counters<P>().dropped, 0u);
    if (c.commands) {
      const FrameCommand &d = this->last();
      EXPECT_EQ(d.vertex_count, 3u);
      EXPECT_EQ(d.cpu_index_count, 3u);
      EXPECT_EQ(this->vertex(d, 1).diffuse, 0xFF000001u);
    }
  }
}

TYPED_TEST(D3dDrawPath, AnIndexedDrawIsRebasedOnItsLowestIndex) {
  constexpr int P = TestFixture::kP;
  this->use_stream();
  this->shadow().base_vertex_index = 2;
  // Sixteen vertices cover the highest one the draw touches, which is base 2 + index 9 = 11.
  this->screen_vertices(kStreamVa, 16);
  uint32_t idx = this->u16s({5, 9, 7});
  ASSERT_TRUE(call_hook(d3d_hook_draw_indexed_vertices<P>, kStackTop, kReturn, {5, 3, idx}, 16, 0u));
  ASSERT_EQ(this->rec()->command_count, 1u);
  const FrameCommand &d = this->last();
  EXPECT_EQ(d.vertex_count, 5u);  // 9 - 5 + 1
  // The lowest index is taken off each one: 5, 9, 7 become 0, 4, 2, so the draw carries vertices 5
  // to 9 and none of those before them.
  EXPECT_EQ(this->cpu_indices(d), (std::vector<uint32_t>{0, 4, 2}));
  // base = kept base 2 + lowest 5: vertex 0 of the draw is stream vertex 7
  EXPECT_EQ(this->vertex(d, 0).diffuse, 0xFF000007u);
  // The source is the host address of the first vertex used, so it moves with the rebase: 7 * 28 =
  // 196 bytes into the stream.
  EXPECT_EQ(d.source, guest_host_ptr(kStreamVa + 7 * kScreenStride));
}

TYPED_TEST(D3dDrawPath, IndexedUserVerticesDrawUpToTheHighestIndex) {
  constexpr int P = TestFixture::kP;
  uint32_t verts = this->lib.alloc(8 * kScreenStride);
  this->screen_vertices(verts, 8);
  uint32_t idx = this->u16s({6, 2, 4});
  ASSERT_TRUE(call_hook(d3d_hook_draw_indexed_user_vertices<P>, kStackTop, kReturn, {5, 3, idx, verts, kScreenStride},
                        24, 0u));
  const FrameCommand &d = this->last();
  // Unlike the stream draw above, nothing is rebased here: the indices stay as given, and the
  // count is the highest index plus one, 6 + 1 = 7, even though vertices 0 and 1 are not used.
  EXPECT_EQ(d.vertex_count, 7u);
  EXPECT_EQ(this->cpu_indices(d), (std::vector<uint32_t>{6, 2, 4}));
}

TYPED_TEST(D3dDrawPath, DrawsWhoseVerticesLeaveGuestMemoryAreDroppedAndCounted) {
  constexpr int P = TestFixture::kP;
  LogCapture log;
  struct Case {
    const char *name;
    // Each row defeats a simpler range check. In the first, the third vertex starts exactly at the
    // end of RAM. With stride 0x80000000, vertex 2 has offset 2^32, which in 32 bits wraps to 0
    // and looks in range. With stride 4 at kRam - 16, count times stride ends at kRam - 4, yet the
    // last vertex starts at kRam - 8 and its 28 bytes run 20 past the end.
    uint32_t address, count, stride;
  } cases[] = {
      {"past the end of RAM", kRam - 2 * kScreenStride, 3, kScreenStride},
      {"wrapping the address space", 0xFFFFFFF0u, 3, kScreenStride},
      {"a stride that wraps", 0x1000, 3, 0x80000000u},
      {"a stride below the vertex size, its last vertex past RAM", kRam - 16, 3, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    d3d_reset_for_test<P>();
    this->shadow().vertex_shader = kFvfScreen;
    gfx_handoff_reset_for_test();
    ASSERT_TRUE(call_hook(d3d_hook_draw_user_vertices<P>, kStackTop, kReturn, {5, c.count, c.address, c.stride}, 20, 0u));
    EXPECT_EQ(this->rec()->command_count, 0u);
    EXPECT_EQ(d3d_draw_counters<P>().dropped, 1u);
  }
  // Indices outside guest memory: the same.
  this->use_stream();
  // Three 16-bit indices take 6 bytes, so only the first fits before the end of RAM. The counters
  // were not reset after the last case, hence the total of 2.
  ASSERT_TRUE(call_hook(d3d_hook_draw_indexed_vertices<P>, kStackTop, kReturn, {5, 3, kRam - 2}, 16, 0u));
  EXPECT_EQ(d3d_draw_counters<P>().dropped, 2u);
  // At least one line is required; the test leaves open how many the five drops write.
  EXPECT_GE(log.count("leaves guest memory; dropped"), 1);
}

TYPED_TEST(D3dDrawPath, UnknownShadersAndUnhandledFormatsAreDroppedWithOneLineEach) {
  constexpr int P = TestFixture::kP;
  LogCapture log;
  uint32_t verts = this->lib.alloc(3 * kScreenStride);
  // Each bad value is drawn twice. The counters must see all four draws as dropped, while the log
  // must hold a single line per value, so a draw repeated every frame cannot flood it.
  for (int i = 0; i < 2; i++) {
    this->shadow().vertex_shader = 0x00ABC001;
    ASSERT_TRUE(call_hook(d3d_hook_draw_user_vertices<P>, kStackTop, kReturn, {5, 3, verts, kScreenStride}, 20, 0u));
    this->shadow().vertex_shader = 0x10E;  // position type 14
    ASSERT_TRUE(call_hook(d3d_hook_draw_user_vertices<P>, kStackTop, kReturn, {5, 3, verts, kScreenStride}, 20, 0u));
  }
  EXPECT_EQ(this->rec()->command_count, 0u);
  EXPECT_EQ(d3d_draw_counters<P>().dropped, 4u);
  EXPECT_EQ(d3d_draw_counters<P>().draws, 4u);
  EXPECT_EQ(log.count("d3d: vertex shader 0x00abc001 was never created through CreateVertexShader"), 1);
  EXPECT_EQ(log.count("d3d: FVF 0x10e not handled"), 1);
}

// ---- where a draw goes ----

TYPED_TEST(D3dDrawPath, FixedFunctionDrawsGoToTheGpuUnlessPointsHudScaleTheSettingOrAFailedPathSayOtherwise) {
  constexpr int P = TestFixture::kP;
  // The first row is the GPU route, and each other row changes one condition from it, so a failing
  // row points at the condition that was mishandled.
  struct Route {
    const char *name;
    bool shader;      // the GPU fixed-function shader exists
    uint8_t setting;  // gpu_fixed
    bool failed;      // the path's interpreter pipeline failed
    float scale;
    uint32_t primitive;
    bool gpu;  // a GPU fixed-function command
  } routes[] = {
      {"GPU", true, 1, false, 1.0f, 5, true},
      {"setting off", true, 0, false, 1.0f, 5, false},
      {"failed path", true, 1, true, 1.0f, 5, false},
      {"HUD scale", true, 1, false, 0.75f, 5, false},
      {"no shader: the record refuses, CPU vertices", false, 1, false, 1.0f, 5, false},
  };
  uint32_t verts = this->lib.alloc(3 * kScreenStride);
  this->screen_vertices(verts, 3);
  for (const Route &r : routes) {
    SCOPED_TRACE(r.name);
    gfx_handoff_reset_for_test();
    gfx_set_gpu_shaders(r.shader, false);
    gfx_stats_reset_for_test();
    // Set after the resets above, so that neither of them can undo it for this route.
    if (r.failed) gfx_set_gpu_path_failed(true);
    gpu_fixed_on = r.setting;
    hud_scale = r.scale;
    ASSERT_TRUE(call_hook(d3d_hook_draw_user_vertices<P>, kStackTop, kReturn, {r.primitive, 3, verts, kScreenStride},
                          20, 0u));
    ASSERT_EQ(this->rec()->command_count, 1u);
    const FrameCommand &d = this->last();
    // A command without a fixed-function block holds -1 here, so the sign tells which route the
    // draw took.
    EXPECT_EQ(d.ff_block >= 0, r.gpu);
    if (r.gpu) {
      EXPECT_EQ(d.cpu_vertices, 0);
      EXPECT_EQ(d.gpu_index_count, 3u);
      EXPECT_EQ(d.source, guest_host_ptr(verts));
      const FfDrawBlock &b = this->rec()->ff_blocks[d.ff_block];
      // The shader fetches vertices from guest data itself, so the block must give it the stride
      // and flag the positions as already in screen space.
      EXPECT_EQ(b.layout0[1], (int32_t)kScreenStride);
      EXPECT_EQ(b.layout0[2] & FF_FLAG_PRETRANSFORMED, (int32_t)FF_FLAG_PRETRANSFORMED);
    } else {
      EXPECT_EQ(d.cpu_index_count, 3u);
      EXPECT_EQ(d.source, guest_host_ptr(verts));
      // vertex 1 at (10, 20) in 640 x 480, w 1; the HUD scale moves x about the centre
      float x = 10.0f / 640 * 2 - 1;
      // Vertex 1 has x = 10 / 640 * 2 - 1 = -0.96875, which a scale of 0.75 brings to -0.7265625.
      // The scale does not touch y, as the next check shows.
      EXPECT_FLOAT_EQ(this->vertex(d, 1).x, x * r.scale);
      EXPECT_FLOAT_EQ(this->vertex(d, 1).y, 1 - 20.0f / 480 * 2);
    }
    EXPECT_EQ(d.state.viewport[2], 640.0f);  // pre-transformed: the whole target
  }
  hud_scale = 1.0f;
}

TYPED_TEST(D3dDrawPath, OnACaptureFrameAGpuDrawCarriesCpuVerticesBeside) {
  constexpr int P = TestFixture::kP;
  uint32_t verts = this->lib.alloc(3 * kScreenStride);
  this->screen_vertices(verts, 3);
  gfx_set_gpu_shaders(true, false);
  // Capture is armed for the number after gfx_frame_number(), because the frame now being recorded
  // has not been counted yet.
  gfx_set_capture(gfx_frame_number() + 1, 1);  // the frame being recorded
  ASSERT_TRUE(call_hook(d3d_hook_draw_user_vertices<P>, kStackTop, kReturn, {5, 3, verts, kScreenStride}, 20, 0u));
  // Capture is global state, so it is switched off before the checks, where an ASSERT could leave
  // the test early.
  gfx_set_capture(0, 0);
  ASSERT_EQ(this->rec()->command_count, 1u);
  const FrameCommand &d = this->last();
  EXPECT_GE(d.ff_block, 0);
  EXPECT_EQ(d.cpu_vertices, 1);
  EXPECT_EQ(d.cpu_index_count, 3u);
  EXPECT_EQ(this->vertex(d, 2).diffuse, 0xFF000002u);
  // One command holds both forms of the geometry, and it still counts as a single drawn draw.
  EXPECT_EQ(d3d_draw_counters<P>().drawn, 1u);
}

TYPED_TEST(D3dDrawPath, HudShiftScalesAboutTheScreenEdge) {
  constexpr int P = TestFixture::kP;
  uint32_t verts = this->lib.alloc(3 * kScreenStride);
  this->screen_vertices(verts, 3);
  hud_scale = 0.5f, hud_shift = -1.0f;
  ASSERT_TRUE(call_hook(d3d_hook_draw_user_vertices<P>, kStackTop, kReturn, {5, 3, verts, kScreenStride}, 20, 0u));
  float x = 10.0f / 640 * 2 - 1;
  // The shift names the x that stays in place: x' = (x - shift) * scale + shift. With shift -1 the
  // left edge is fixed, and -0.96875 becomes 0.03125 * 0.5 - 1 = -0.984375. Shift 0 gives the
  // scaling about the centre seen in the routes test.
  EXPECT_FLOAT_EQ(this->vertex(this->last(), 1).x, (x + 1) * 0.5f - 1);
  hud_scale = 1.0f, hud_shift = 0.0f;
}

TYPED_TEST(D3dDrawPath, ADroppedLetterboxBarIsNeitherRecordedNorCountedAsDropped) {
  constexpr int P = TestFixture::kP;
  uint32_t verts = this->lib.alloc(3 * kScreenStride);
  // The callback answers for the next draw, so the vertices need no contents: the draw is given up
  // before anything is recorded.
  drop_next = true;
  ASSERT_TRUE(call_hook(d3d_hook_draw_user_vertices<P>, kStackTop, kReturn, {5, 3, verts, kScreenStride}, 20, 0u));
  drop_next = false;
  EXPECT_EQ(drops_asked, 1);
  EXPECT_EQ(this->rec()->command_count, 0u);
  // A refused bar is a deliberate choice, so it stays out of the count that reports draws the path
  // could not handle.
  EXPECT_EQ(d3d_draw_counters<P>().dropped, 0u);
  EXPECT_EQ(d3d_draw_counters<P>().drawn, 0u);
}

TYPED_TEST(D3dDrawPath, PointListsBecomeQuadsOnTheCpu) {
  constexpr int P = TestFixture::kP;
  // The GPU shader is made available on purpose: the ff_block of -1 below then shows that points
  // take the CPU route even so.
  gfx_set_gpu_shaders(true, false);
  this->lib.rsf(RS_POINTSIZE, 4.0f);
  this->lib.rs(RS_POINTSPRITEENABLE, 1);
  uint32_t verts = this->lib.alloc(2 * kScreenStride);
  this->screen_vertices(verts, 2);
  ASSERT_TRUE(call_hook(d3d_hook_draw_user_vertices<P>, kStackTop, kReturn, {1, 2, verts, kScreenStride}, 20, 0u));
  ASSERT_EQ(this->rec()->command_count, 1u);
  const FrameCommand &d = this->last();
  EXPECT_EQ(d.ff_block, -1);
  EXPECT_EQ(d.vertex_count, 8u);
  // Each point becomes four corners and two triangles, 0 1 2 and 1 3 2. The second point repeats
  // the pattern four vertices further on.
  EXPECT_EQ(this->cpu_indices(d), (std::vector<uint32_t>{0, 1, 2, 1, 3, 2, 4, 5, 6, 5, 7, 6}));
  EXPECT_EQ(d.state.topology, 0);
  EXPECT_EQ(d.state.cull, 0);
  // point 0 at clip (-1, 1), w 1, size 4 in 640 x 480: corner 1 (fx 1, fy 0) moves right and up
  const CpuVertex &c1 = this->vertex(d, 1);
  // Half of size 4 is 2 pixels, and a pixel is 2 / 640 of clip space, so the corner moves by 4 /
  // 640. The same holds for y with 480.
  EXPECT_FLOAT_EQ(c1.x, -1 + 4.0f / 640);
  EXPECT_FLOAT_EQ(c1.y, 1 + 4.0f / 480);
  // The third coordinate set carries the corner itself, (1, 0) here, with 1 as its last component.
  EXPECT_EQ(c1.tc[2][0], 1.0f);
  EXPECT_EQ(c1.tc[2][1], 0.0f);
  EXPECT_EQ(c1.tc[2][3], 1.0f);
  EXPECT_EQ(d3d_draw_counters<P>().drawn, 0u);  // point sprites are not counted as drawn
}

TYPED_TEST(D3dDrawPath, TheNormalOfTheLastIndexedVertexIsLatched) {
  constexpr int P = TestFixture::kP;
  this->shadow().vertex_shader = 0x012;  // position, normal: stride 24
  uint32_t verts = this->lib.alloc(3 * 24);
  // Only the normals are written, at offset 12 after the position. Vertex i gets (1 + i, 2 + i, 3
  // + i), so the latched value identifies its vertex.
  for (uint32_t i = 0; i < 3; i++) {
    guest_write32(verts + 24 * i + 12, float_bits(1.0f + i));
    guest_write32(verts + 24 * i + 16, float_bits(2.0f + i));
    guest_write32(verts + 24 * i + 20, float_bits(3.0f + i));
  }
  uint32_t idx = this->u16s({2, 0, 1});
  ASSERT_TRUE(call_hook(d3d_hook_draw_indexed_user_vertices<P>, kStackTop, kReturn, {5, 3, idx, verts, 24}, 24, 0u));
  const float *n = d3d_latched_normal<P>();
  // The highest index, 2, would have given (3, 4, 5), so the values 2, 3, 4 show that the order of
  // the list decides and not the range.
  EXPECT_EQ(n[0], 2.0f);  // the last index is 1
  EXPECT_EQ(n[1], 3.0f);
  EXPECT_EQ(n[2], 4.0f);
}

// ---- immediate mode ----

TYPED_TEST(D3dDrawPath, ImmediateModeRoutesRegistersAndPreTransformsAtTheTargetCentre) {
  constexpr int P = TestFixture::kP;
  // Pre-transformed position with diffuse: positions arrive in target pixels and skip the
  // matrices.
  this->shadow().vertex_shader = 0x044;
  this->lib.tss(1, D3D_TSS_TEXCOORD_INDEX, 2);  // stage 1 takes set 2
  this->lib.tss(2, D3D_TSS_TEXCOORD_INDEX, 7);  // stage 2 names a set beyond the four
  ASSERT_TRUE(call_hook(d3d_hook_begin<P>, kStackTop, kReturn, {5}, 8, 0u));
  // The ASSERT inside leaves only the lambda when it fails, so the test body carries on and later
  // checks may fail as well.
  auto data4 = [&](uint32_t reg, float x, float y, float z, float w) {
    ASSERT_TRUE(call_hook(d3d_hook_set_vertex_data4f<P>, kStackTop, kReturn,
                          {reg, float_bits(x), float_bits(y), float_bits(z), float_bits(w)}, 24, 0u));
  };
  auto data2 = [&](uint32_t reg, float x, float y) {
    ASSERT_TRUE(call_hook(d3d_hook_set_vertex_data2f<P>, kStackTop, kReturn, {reg, float_bits(x), float_bits(y)}, 16, 0u));
  };
  data4(3, 1.0f, 0.0f, 0.0f, 1.0f);  // diffuse red
  data4(4, 0.0f, 0.0f, 1.0f, 0.0f);  // specular blue
  // Coordinate registers start at 9, one per set, so 11 is set 2. The two-component call fills in
  // 0 and 1 for the rest, which is why the last component reads 1 below.
  data2(11, 0.5f, 0.25f);            // coordinate set 2
  data2(9, 0.125f, 0.5f);            // coordinate set 0
  data4(2, 7.0f, 8.0f, 9.0f, 0.0f);  // normal
  data4(30, 9.0f, 9.0f, 9.0f, 9.0f);  // ignored
  // Writing register 0 or 0xFFFFFFFF completes a vertex with the attributes set so far, so they
  // must come first. The three position writes here make the draw's three vertices.
  data4(0, 320.0f, 240.0f, 0.5f, 2.0f);
  data4(0xFFFFFFFF, 0.0f, 0.0f, 0.0f, 0.0f);  // w 0: rhw 1
  data2(0, 640.0f, 480.0f);
  ASSERT_TRUE(call_hook(d3d_hook_end<P>, kStackTop, kReturn, {}, 4, 0u));
  ASSERT_EQ(this->rec()->command_count, 1u);
  const FrameCommand &d = this->last();
  ASSERT_EQ(d.vertex_count, 3u);
  const CpuVertex &v = this->vertex(d, 0);
  // The target centre maps to 0, and rhw 2 gives w = 1 / 2 = 0.5. Positions are multiplied by w to
  // undo the later divide, so z is 0.5 * 0.5 = 0.25.
  EXPECT_FLOAT_EQ(v.x, 0.0f);
  EXPECT_FLOAT_EQ(v.y, 0.0f);
  EXPECT_FLOAT_EQ(v.z, 0.25f);
  EXPECT_FLOAT_EQ(v.w, 0.5f);
  // The four floats are packed as alpha, red, green, blue: red 1 with alpha 1 gives 0xFFFF0000,
  // and the specular blue with alpha 0 gives 0x000000FF.
  EXPECT_EQ(v.diffuse, 0xFFFF0000u);
  EXPECT_EQ(v.specular, 0x000000FFu);
  EXPECT_EQ(v.fog, 1.0f);
  EXPECT_EQ(v.tc[1][0], 0.5f);
  EXPECT_EQ(v.tc[1][1], 0.25f);
  EXPECT_EQ(v.tc[1][3], 1.0f);
  EXPECT_EQ(v.tc[0][0], 0.125f);  // stage 0 takes set 0
  EXPECT_EQ(v.tc[0][3], 1.0f);
  EXPECT_EQ(v.tc[2][1], 0.0f);  // stage 2: zero, not set 0
  EXPECT_EQ(v.tc[2][3], 0.0f);
  EXPECT_FLOAT_EQ(this->vertex(d, 1).w, 1.0f);
  EXPECT_FLOAT_EQ(this->vertex(d, 1).x, -1.0f);
  EXPECT_FLOAT_EQ(this->vertex(d, 2).x, 1.0f);  // (640, 480, 0, 1)
  EXPECT_FLOAT_EQ(this->vertex(d, 2).y, -1.0f);
  const float *n = d3d_latched_normal<P>();
  EXPECT_EQ(n[0], 7.0f);
  EXPECT_EQ(d.state.viewport[2], 640.0f);
  EXPECT_EQ(d3d_draw_counters<P>().draws, 1u);
  // Begin resets the colours: a second block without them is white.
  ASSERT_TRUE(call_hook(d3d_hook_begin<P>, kStackTop, kReturn, {6}, 8, 0u));
  data2(0, 1, 1), data2(0, 2, 2), data2(0, 3, 3);
  ASSERT_TRUE(call_hook(d3d_hook_end<P>, kStackTop, kReturn, {}, 4, 0u));
  EXPECT_EQ(this->vertex(this->last(), 0).diffuse, 0xFFFFFFFFu);
  EXPECT_EQ(this->last().state.topology, 3);
}

TYPED_TEST(D3dDrawPath, ImmediateModeTransformsOtherFormatsByWorldViewProjection) {
  constexpr int P = TestFixture::kP;
  this->shadow().vertex_shader = 0x002;
  ASSERT_TRUE(call_hook(d3d_hook_begin<P>, kStackTop, kReturn, {5}, 8, 0u));  // identity transforms
  // The matrices change after Begin and still take effect, so the path reads them later than
  // Begin.
  D3dDeviceShadow &s = this->shadow();
  s.transform[D3D_TS_WORLD][12] = 1.0f;        // translate x by 1
  s.transform[D3D_TS_VIEW][5] = 2.0f;          // scale y by 2
  s.transform[D3D_TS_PROJECTION][11] = 1.0f;   // w += z
  s.transform[D3D_TS_PROJECTION][15] = 0.0f;
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(call_hook(d3d_hook_set_vertex_data4f<P>, kStackTop, kReturn,
                          {0, float_bits(1.0f), float_bits(2.0f), float_bits(3.0f), float_bits(1.0f)}, 24, 0u));
  ASSERT_TRUE(call_hook(d3d_hook_end<P>, kStackTop, kReturn, {}, 4, 0u));
  const CpuVertex &v = this->vertex(this->last(), 0);
  // Traced as a row vector: (1, 2, 3, 1) becomes (2, 2, 3, 1) by world, (2, 4, 3, 1) by view and
  // (2, 4, 3, 3) by projection, where w takes z because element 15 is 0. No divide by w happens
  // here.
  EXPECT_FLOAT_EQ(v.x, 2.0f);
  EXPECT_FLOAT_EQ(v.y, 4.0f);
  EXPECT_FLOAT_EQ(v.z, 3.0f);
  EXPECT_FLOAT_EQ(v.w, 3.0f);
}

TYPED_TEST(D3dDrawPath, EndWithoutBeginOrVerticesRecordsNothing) {
  constexpr int P = TestFixture::kP;
  ASSERT_TRUE(call_hook(d3d_hook_end<P>, kStackTop, kReturn, {}, 4, 0u));
  ASSERT_TRUE(call_hook(d3d_hook_begin<P>, kStackTop, kReturn, {5}, 8, 0u));
  ASSERT_TRUE(call_hook(d3d_hook_end<P>, kStackTop, kReturn, {}, 4, 0u));
  EXPECT_EQ(this->rec()->command_count, 0u);
  // The two End calls are what count as draws. Begin adds nothing, and an End with nothing to draw
  // still counts.
  EXPECT_EQ(d3d_draw_counters<P>().draws, 2u);
}

// ---- the game's inline-vertex routine ----

struct InlineCase {
  const char *name;
  std::vector<uint32_t> words;  // written from the start; put follows the last unless put_at says
  int32_t put_at;               // put position in words from the start, -1: after the words
  uint32_t vertices;            // drawn, 0 none
  const char *logged;           // a line, or null
};

TYPED_TEST(D3dDrawPath, InlineVertexBlocksAreCompactedInPlaceAndDrawn) {
  constexpr int P = TestFixture::kP;
  // A packet header holds its count of data words from bit 18 up, so these are 0x40081818 and
  // 0x40101818. In the first case four headers split 12 data words, which make three vertices of
  // four words, and vertices straddle the packets. The case past put announces four words where
  // put leaves two, and the header itself is the word reported.
  const uint32_t packet2 = 0x40001818u | 2u << 18, packet4 = 0x40001818u | 4u << 18;
  const uint32_t x = float_bits(320.0f), y = float_bits(240.0f), z = float_bits(0.5f), rhw = float_bits(1.0f);
  const InlineCase cases[] = {
      {"two packets", {packet2, x, y, packet4, z, rhw, x, y, packet4, z, rhw, x, y, packet2, z, rhw}, -1, 3, nullptr},
      {"a foreign word", {packet2, x, y, 0x12345678, z, rhw}, -1, 0, "d3d: inline vertices: unexpected word 0x12345678"},
      {"a packet past put", {packet4, x, y, z, rhw}, 3, 0, "d3d: inline vertices: unexpected word 0x40101818"},
      {"put below start", {packet2, x, y}, -8, 0, "is not guest push-buffer memory"},
      {"nothing written", {}, -1, 0, nullptr},
  };
  // The object is sized so that the vertex size at offset 108 is its last word.
  const uint32_t object = this->lib.alloc(112);
  guest_write32(object + 108, 16);  // vertex size: x, y, z, rhw
  this->shadow().vertex_shader = 0x004;
  for (const InlineCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the count of a logged line covers that case alone.
    LogCapture log;
    gfx_handoff_reset_for_test();
    uint32_t start = this->lib.alloc(4 * (uint32_t)c.words.size() + 64);
    for (size_t i = 0; i < c.words.size(); i++) guest_write32(start + 4 * (uint32_t)i, c.words[i]);
    const uint32_t put_global = d3d_layouts[P].inline_put;
    // Begin takes the block's start from the put pointer, so it has to hold the start address
    // before the hook runs.
    guest_write32(put_global, start);
    // The spy stands in for the routine's own code and returns this value. Zero means that Begin
    // succeeded, so the hook keeps the start.
    TranslationSpy::eax = 0;
    this->bind_spy(D3D_HOOK_game_inline_begin);
    ASSERT_TRUE(call_hook(d3d_hook_game_inline_begin<P>, kStackTop, kReturn, {object, 6}, 12, 0u));
    uint32_t put = start + 4 * (c.put_at >= 0 ? (uint32_t)c.put_at : c.put_at == -1 ? (uint32_t)c.words.size() : 0);
    // Values below -1 are word offsets before the start. The unsigned product wraps to a
    // subtraction, so -8 puts the pointer 32 bytes below.
    if (c.put_at < -1) put = start + 4 * (uint32_t)c.put_at;
    // Plays the game's part: the words lie in memory, and moving put past them tells End how far
    // the block reaches.
    guest_write32(put_global, put);
    this->bind_spy(D3D_HOOK_game_inline_end);
    ASSERT_TRUE(call_hook(d3d_hook_game_inline_end<P>, kStackTop, kReturn, {}, 4));
    EXPECT_EQ(TranslationSpy::calls, 1);  // the routine's own end runs after
    EXPECT_EQ(this->rec()->command_count, c.vertices ? 1u : 0u);
    if (c.vertices) {
      const FrameCommand &d = this->last();
      EXPECT_EQ(d.vertex_count, c.vertices);
      EXPECT_EQ(d.state.topology, 3);
      EXPECT_FLOAT_EQ(this->vertex(d, 1).x, 0.0f);
      EXPECT_FLOAT_EQ(this->vertex(d, 1).z, 0.5f);
      // the data words now lie packed from the start
      EXPECT_EQ(guest_read32(start), x);
      EXPECT_EQ(guest_read32(start + 8), z);
      EXPECT_EQ(guest_read32(start + 16), x);
    }
    if (c.logged) {
      EXPECT_EQ(log.count(c.logged), 1) << c.logged;
    }
    // The call counts as a draw even when the block was refused or empty.
    EXPECT_EQ(d3d_draw_counters<P>().draws, 1u);
    d3d_reset_for_test<P>();
    this->shadow().vertex_shader = 0x004;
  }
  // The spy's return value is static and outlives this test, so it is put back for the ones that
  // follow.
  TranslationSpy::eax = 0x7A7A0001;
}

TYPED_TEST(D3dDrawPath, AnInlineBeginThatFailsKeepsNoStart) {
  constexpr int P = TestFixture::kP;
  const uint32_t object = this->lib.alloc(112);
  guest_write32(object + 108, 16);
  uint32_t start = this->lib.alloc(64);
  guest_write32(start, 0x40001818u | 4u << 18);
  guest_write32(d3d_layouts[P].inline_put, start);
  // A nonzero result from the routine's own Begin means failure. The hook passes it on, as the
  // expected return of 1 shows.
  TranslationSpy::eax = 1;
  this->bind_spy(D3D_HOOK_game_inline_begin);
  ASSERT_TRUE(call_hook(d3d_hook_game_inline_begin<P>, kStackTop, kReturn, {object, 6}, 12, 1u));
  // Put moves over one whole packet, a header and four data words, 20 bytes. The block is well
  // formed, but with no start kept End has nothing to read from.
  guest_write32(d3d_layouts[P].inline_put, start + 20);
  this->bind_spy(D3D_HOOK_game_inline_end);
  ASSERT_TRUE(call_hook(d3d_hook_game_inline_end<P>, kStackTop, kReturn, {}, 4));
  EXPECT_EQ(this->rec()->command_count, 0u);
  TranslationSpy::eax = 0x7A7A0001;
}

}  // namespace
