// The reference renderer through the scanner: vertex assembly, the screen-space and program
// paths, texture stages and texel decoding, register combiners, the pixel pipeline and the
// rasteriser's worker threads. Pixel checks are analytic: the test's own coverage predicate with
// the top-left rule, exact bytes inside and outside.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "debug/nv2a.h"
#include "debug/nv2a_draw.h"
#include "debug/nv2a_raster.h"
#include "debug/nv2a_stats.h"
#include "debug/nv2a_texture.h"
#include "nv2a_fixture.h"
#include "support/stderr_capture.h"
#include "support/test_support.h"
#include "support/vsh_asm.h"

namespace {

constexpr uint32_t kSurface = 0x100000, kVerts = 0x200000, kColours = 0x201000, kCoords = 0x202000,
                   kTexture = 0x300000;
constexpr uint32_t kBackground = 0xFF000000;

struct Vtx {
  float x, y;
};

// Pixel centre (px + 0.5, py + 0.5) covered by the triangle: strictly inside every edge, or on an
// edge that is a top edge (horizontal, the triangle below it) or a left edge (the triangle to its
// right), with the vertices ordered clockwise on the screen (y down).
bool covers(Vtx a, Vtx b, Vtx c, int px, int py) {
  double cx = px + 0.5, cy = py + 0.5;
  double area = (double)(b.x - a.x) * (c.y - a.y) - (double)(b.y - a.y) * (c.x - a.x);
  if (area < 0) std::swap(b, c);
  const Vtx v[3] = {a, b, c};
  for (int i = 0; i < 3; i++) {
    Vtx p = v[i], q = v[(i + 1) % 3];
    double side = (double)(q.x - p.x) * (cy - p.y) - (double)(q.y - p.y) * (cx - p.x);
    if (side < 0) return false;
    if (side == 0) {
      bool top = p.y == q.y && q.x > p.x, left = q.y < p.y;
      if (!top && !left) return false;
    }
  }
  return true;
}

// The four words of each instruction (the assembler's header token dropped).
std::vector<uint32_t> program_words(const std::vector<AsmInsn> &insns) {
  std::vector<uint32_t> w = asm_program(insns);
  return std::vector<uint32_t>(w.begin() + 1, w.end());
}

AsmInsn mov_out(uint32_t input, uint32_t out) {
  AsmInsn in;
  in.mac = 1;
  in.input = input;
  in.a = asm_v();
  in.out_mask = 0xF;
  in.out_address = out;
  return in;
}

class Nv2aRender : public Nv2aFixture {
 protected:
  void SetUp() override {
    Nv2aFixture::SetUp();
    xbox_Nv2aRasterSetThreads(1);
  }
  // A w x h colour surface at kSurface (format 5: 4 bytes a pixel, 3: R5G6B5), the clip the whole
  // surface, filled with `fill`.
  PushBufferBuilder &surface(PushBufferBuilder &b, uint32_t w, uint32_t h, uint32_t format = 5,
                             uint32_t fill = kBackground) {
    w_ = w;
    h_ = h;
    bpp_ = format == 3 ? 2 : 4;
    for (uint32_t i = 0; i < w * h; i++) memcpy(at_offset(kSurface) + i * bpp_, &fill, bpp_);
    b.method(0, 0x0210, {kSurface}).method(0, 0x020C, {w * bpp_}).method(0, 0x0208, {format});
    b.method(0, 0x0200, {w << 16}).method(0, 0x0204, {h << 16});
    return b;
  }
  uint32_t pixel(uint32_t x, uint32_t y) {
    uint32_t v = 0;
    memcpy(&v, at_offset(kSurface) + (y * w_ + x) * bpp_, bpp_);
    return v;
  }
  std::vector<uint8_t> surface_bytes() {
    const uint8_t *p = at_offset(kSurface);
    return std::vector<uint8_t>(p, p + w_ * h_ * bpp_);
  }
  // Positions of n vertices (float2 in array 0, or float4 with w 1 for the program path), their
  // D3DCOLOR colours in array 3 and optional texture coordinates (float2) in array 9.
  void vertices(PushBufferBuilder &b, const std::vector<Vtx> &pos, const std::vector<uint32_t> &colours,
                bool four = false, const std::vector<Vtx> &coords = {}) {
    for (size_t i = 0; i < pos.size(); i++) {
      if (four) put_floats(kVerts + 16 * (uint32_t)i, {pos[i].x, pos[i].y, 0.0f, 1.0f});
      else put_floats(kVerts + 8 * (uint32_t)i, {pos[i].x, pos[i].y});
      put_words(kColours + 4 * (uint32_t)i, {colours[i % colours.size()]});
    }
    b.method(0, 0x1720, {kVerts}).method(0, 0x1760, {four ? (2u | 4u << 4 | 16u << 8) : (2u | 2u << 4 | 8u << 8)});
    b.method(0, 0x1720 + 12, {kColours}).method(0, 0x1760 + 12, {0u | 4u << 4 | 4u << 8});
    if (!coords.empty()) {
      for (size_t i = 0; i < coords.size(); i++) put_floats(kCoords + 8 * (uint32_t)i, {coords[i].x, coords[i].y});
      b.method(0, 0x1720 + 36, {kCoords}).method(0, 0x1760 + 36, {2u | 2u << 4 | 8u << 8});
    }
  }
  // Begin, the indices 0 .. n - 1 as pairs, end.
  static void draw(PushBufferBuilder &b, uint32_t primitive, uint32_t n) {
    b.method(0, 0x17FC, {primitive});
    for (uint32_t i = 0; i < n; i += 2) b.same(0, 0x1800, {(i + 1) << 16 | i});
    b.method(0, 0x17FC, {0});
  }
  // The program path: "mov o0, v0; mov o3, v3 (; mov o9, v9)" with a unit viewport.
  static void program(PushBufferBuilder &b, bool texcoords = false) {
    std::vector<AsmInsn> insns = {mov_out(0, 0), mov_out(3, 3)};
    if (texcoords) insns.push_back(mov_out(9, 9));
    std::vector<uint32_t> words = program_words(insns);
    b.method(0, 0x1E9C, {0});
    for (uint32_t w : words) b.method(0, 0x0B00, {w});
    b.method(0, 0x1EA0, {0}).method(0, 0x1E94, {2});
    b.method(0, 0x0AF0, {float_bits(1), float_bits(1), float_bits(1), float_bits(1)});
    b.method(0, 0x0A20, {0, 0, 0, 0});
  }
  // Every pixel: `inside(x, y)` decides the expected value, else the background stays.
  template <class F>
  void expect_pixels(F expected) {
    for (uint32_t y = 0; y < h_; y++)
      for (uint32_t x = 0; x < w_; x++) ASSERT_EQ(pixel(x, y), expected(x, y)) << "pixel " << x << "," << y;
  }
  void texture_gradient(uint32_t w, uint32_t h, uint32_t pitch) {
    for (uint32_t y = 0; y < h; y++)
      for (uint32_t x = 0; x < w; x++) put_words(kTexture + y * pitch + 4 * x, {gradient(x, y)});
  }
  static uint32_t gradient(uint32_t x, uint32_t y) { return 0xFF000000u | (x * 7 & 0xFF) << 16 | (y * 5 & 0xFF) << 8 | 0x40; }
  // Stage 0 as a linear A8R8G8B8 texture of w x h at kTexture.
  static void linear_stage(PushBufferBuilder &b, uint32_t w, uint32_t h, uint32_t pitch) {
    b.method(0, 0x1B04, {18u << 8}).method(0, 0x1B10, {pitch << 16}).method(0, 0x1B1C, {w << 16 | h});
    b.method(0, 0x1B00, {kTexture});
  }
  uint32_t w_ = 0, h_ = 0, bpp_ = 4;
};

// ---- scene 2: the flat triangle on the screen-space path ----

TEST_F(Nv2aRender, FlatTriangleFillsTheCoveredPixelsOnBothPaths) {
  // The screen-space path (positions in pixels) and the program path ("mov o0, v0; mov o3, v3")
  // cover the same pixels.
  const Vtx a = {3, 2}, b = {29, 9}, c = {9.5f, 30};
  for (bool program_path : {false, true}) {
    xbox_Nv2aResetForTest();
    uint32_t colour = program_path ? 0xFF00FF00 : 0xFF3366CC;
    PushBufferBuilder pb;
    surface(pb, 32, 32);
    if (program_path) program(pb);
    vertices(pb, {a, b, c}, {colour}, program_path);
    draw(pb, 5, 4);  // indices 0, 1, 2, 3: one triangle
    run(pb);
    expect_pixels([&](uint32_t x, uint32_t y) { return covers(a, b, c, x, y) ? colour : kBackground; });
    const Nv2aStats *s = xbox_Nv2aStats();
    EXPECT_EQ(s->draws, 1u);
    EXPECT_EQ(s->triangles, 1u);
    EXPECT_EQ(s->draws_with_coordinates, 1u);
    EXPECT_EQ(s->x_min, 3.0f);
    EXPECT_EQ(s->program_batches, program_path ? 1u : 0u);
    EXPECT_EQ(s->program_vertices, program_path ? 4u : 0u);
    EXPECT_EQ(s->program_drawn, program_path ? 1u : 0u);
    EXPECT_EQ(s->attribute_format_count, program_path ? 2 : 0);
  }
}

TEST_F(Nv2aRender, InlineAndImmediateVerticesDrawTheSameTriangle) {
  const Vtx a = {2, 1}, b = {30, 12}, c = {12, 31};
  const uint32_t colour = 0xFF3366CC;
  // Inline: array 0 float2 and array 3 D3DCOLOR laid out as 12-byte vertices.
  PushBufferBuilder inl;
  surface(inl, 32, 32);
  inl.method(0, 0x1760, {2u | 2u << 4}).method(0, 0x1760 + 12, {0u | 4u << 4});
  inl.method(0, 0x17FC, {5});
  for (Vtx v : {a, b, c}) inl.same(0, 0x1818, {float_bits(v.x), float_bits(v.y), colour});
  inl.method(0, 0x17FC, {0});
  run(inl);
  auto want = [&](uint32_t x, uint32_t y) { return covers(a, b, c, x, y) ? colour : kBackground; };
  expect_pixels(want);
  // Immediate: the colour as attribute 3's four floats, the position as attribute 0's.
  xbox_Nv2aResetForTest();
  PushBufferBuilder imm;
  surface(imm, 32, 32);
  imm.method(0, 0x17FC, {5});
  for (Vtx v : {a, b, c}) {
    imm.method(0, 0x1A30, {float_bits(0x33 / 255.0f), float_bits(0x66 / 255.0f), float_bits(0xCC / 255.0f), float_bits(1)});
    imm.method(0, 0x1A00, {float_bits(v.x), float_bits(v.y), 0, float_bits(1)});
  }
  imm.method(0, 0x17FC, {0});
  run(imm);
  expect_pixels(want);
  EXPECT_EQ(xbox_Nv2aStats()->triangles, 1u);
  EXPECT_EQ(xbox_Nv2aState()->arrays[0].stride, 0u);  // the guest's arrays come back after the draw
}

TEST_F(Nv2aRender, PrimitiveTriangleTables) {
  struct Case {
    uint32_t primitive, count;
    std::vector<std::vector<uint32_t>> triangles;
  } cases[] = {
      {5, 7, {{0, 1, 2}, {3, 4, 5}}},
      {6, 5, {{0, 1, 2}, {1, 2, 3}, {2, 3, 4}}},  // strips are not alternated
      {7, 5, {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}},
      {10, 4, {{0, 1, 2}, {0, 2, 3}}},
      {8, 8, {{0, 1, 2}, {0, 2, 3}, {4, 5, 6}, {4, 6, 7}}},
      {9, 6, {{0, 1, 3}, {0, 3, 2}, {2, 3, 5}, {2, 5, 4}}},
      {1, 6, {}},
      {3, 6, {}},
  };
  for (const Case &c : cases) {
    uint32_t out[16][3];
    uint32_t n = xbox_Nv2aPrimitiveTriangles(c.primitive, c.count, out, 16);
    ASSERT_EQ(n, c.triangles.size()) << "primitive " << c.primitive;
    for (uint32_t i = 0; i < n; i++)
      EXPECT_EQ(std::vector<uint32_t>(out[i], out[i] + 3), c.triangles[i]) << "primitive " << c.primitive << " #" << i;
  }
}

TEST_F(Nv2aRender, IndexMethodsAndTheirLimits) {
  PushBufferBuilder b;
  b.method(0, 0x1800, {0x00010002}).method(0, 0x17FC, {5}).method(0, 0x1810, {0x02000005});
  run(b);
  const Nv2aState *s = xbox_Nv2aState();
  ASSERT_EQ(s->index_count, 3u);  // the pair before the begin is ignored
  EXPECT_EQ(s->indices[0], 5);
  EXPECT_EQ(s->indices[1], 6);
  EXPECT_EQ(s->indices[2], 7);
  PushBufferBuilder fill(0x80008000);
  fill.method(0, 0x17FC, {5});
  for (int i = 0; i < 15; i++) fill.method(0, 0x1810, {0xFF000000});
  fill.method(0, 0x1810, {0xFE000000});  // 15 x 256 + 255 = 4095 indices
  run(fill);
  ASSERT_EQ(s->index_count, 4095u);
  PushBufferBuilder more(0x8000A000);
  more.method(0, 0x1800, {0x00090008});
  run(more);
  EXPECT_EQ(s->index_count, 4095u);  // a pair does not fit
  PushBufferBuilder run_more(0x8000B000);
  run_more.method(0, 0x1810, {0x05000100});
  run(run_more);
  EXPECT_EQ(s->index_count, 4096u);  // a run stops at the end
  EXPECT_EQ(s->indices[4095], 0x100);
}

TEST_F(Nv2aRender, InlineLayoutCountsVerticesBySize) {
  // Two float arrays of size 3 and 2: 20-byte vertices, 60 words give 12 vertices.
  PushBufferBuilder b;
  surface(b, 32, 32);
  b.method(0, 0x1760, {2u | 3u << 4}).method(0, 0x1764, {2u | 2u << 4});
  b.method(0, 0x17FC, {5});
  for (int i = 0; i < 60; i++) b.same(0, 0x1818, {0});
  b.method(0, 0x17FC, {0});
  run(b);
  EXPECT_EQ(xbox_Nv2aStats()->draws, 1u);
  EXPECT_EQ(xbox_Nv2aStats()->indices, 12u);
  // A fetch that would read past the 256 KB inline buffer fails.
  Nv2aVertexArray near_end = {NV2A_INLINE_WORDS * 4 - 8, 2, 4, 16};
  Nv2aState *s = const_cast<Nv2aState *>(xbox_Nv2aState());
  s->from_inline = 1;
  s->inline_count = NV2A_INLINE_WORDS;
  float v[4];
  EXPECT_FALSE(xbox_Nv2aFetchAttribute(near_end, 0, v));
  near_end.size = 2;
  EXPECT_TRUE(xbox_Nv2aFetchAttribute(near_end, 0, v));
  s->from_inline = 0;
  s->inline_count = 0;
}

TEST_F(Nv2aRender, AttributeTypesAndGuestBounds) {
  put_words(kVerts, {0x80FF4020});                                   // type 0: B 0x20, G 0x40, R 0xFF, A 0x80
  put_words(kVerts + 4, {(uint32_t)(uint16_t)-32767 << 16 | 16384});  // type 1 / 5: 16384, -32767
  put_words(kVerts + 8, {(1023u << 22) | (0x401u << 11) | 1023u});    // type 6: x 1, y -1, z -1/511
  uint32_t base = kWindow + kVerts;
  struct Case {
    Nv2aVertexArray array;
    float want[4];
  } cases[] = {
      {{base, 0, 4, 4}, {1.0f, 0x40 / 255.0f, 0x20 / 255.0f, 0x80 / 255.0f}},
      {{base + 4, 1, 2, 4}, {16384 / 32767.0f, -1.0f, 0, 1}},
      {{base + 4, 5, 2, 4}, {16384, -32767, 0, 1}},
      {{base, 4, 3, 4}, {0x20 / 255.0f, 0x40 / 255.0f, 1.0f, 1}},
      {{base + 8, 6, 1, 4}, {1.0f, -1.0f, -1 / 511.0f, 1}},
  };
  for (const Case &c : cases) {
    float v[4];
    ASSERT_TRUE(xbox_Nv2aFetchAttribute(c.array, 0, v)) << "type " << c.array.type;
    for (int k = 0; k < 4; k++) EXPECT_FLOAT_EQ(v[k], c.want[k]) << "type " << c.array.type << " component " << k;
  }
  float v[4];
  EXPECT_FALSE(xbox_Nv2aFetchAttribute({base, 3, 4, 4}, 0, v));         // no such type
  EXPECT_FALSE(xbox_Nv2aFetchAttribute({base, 2, 0, 4}, 0, v));         // size 0
  EXPECT_FALSE(xbox_Nv2aFetchAttribute({0x05000000, 2, 4, 16}, 0, v));  // outside guest memory
  EXPECT_FALSE(xbox_Nv2aFetchAttribute({kWindow + kWindowBytes - 8, 2, 4, 16}, 0, v));  // runs off the window
  EXPECT_FALSE(xbox_Nv2aFetchAttribute({base, 2, 4, 255}, 0x01000000, v));              // index far past it
}

TEST_F(Nv2aRender, SmallBatchesAreNotScreenSpace) {
  PushBufferBuilder b;
  surface(b, 32, 32);
  vertices(b, {{10, 10}, {17, 10}, {10, 17}, {12, 12}}, {0xFFFFFFFF});  // all four in a 7 x 7 box
  draw(b, 5, 4);
  run(b);
  EXPECT_EQ(xbox_Nv2aStats()->not_screen_space, 1u);
  EXPECT_EQ(xbox_Nv2aStats()->triangles, 0u);
  expect_pixels([](uint32_t, uint32_t) { return kBackground; });
}

// ---- scene 3: textured quads ----

TEST_F(Nv2aRender, TexturedQuadTakesTexelsByTruncatedCoordinates) {
  texture_gradient(32, 32, 128);
  PushBufferBuilder b;
  surface(b, 32, 32);
  linear_stage(b, 32, 32, 128);
  std::vector<Vtx> quad = {{0, 0}, {32, 0}, {32, 32}, {0, 32}};
  vertices(b, quad, {0xFFFFFFFF}, false, quad);  // linear formats take texel coordinates
  draw(b, 8, 4);
  run(b);
  expect_pixels([](uint32_t x, uint32_t y) { return gradient(x, y); });
  EXPECT_EQ(xbox_Nv2aStats()->textured, 1u);
  EXPECT_EQ(xbox_Nv2aStats()->triangles, 2u);
}

TEST_F(Nv2aRender, SwizzledTextureWithNormalisedCoordinates) {
  // Code 6 (A8R8G8B8 swizzled) 32 x 32: texel (x, y) sits at the bit interleave of x and y.
  for (uint32_t y = 0; y < 32; y++)
    for (uint32_t x = 0; x < 32; x++) {
      uint32_t index = 0;
      for (int k = 0; k < 5; k++) index |= ((x >> k) & 1) << (2 * k) | ((y >> k) & 1) << (2 * k + 1);
      put_words(kTexture + 4 * index, {gradient(x, y)});
    }
  PushBufferBuilder b;
  surface(b, 32, 32);
  b.method(0, 0x1B04, {6u << 8 | 5u << 20 | 5u << 24}).method(0, 0x1B00, {kTexture});
  std::vector<Vtx> quad = {{0, 0}, {32, 0}, {32, 32}, {0, 32}};
  vertices(b, quad, {0xFFFFFFFF}, false, {{0, 0}, {1, 0}, {1, 1}, {0, 1}});
  draw(b, 8, 4);
  run(b);
  EXPECT_EQ(xbox_Nv2aState()->stages[0].width, 32u);
  expect_pixels([](uint32_t x, uint32_t y) { return gradient(x, y); });
}

TEST_F(Nv2aRender, OneDxt1BlockWithTransparentBlack) {
  // c0 = 0x001F (blue) <= c1 = 0xF800 (red): index 2 is their mean, index 3 transparent black.
  // Rows of indices: 0 1 2 3 in every row.
  put_words(kTexture, {0xF800001Fu, 0xE4E4E4E4u});
  PushBufferBuilder b;
  surface(b, 8, 8, 5, 0x11111111);
  b.method(0, 0x1B04, {12u << 8 | 2u << 20 | 2u << 24}).method(0, 0x1B00, {kTexture});
  std::vector<Vtx> quad = {{0, 0}, {8, 0}, {8, 8}, {0, 8}};
  vertices(b, quad, {0xFFFFFFFF}, false, {{0, 0}, {1, 0}, {1, 1}, {0, 1}});
  draw(b, 8, 4);
  run(b);
  const uint32_t row[4] = {0xFF0000FF, 0xFFFF0000, 0xFF7F007F, 0x00000000};
  expect_pixels([&](uint32_t x, uint32_t) { return row[x / 2]; });
}

// ---- scene 4: the program path ----

TEST_F(Nv2aRender, NearPlaneClipping) {
  struct Case {
    float w2, w01;
    uint32_t drawn, behind;
  } cases[] = {{-1.0f, 1.0f, 2, 0}, {0.0005f, 0.0005f, 0, 1}};
  for (const Case &c : cases) {
    xbox_Nv2aResetForTest();
    PushBufferBuilder pb;
    surface(pb, 32, 32);
    program(pb);
    put_floats(kVerts, {4, 4, 0, c.w01, 28, 4, 0, c.w01, 16, 28, 0, c.w2});
    put_words(kColours, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF});
    pb.method(0, 0x1720, {kVerts}).method(0, 0x1760, {2u | 4u << 4 | 16u << 8});
    pb.method(0, 0x172C, {kColours}).method(0, 0x176C, {0u | 4u << 4 | 4u << 8});
    draw(pb, 5, 4);
    run(pb);
    EXPECT_EQ(xbox_Nv2aStats()->program_drawn, c.drawn) << "w2 " << c.w2;
    EXPECT_EQ(xbox_Nv2aStats()->behind_eye, c.behind) << "w2 " << c.w2;
  }
}

TEST_F(Nv2aRender, DepthLessKeepsTheNearerTriangleInBothOrders) {
  // Two overlapping quads at depth 10 (red) and 20 (green), drawn in both orders.
  for (bool near_first : {true, false}) {
    xbox_Nv2aResetForTest();
    PushBufferBuilder pb;
    surface(pb, 32, 32);
    program(pb);
    pb.method(0, 0x0214, {0x380000}).method(0, 0x030C, {1}).method(0, 0x0354, {0x201}).method(0, 0x035C, {1});
    pb.method(0, 0x1D8C, {0xFFFFFF00}).method(0, 0x1D94, {0x01});  // depth 16777215
    struct Quad {
      float x0, x1, z;
      uint32_t colour;
    } nearq = {4, 20, 10, 0xFFFF0000}, farq = {12, 28, 20, 0xFF00FF00};
    Quad order[2] = {near_first ? nearq : farq, near_first ? farq : nearq};
    for (int q = 0; q < 2; q++) {
      uint32_t v = kVerts + 0x100 * q, col = kColours + 0x100 * q;
      const Quad &d = order[q];
      put_floats(v, {d.x0, 0, d.z, 1, d.x1, 0, d.z, 1, d.x1, 32, d.z, 1, d.x0, 32, d.z, 1});
      put_words(col, {d.colour, d.colour, d.colour, d.colour});
      pb.method(0, 0x1720, {v}).method(0, 0x1760, {2u | 4u << 4 | 16u << 8});
      pb.method(0, 0x172C, {col}).method(0, 0x176C, {0u | 4u << 4 | 4u << 8});
      draw(pb, 8, 4);
    }
    run(pb);
    expect_pixels([](uint32_t x, uint32_t) {
      return x >= 4 && x < 20 ? 0xFFFF0000u : x >= 20 && x < 28 ? 0xFF00FF00u : kBackground;
    });
    EXPECT_EQ(xbox_Nv2aStats()->depth_failed, near_first ? 8u * 32 : 0u);
  }
}

// ---- scene 5: register combiners ----

TEST_F(Nv2aRender, CombinerStagePassesDiffuseThenMultipliesByTheTexture) {
  for (bool textured : {false, true}) {
    xbox_Nv2aResetForTest();
    texture_gradient(32, 32, 128);
    PushBufferBuilder pb;
    surface(pb, 32, 32);
    program(pb, true);
    linear_stage(pb, 32, 32, 128);
    std::vector<Vtx> quad = {{0, 0}, {32, 0}, {32, 32}, {0, 32}};
    vertices(pb, quad, {0xFF3366CC}, true, quad);
    pb.method(0, 0x1E60, {1});
    pb.method(0, 0x0AC0, {textured ? 0x08040000u : 0x04200000u});  // A diffuse, B 1 (zero, mapping 1); or A t0, B diffuse
    pb.method(0, 0x1E40, {12u << 4});                               // AB -> R0
    pb.method(0, 0x0288, {0x00000C00}).method(0, 0x028C, {0x1400});  // rgb = R0, alpha = diffuse alpha
    pb.method(0, 0x1E70, {1});                                       // stage 0: 2D projective
    draw(pb, 8, 4);
    run(pb);
    for (uint32_t y = 0; y < 32; y++)
      for (uint32_t x = 0; x < 32; x++) {
        uint32_t got = pixel(x, y);
        if (!textured) {
          ASSERT_EQ(got, 0xFF3366CCu) << x << "," << y;
          continue;
        }
        uint32_t t = gradient(x, y);
        const uint32_t d[3] = {0x33, 0x66, 0xCC};
        ASSERT_EQ(got >> 24, 0xFFu);
        for (int k = 0; k < 3; k++) {
          int tc = (int)((t >> (16 - 8 * k)) & 0xFF), gc = (int)((got >> (16 - 8 * k)) & 0xFF);
          int want = (int)std::lround(tc * (double)d[k] / 255.0);
          ASSERT_LE(std::abs(gc - want), 1) << x << "," << y << " channel " << k;
        }
      }
  }
}

TEST_F(Nv2aRender, CombinerRegistersAndTheFinalCombiner) {
  Nv2aState *s = const_cast<Nv2aState *>(xbox_Nv2aState());
  const Nv2aVec4 diffuse = {{0.25f, 0.5f, 0.75f, 0.6f}}, specular = {{0.1f, 0.2f, 0.3f, 0.4f}}, fog = {};
  const Nv2aVec4 stages[4] = {{{1, 0, 0, 0.5f}}, {}, {}, {}};
  // Final combiner A = 0, C = diffuse, D = 0: the diffuse colour; alpha G = diffuse alpha.
  s->combiner[48] = 0x00000400;
  s->combiner[49] = 0x1400;
  Nv2aVec4 r = xbox_Nv2aCombine(diffuse, specular, fog, stages);
  for (int k = 0; k < 4; k++) EXPECT_FLOAT_EQ(r.c[k], diffuse.c[k]) << k;
  // Without a final combiner the result is R0, which starts as stage 0's alpha (0.5) when stage 0
  // has a program, else 1.
  s->combiner[48] = s->combiner[49] = 0;
  s->combiner[53] = 1;
  EXPECT_FLOAT_EQ(xbox_Nv2aCombine(diffuse, specular, fog, stages).c[3], 0.5f);
  s->combiner[53] = 0;
  EXPECT_FLOAT_EQ(xbox_Nv2aCombine(diffuse, specular, fog, stages).c[3], 1.0f);
  // A stage whose output word is 0 writes nothing; one with AB -> R0 overwrites R0's rgb.
  s->combiner[52] = 1;
  s->combiner[0] = 0x04200000;  // A diffuse, B 1
  r = xbox_Nv2aCombine(diffuse, specular, fog, stages);
  EXPECT_FLOAT_EQ(r.c[0], 0.0f);
  s->combiner[16] = 12u << 4;
  r = xbox_Nv2aCombine(diffuse, specular, fog, stages);
  EXPECT_FLOAT_EQ(r.c[0], 0.25f);
  EXPECT_FLOAT_EQ(r.c[2], 0.75f);
  EXPECT_FLOAT_EQ(r.c[3], 1.0f);
  // Input mappings of x = 0.25, seen as (mapped + 1) / 2: A = mapped diffuse red, B = C = D = 1
  // (zero under mapping 1); the sum AB + CD halved (operation 6) into R0.
  struct Map {
    uint32_t mapping;
    float mapped;
  } maps[] = {{0, 0.25f}, {1, 0.75f}, {2, -0.5f}, {3, 0.5f}, {4, -0.25f}, {5, 0.25f}, {6, 0.25f}, {7, -0.25f}};
  for (const Map &m : maps) {
    s->combiner[0] = (4u | m.mapping << 5) << 24 | 0x20u << 16 | 0x20u << 8 | 0x20u;
    s->combiner[16] = 12u << 8 | 6u << 15;
    r = xbox_Nv2aCombine(diffuse, specular, fog, stages);
    EXPECT_FLOAT_EQ(r.c[0], (m.mapped + 1.0f) / 2.0f) << "mapping " << m.mapping;
  }
}

// ---- texture stages and texels ----

TEST_F(Nv2aRender, TexelAddressing) {
  EXPECT_EQ(xbox_Nv2aWrapCoord(-1, 8, 1), 7u);
  EXPECT_EQ(xbox_Nv2aWrapCoord(-1, 8, 3), 0u);
  EXPECT_EQ(xbox_Nv2aWrapCoord(9, 8, 1), 1u);
  EXPECT_EQ(xbox_Nv2aWrapCoord(9, 8, 2), 7u);
  EXPECT_EQ(xbox_Nv2aWrapCoord(5, 0, 1), 0u);
  struct Swz {
    uint32_t x, y, w, h, index;
  } swz[] = {{1, 0, 4, 4, 1}, {0, 1, 4, 4, 2}, {1, 1, 4, 4, 3}, {2, 0, 8, 2, 4}, {4, 0, 8, 2, 8}, {0, 1, 8, 2, 2}};
  for (const Swz &s : swz)
    EXPECT_EQ(xbox_Nv2aSwizzleOffset(s.x, s.y, s.w, s.h), s.index) << s.x << "," << s.y << " in " << s.w << "x" << s.h;
  EXPECT_TRUE(xbox_Nv2aIsSwizzledFormat(6));
  EXPECT_FALSE(xbox_Nv2aIsSwizzledFormat(18));
  EXPECT_FALSE(xbox_Nv2aIsSwizzledFormat(12));
  EXPECT_TRUE(xbox_Nv2aUsesNormalisedCoords(12));
  EXPECT_FALSE(xbox_Nv2aUsesNormalisedCoords(36));
}

TEST_F(Nv2aRender, TexelTable) {
  struct Case {
    uint32_t code, bytes, want;
  } cases[] = {
      {16, 0x7C00, 0x00FF0000}, {16, 0x801F, 0xFF0000FF}, {17, 0xF800, 0xFFFF0000}, {17, 0x07E0, 0xFF00FF00},
      {18, 0x12345678, 0x12345678}, {19, 0x80, 0xFF808080}, {28, 0x03E0, 0xFF00FF00}, {29, 0xF0A5, 0xFF00AA55},
      {30, 0x00123456, 0xFF123456}, {31, 0x7F, 0x7FFFFFFF}, {63, 0x11223344, 0x11443322},
      {64, 0x11223344, 0x44332211}, {65, 0x11223344, 0x44112233},
      {36, 0x80EB8010, 0xFFFFFFFF},  // Y0 0x10 (black) U 0x80, Y1 0xEB (white) V 0x80: the odd texel
      {37, 0xEB801080, 0xFF000000},  // U 0x80 Y0 0x10: the even texel
  };
  for (const Case &c : cases) {
    uint8_t bytes[4];
    memcpy(bytes, &c.bytes, 4);
    uint32_t got = 0;
    ASSERT_TRUE(xbox_Nv2aDecodeTexel(c.code, bytes, c.code == 36 ? 1 : 0, 0, &got)) << "code " << c.code;
    EXPECT_EQ(got, c.want) << "code " << c.code;
  }
  uint8_t any[4] = {};
  uint32_t got;
  EXPECT_FALSE(xbox_Nv2aDecodeTexel(11, any, 0, 0, &got));  // a palette format without a palette
  EXPECT_FALSE(xbox_Nv2aDecodeTexel(40, any, 0, 0, &got));
}

TEST_F(Nv2aRender, DxtBlocks) {
  uint32_t out[16];
  // DXT1 with c0 > c1: four colours, all opaque.
  const uint8_t four[8] = {0x00, 0xF8, 0x1F, 0x00, 0xE4, 0, 0, 0};
  ASSERT_TRUE(xbox_Nv2aDecodeDxtBlock(12, four, out));
  EXPECT_EQ(out[0], 0xFFFF0000u);
  EXPECT_EQ(out[1], 0xFF0000FFu);
  EXPECT_EQ(out[2], 0xFFAA0055u);  // (2 c0 + c1) / 3
  EXPECT_EQ(out[3], 0xFF5500AAu);
  // DXT3: explicit nibbles, the high one for odd x.
  uint8_t dxt3[16] = {0x21, 0x43, 0, 0, 0, 0, 0, 0, 0x00, 0xF8, 0x1F, 0x00, 0, 0, 0, 0};
  ASSERT_TRUE(xbox_Nv2aDecodeDxtBlock(14, dxt3, out));
  EXPECT_EQ(out[0] >> 24, 0x11u);
  EXPECT_EQ(out[1] >> 24, 0x22u);
  EXPECT_EQ(out[3] >> 24, 0x44u);
  // DXT5: a0 = 200 > a1 = 100 gives the 8-entry table; index 2 = (6·200 + 100) / 7.
  uint8_t dxt5[16] = {200, 100, 0x0A, 0, 0, 0, 0, 0, 0x00, 0xF8, 0x1F, 0x00, 0, 0, 0, 0};
  ASSERT_TRUE(xbox_Nv2aDecodeDxtBlock(15, dxt5, out));
  EXPECT_EQ(out[0] >> 24, (6u * 200 + 100) / 7);  // index 2
  EXPECT_EQ(out[1] >> 24, 100u);                   // index 1
  dxt5[0] = 50;                                    // a0 <= a1: 6 entries, then 0 and 255
  dxt5[2] = 0x3E;                                  // texel 0 index 6, texel 1 index 7
  ASSERT_TRUE(xbox_Nv2aDecodeDxtBlock(15, dxt5, out));
  EXPECT_EQ(out[0] >> 24, 0u);
  EXPECT_EQ(out[1] >> 24, 255u);
  EXPECT_FALSE(xbox_Nv2aDecodeDxtBlock(13, dxt5, out));
}

TEST_F(Nv2aRender, SamplingFiltersPalettesAndMissingTexels) {
  // A 2 x 2 linear texture: black, white / white, black.
  put_words(kTexture, {0xFF000000, 0xFFFFFFFF});
  put_words(kTexture + 8, {0xFFFFFFFF, 0xFF000000});
  PushBufferBuilder b;
  linear_stage(b, 2, 2, 8);
  b.method(0, 0x1B14, {0x01080000});  // nearest
  run(b);
  EXPECT_FLOAT_EQ(xbox_Nv2aSampleTexture(0, 0, 1.0f, 0.5f).c[0], 1.0f);
  PushBufferBuilder bi(0x80008000);
  bi.method(0, 0x1B14, {0x02010000});  // bilinear
  run(bi);
  EXPECT_FLOAT_EQ(xbox_Nv2aSampleTexture(0, 0, 1.0f, 1.0f).c[0], 0.5f);
  EXPECT_FLOAT_EQ(xbox_Nv2aSampleTexture(0, 0, 0.75f, 0.5f).c[0], 0.25f);
  // A palette texture with palette address 0 has no texels: white; with a palette, its entry.
  PushBufferBuilder pal(0x8000A000);
  pal.method(0, 0x1B04, {11u << 8 | 1u << 20 | 1u << 24}).method(0, 0x1B14, {0});
  run(pal);
  Nv2aVec4 white = xbox_Nv2aSampleTexture(0, 0, 0.25f, 0.25f);
  for (float c : white.c) EXPECT_EQ(c, 1.0f);
  put_words(0x310000, {0, 0xFF00FF00});
  at_offset(kTexture)[0] = 1;  // texel (0, 0) uses entry 1
  PushBufferBuilder pal2(0x8000B000);
  pal2.method(0, 0x1B20, {0x310000});
  run(pal2);
  EXPECT_EQ(xbox_Nv2aPackColour(xbox_Nv2aSampleTexture(0, 0, 0.25f, 0.25f)), 0xFF00FF00u);
  // A texture outside guest memory has no texels either.
  PushBufferBuilder outside(0x8000C000);
  outside.method(0, 0x1B00, {0x05000000}).method(0, 0x1B04, {18u << 8}).method(0, 0x1B10, {64u << 16});
  outside.method(0, 0x1B1C, {16u << 16 | 16});
  run(outside);
  uint32_t texel;
  EXPECT_TRUE(xbox_Nv2aState()->stages[0].valid);
  EXPECT_FALSE(xbox_Nv2aTexelStage0(3, 3, &texel));
}

TEST_F(Nv2aRender, CubeFacesAndClipPlanes) {
  // A 1 x 1 swizzled A8R8G8B8 cube: each face one texel, faces 128 bytes apart.
  for (uint32_t f = 0; f < 6; f++) put_words(kTexture + 128 * f, {0xFF000000u | (f + 1)});
  PushBufferBuilder b;
  b.method(0, 0x1B04, {6u << 8 | 1u << 2 | 1u << 16}).method(0, 0x1B00, {kTexture});
  b.method(0, 0x1E70, {3});
  run(b);
  EXPECT_EQ(xbox_Nv2aCubeFaceSize(0), 128u);
  struct Dir {
    float s, t, r;
    uint32_t face;
  } dirs[] = {{1, 0.2f, 0.1f, 0}, {-1, 0, 0, 1}, {0.1f, 1, 0.5f, 2}, {0, -1, 0, 3}, {0, 0, 1, 4}, {0.2f, 0.3f, -1, 5},
              {1, 1, 1, 0}};  // s wins ties
  for (const Dir &d : dirs) {
    Nv2aVec4 out;
    ASSERT_TRUE(xbox_Nv2aStageLookup(0, {{d.s, d.t, d.r, 1}}, &out));
    EXPECT_EQ(xbox_Nv2aPackColour(out) & 0xFF, d.face + 1) << d.s << " " << d.t << " " << d.r;
  }
  // Stage mode 5 kills by sign: with the mode bits clear a negative component kills; with a
  // component's bit set a non-negative one does.
  PushBufferBuilder clip(0x80008000);
  clip.method(0, 0x1E70, {5}).method(0, 0x17F8, {0});
  run(clip);
  Nv2aVec4 out;
  EXPECT_FALSE(xbox_Nv2aStageLookup(0, {{-0.5f, 0, 0, 0}}, &out));
  EXPECT_TRUE(xbox_Nv2aStageLookup(0, {{0.5f, 0, 0, 0}}, &out));
  PushBufferBuilder clip2(0x80009000);
  clip2.method(0, 0x17F8, {1});
  run(clip2);
  EXPECT_FALSE(xbox_Nv2aStageLookup(0, {{0.5f, 0, 0, 0}}, &out));
  EXPECT_TRUE(xbox_Nv2aStageLookup(0, {{-0.5f, 0, 0, 0}}, &out));
  // Mode 4 passes the clamped coordinates; mode 0 gives (0, 0, 0, 1).
  PushBufferBuilder pass(0x8000A000);
  pass.method(0, 0x1E70, {4});
  run(pass);
  ASSERT_TRUE(xbox_Nv2aStageLookup(0, {{-1, 0.5f, 2, 1}}, &out));
  EXPECT_EQ(out.c[0], 0.0f);
  EXPECT_EQ(out.c[1], 0.5f);
  EXPECT_EQ(out.c[2], 1.0f);
}

// ---- scene 6: blending, the colour mask, alpha test, 16-bit stores, fog ----

TEST_F(Nv2aRender, BlendedQuadHasNoSeamOnItsDiagonal) {
  // Two triangles share the diagonal from (8, 8) to (40, 40), on which pixel centres lie exactly.
  PushBufferBuilder pb;
  surface(pb, 64, 64);
  program(pb);
  pb.method(0, 0x0304, {1}).method(0, 0x0344, {0x302}).method(0, 0x0348, {0x303}).method(0, 0x0350, {0x8006});
  vertices(pb, {{8, 8}, {40, 8}, {40, 40}, {8, 40}}, {0x80FFFFFF}, true);
  draw(pb, 8, 4);
  run(pb);
  double a = 0x80 / 255.0;
  uint32_t rgb = (uint32_t)std::lround(a * 255), alpha = (uint32_t)std::floor((a * a + (1 - a)) * 255 + 0.5);
  uint32_t blended = alpha << 24 | rgb << 16 | rgb << 8 | rgb;
  expect_pixels([&](uint32_t x, uint32_t y) { return x >= 8 && x < 40 && y >= 8 && y < 40 ? blended : kBackground; });
  EXPECT_EQ(xbox_Nv2aStats()->blend_pair_count, 1);
  EXPECT_EQ(xbox_Nv2aStats()->blend_pairs[0].key, 0x03020303u);
}

TEST_F(Nv2aRender, ColourMaskAlphaTestAnd16BitStores) {
  const Vtx a = {0, 0}, b = {32, 0}, c = {0, 32};
  struct Case {
    const char *name;
    uint32_t format, background, colour, mask, alpha_ref;
    uint32_t want;  // inside the triangle
  } cases[] = {
      {"mask blue", 5, 0x11223344, 0xFFFFFFFF, 0x00000001, 0, 0x112233FF},
      {"alpha kills", 5, 0x11223344, 0x40FFFFFF, 0x01010101, 0x80, 0x11223344},
      {"alpha passes", 5, 0x11223344, 0xC0FFFFFF, 0x01010101, 0x80, 0xC0FFFFFF},
      {"16 bpp green", 3, 0x0000, 0xFF00FF00, 0x01010101, 0, 0x07E0},
  };
  for (const Case &k : cases) {
    xbox_Nv2aResetForTest();
    PushBufferBuilder pb;
    surface(pb, 32, 32, k.format, k.background);
    program(pb);
    pb.method(0, 0x0358, {k.mask});
    if (k.alpha_ref) pb.method(0, 0x0300, {1}).method(0, 0x033C, {0x204}).method(0, 0x0340, {k.alpha_ref});
    vertices(pb, {a, b, c}, {k.colour}, true);
    draw(pb, 5, 4);
    run(pb);
    for (uint32_t y = 0; y < 32; y++)
      for (uint32_t x = 0; x < 32; x++)
        ASSERT_EQ(pixel(x, y), covers(a, b, c, x, y) ? k.want : k.background) << k.name << " at " << x << "," << y;
  }
  // With mask 0 the program path writes depth only and counts no pixel.
  xbox_Nv2aResetForTest();
  PushBufferBuilder pb;
  surface(pb, 32, 32);
  program(pb);
  pb.method(0, 0x0358, {0}).method(0, 0x035C, {1}).method(0, 0x0214, {0x390000});
  vertices(pb, {a, b, c}, {0xFFFFFFFF}, true);
  draw(pb, 5, 4);
  run(pb);
  EXPECT_EQ(xbox_Nv2aStats()->program_pixels, 0u);
  const float *depth = xbox_Nv2aDepthBuffer(false);
  ASSERT_NE(depth, nullptr);
  EXPECT_EQ(depth[1 * NV2A_RASTER_SIDE + 1], 0.0f);
  EXPECT_EQ(depth[31 * NV2A_RASTER_SIDE + 31], 3.4e38f);
  expect_pixels([](uint32_t, uint32_t) { return kBackground; });
}

TEST_F(Nv2aRender, BlendFactorsEquationsAndFog) {
  Nv2aState *s = const_cast<Nv2aState *>(xbox_Nv2aState());
  s->blend_colour = 0x40804020;
  const Nv2aVec4 src = {{0.2f, 0.4f, 0.6f, 0.5f}}, dst = {{0.1f, 0.3f, 0.5f, 0.25f}};
  struct Factor {
    uint32_t code;
    float r, a;
  } factors[] = {{0, 0, 0},       {1, 1, 1},          {0x300, 0.2f, 0.5f}, {0x301, 0.8f, 0.5f},
                 {0x302, 0.5f, 0.5f}, {0x303, 0.5f, 0.5f}, {0x304, 0.25f, 0.25f}, {0x305, 0.75f, 0.75f},
                 {0x306, 0.1f, 0.25f}, {0x307, 0.9f, 0.75f}, {0x308, 0.5f, 1},      {0x8001, 128 / 255.0f, 64 / 255.0f},
                 {0x8002, 127 / 255.0f, 191 / 255.0f}, {0x8003, 64 / 255.0f, 64 / 255.0f}, {0x8004, 191 / 255.0f, 191 / 255.0f},
                 {0x1234, 1, 1}};
  for (const Factor &f : factors) {
    Nv2aVec4 got = xbox_Nv2aBlendFactor(f.code, src, dst);
    EXPECT_FLOAT_EQ(got.c[0], f.r) << std::hex << f.code;
    EXPECT_FLOAT_EQ(got.c[3], f.a) << std::hex << f.code;
  }
  // Fog: off gives 1; linear scale·c + bias − 1; the absolute form of mode 0x804; NaN gives 1.
  EXPECT_EQ(xbox_Nv2aFogFactor(0.3f), 1.0f);
  s->fog_enable = 1;
  s->fog_mode = 0x2601;
  s->fog_scale = float_bits(0.5f);
  s->fog_bias = float_bits(1.0f);
  EXPECT_FLOAT_EQ(xbox_Nv2aFogFactor(1.0f), 0.5f);
  s->fog_mode = 0x804;
  EXPECT_FLOAT_EQ(xbox_Nv2aFogFactor(-1.0f), 0.5f);
  s->fog_mode = 0x800;
  s->fog_scale = float_bits(-0.0625f);
  s->fog_bias = float_bits(1.5f);
  EXPECT_FLOAT_EQ(xbox_Nv2aFogFactor(1.0f), 0.5f);  // 2^(-1)
  EXPECT_EQ(xbox_Nv2aFogFactor(NAN), 1.0f);
  // Depth and alpha compare functions.
  s->depth_func = 0x201;
  EXPECT_TRUE(xbox_Nv2aDepthTest(1, 2));
  EXPECT_FALSE(xbox_Nv2aDepthTest(2, 2));
  s->depth_func = 0x205;
  EXPECT_TRUE(xbox_Nv2aDepthTest(NAN, 2));
  s->depth_func = 0x202;
  EXPECT_FALSE(xbox_Nv2aDepthTest(NAN, NAN));
  s->alpha_func = 0x206;
  s->alpha_ref = 0x180;  // only the low byte counts
  EXPECT_TRUE(xbox_Nv2aAlphaTest(128 / 255.0f));
  EXPECT_FALSE(xbox_Nv2aAlphaTest(127 / 255.0f));
}

// ---- the draw path's trace lines ----

TEST_F(Nv2aRender, DrawTraceAndVerboseLines) {
  TempDir dir;
  std::string trigger = dir / "trace";
  write_text(trigger, "");
  setenv("RECOMP_FRAME_TRACE", trigger.c_str(), 1);
  setenv("RECOMP_VSH_TRACE", "1", 1);
  setenv("RECOMP_PB_EXEC_VERBOSE", "1", 1);
  xbox_Nv2aResetForTest();
  const Vtx a = {3, 2}, b = {29, 9}, c = {9.5f, 30};
  uint32_t covered = 0;
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 32; x++) covered += covers(a, b, c, x, y);
  StderrCapture err;
  PushBufferBuilder fixed;
  surface(fixed, 32, 32);
  fixed.method(0, 0x012C, {0});  // the trace starts at this flip
  vertices(fixed, {a, b, c}, {0xFF3366CC});
  draw(fixed, 5, 4);
  run(fixed);
  PushBufferBuilder prg(0x80008000);
  program(prg);
  vertices(prg, {a, b, c}, {0xFF3366CC}, true);
  draw(prg, 5, 4);
  run(prg);
  std::string text = err.text();
  unsetenv("RECOMP_FRAME_TRACE");
  unsetenv("RECOMP_VSH_TRACE");
  unsetenv("RECOMP_PB_EXEC_VERBOSE");
  xbox_Nv2aResetForTest();
  EXPECT_NE(text.find("[FTRACE] FIX prim 5 n 4 surf 00100000 32x32+0+0 pitch 128 | tex off 00000000 0x0 fmt 00 | "
                      "blend 0 0/0 eq 0 | z test 0 func 0 mask 0 | tris 1 px " +
                      std::to_string(covered) + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  [GPU] prim 5, 4 indices, pos attr: off 0x80200000 type 2 size 2 stride 8\n"
                      "  [GPU]   tex: off 0x00000000 0x0 pitch 0 colour 0x00 swizzled 1 valid 0\n"
                      "  [GPU]   uv[0] = 0.000 0.000\n"  // array 0 is the first float2 array: the coordinates
                      "  [GPU]   uv[1] = 0.000 0.000\n"  // of a stage without a size
                      "  [GPU]   uv[2] = 0.000 0.000\n"
                      "  [GPU]   attr0  off 0x80200000 type 2 size 2 stride 8    11/64 bytes set\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  [GPU]   indices: 0 1 2 3\n  [GPU]   v[0] = 3.000 2.000 0.000 1.000\n"), std::string::npos);
  EXPECT_NE(text.find("[VTRACE] prim 5 n 4 idx 0 1 2\n"
                      "[VTRACE]   v0 off 80200000 type 2 size 4 stride 16 = 3 2 0 1\n"
                      "[VTRACE]   v3 off 80201000 type 0 size 4 stride 4 = 0.2 0.4 0.8 1\n"
                      "[VTRACE]   c[58] 1 1 1 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[VTRACE]   out2 pos 9.5 30 0 1\n"), std::string::npos);
  EXPECT_NE(text.find("[FTRACE] PRG prim 5 n 4 surf 00100000 32x32+0+0 pitch 128 | tex off 00000000 0x0 fmt 00 | "
                      "blend 0 0/0 eq 0 | z test 0 func 0 mask 0 | tris 1 px " +
                      std::to_string(covered) + "\n[FTRACE]     v0 3 2 0 1  v1 29 9  v2 9.5 30\n[FTRACE]     c[112] 0 0 0 0\n"),
            std::string::npos)
      << text;
}

// ---- scene 7: threads ----

TEST_F(Nv2aRender, ThreadRuleAndSplit) {
  EXPECT_EQ(xbox_Nv2aRasterThreadRule(nullptr, 6), 2u);
  EXPECT_EQ(xbox_Nv2aRasterThreadRule("0", 6), 1u);
  EXPECT_EQ(xbox_Nv2aRasterThreadRule("40", 6), 16u);
  EXPECT_EQ(xbox_Nv2aRasterThreadRule(nullptr, 2), 1u);
  EXPECT_TRUE(xbox_Nv2aRasterSplits(8, 100, 100));
  EXPECT_FALSE(xbox_Nv2aRasterSplits(8, 80, 100));  // 8000 pixels
  EXPECT_FALSE(xbox_Nv2aRasterSplits(8, 7, 2000));  // fewer rows than threads
  EXPECT_FALSE(xbox_Nv2aRasterSplits(1, 100, 100));
}

TEST_F(Nv2aRender, OneAndEightThreadsGiveTheSameSurfaceAndCounts) {
  auto scene = [&](uint32_t threads) {
    xbox_Nv2aResetForTest();
    xbox_Nv2aRasterSetThreads(threads);
    EXPECT_EQ(xbox_Nv2aRasterThreads(), threads);
    PushBufferBuilder pb;
    surface(pb, 128, 128);
    program(pb);
    pb.method(0, 0x0214, {0x3A0000}).method(0, 0x030C, {1}).method(0, 0x0354, {0x203}).method(0, 0x035C, {1});
    pb.method(0, 0x17CC, {1});
    // A 100 x 100 quad with a colour per corner (equal brightness in two corners), then a
    // triangle over it that fails and passes the depth test in parts.
    put_floats(kVerts, {10, 10, 5, 1, 110, 10, 5, 1, 110, 110, 5, 1, 10, 110, 5, 1});
    put_words(kColours, {0xFF204080, 0x80804020, 0xFF102030, 0x40804020});
    pb.method(0, 0x1720, {kVerts}).method(0, 0x1760, {2u | 4u << 4 | 16u << 8});
    pb.method(0, 0x172C, {kColours}).method(0, 0x176C, {0u | 4u << 4 | 4u << 8});
    draw(pb, 8, 4);
    put_floats(kVerts + 0x100, {0, 0, 0, 1, 128, 30, 10, 1, 20, 128, 2, 1});
    pb.method(0, 0x1720, {kVerts + 0x100});
    draw(pb, 5, 4);
    run(pb);
    return surface_bytes();
  };
  std::vector<uint8_t> one = scene(1);
  Nv2aStats s1 = *xbox_Nv2aStats();
  uint32_t zpass1 = xbox_Nv2aState()->zpass_count;
  std::vector<uint8_t> eight = scene(8);
  const Nv2aStats &s8 = *xbox_Nv2aStats();
  xbox_Nv2aRasterSetThreads(1);
  EXPECT_TRUE(one == eight);
  EXPECT_GT(s1.pixels_written, 10000u);
  EXPECT_EQ(s8.pixels_written, s1.pixels_written);
  EXPECT_EQ(s8.program_pixels, s1.program_pixels);
  EXPECT_EQ(s8.depth_failed, s1.depth_failed);
  EXPECT_GT(s1.depth_failed, 0u);
  EXPECT_EQ(s8.brightest, s1.brightest);
  EXPECT_EQ(xbox_Nv2aState()->zpass_count, zpass1);
  EXPECT_EQ(s8.triangles, s1.triangles);
}

}  // namespace
