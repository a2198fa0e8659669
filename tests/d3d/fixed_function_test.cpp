// Fixed-function vertex processing: vertex layouts, CPU vertices worked out by hand for each light
// type, fog, point size, texture-coordinate generation and projected transforms, and the uniform
// block a GPU draw carries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "d3d_fixture.h"
#include "support/log_capture.h"

namespace {

static_assert(offsetof(FfDrawBlock, offs) == 16 && offsetof(FfDrawBlock, tc_off) == 32 &&
              offsetof(FfDrawBlock, tc_n) == 48 && offsetof(FfDrawBlock, stage_set) == 64 &&
              offsetof(FfDrawBlock, stage_gen) == 80 && offsetof(FfDrawBlock, stage_tt) == 96 &&
              offsetof(FfDrawBlock, light_info) == 112 && offsetof(FfDrawBlock, mat_src) == 128 &&
              offsetof(FfDrawBlock, wv) == 224 && offsetof(FfDrawBlock, world) == 288 &&
              offsetof(FfDrawBlock, ambient) == 688 && offsetof(FfDrawBlock, latched) == 704 &&
              offsetof(FfDrawBlock, prev_wvp) == 1648 && offsetof(FfDrawBlock, prev_wv) == 1712 &&
              offsetof(FfDrawBlock, prev_world) == 1776);
static_assert(FF_DRAW_UNLIT_BYTES == 624 && FF_DRAW_BLOCK_BYTES == 2128 && sizeof(FfDrawBlock) == 2128);

struct Layout {
  uint32_t fvf;
  bool ok;
  uint32_t stride, normal, diffuse, specular, point_size;
  std::vector<uint32_t> tc_offsets, tc_components;
};

TEST(D3dFvfLayout, OffsetsStrideAndRefusedPositionTypes) {
  const Layout cases[] = {
      {0x142, true, 24, 0, 12, 0, 0, {16}, {2}},
      {0x002, true, 12, 0, 0, 0, 0, {}, {}},
      {0x0C4, true, 24, 0, 16, 20, 0, {}, {}},
      {0x006, true, 16, 0, 0, 0, 0, {}, {}},
      {0x00C, true, 28, 0, 0, 0, 0, {}, {}},
      {0x032, true, 28, 12, 0, 0, 24, {}, {}},
      // two sets: set 0 of 3 components (format 1), set 1 of 1 (format 3)
      {0x212 | 1u << 16 | 3u << 18, true, 40, 12, 0, 0, 0, {24, 36}, {3, 1}},
      // a count of 6 lays out 4 sets of the default 2 components
      {0x602, true, 44, 0, 0, 0, 0, {12, 20, 28, 36}, {2, 2, 2, 2}},
      {0x000, false, 0, 0, 0, 0, 0, {}, {}},
      {0x10E, false, 0, 0, 0, 0, 0, {}, {}},
  };
  for (const Layout &c : cases) {
    SCOPED_TRACE(c.fvf);
    FvfLayout l;
    ASSERT_EQ(d3d_fvf_layout(c.fvf, &l), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(l.stride, c.stride);
    if (l.has_normal) {
      EXPECT_EQ(l.normal_offset, c.normal);
    }
    if (l.has_diffuse) {
      EXPECT_EQ(l.diffuse_offset, c.diffuse);
    }
    if (l.has_specular) {
      EXPECT_EQ(l.specular_offset, c.specular);
    }
    if (l.has_point_size) {
      EXPECT_EQ(l.point_size_offset, c.point_size);
    }
    ASSERT_EQ(l.tc_count, c.tc_offsets.size());
    for (uint32_t i = 0; i < l.tc_count; i++) {
      EXPECT_EQ(l.tc_offset[i], c.tc_offsets[i]);
      EXPECT_EQ(l.tc_components[i], c.tc_components[i]);
    }
  }
}

TEST(D3dMatrix, MultiplyIsRowMajorForRowVectors) {
  float a[16] = {}, b[16] = {}, out[16];
  for (int i = 0; i < 4; i++) a[5 * i] = b[5 * i] = 1;
  a[12] = 3;  // translate x by 3
  b[0] = 2;   // then scale x by 2
  d3d_matrix_multiply(a, b, out);
  EXPECT_EQ(out[0], 2.0f);
  EXPECT_EQ(out[12], 6.0f);  // (x + 3) * 2
}

// A guest light record of 26 words.
struct Light {
  uint32_t type;
  float diffuse[4], specular[4], ambient[4], position[3], direction[3], range, falloff, att[3], theta, phi;
};
static_assert(sizeof(Light) == 104);

template <typename P>
struct D3dFixedFunction : D3dTest<P> {
  static constexpr int kP = P::value;
  std::vector<uint32_t> lights;
  void SetUp() override {
    D3dTest<P>::SetUp();
    d3d_init_transforms<P::value>();
  }
  // Appends a light to the device's list of enabled lights.
  void add_light(const Light &l) {
    uint32_t at = this->lib.alloc(D3D_LIGHT_NEXT + 4);
    memcpy(guest_host_ptr(at), &l, sizeof l);
    if (lights.empty()) guest_write32(this->lib.device() + D3D_DEVICE_FIRST_LIGHT, at);
    else guest_write32(lights.back() + D3D_LIGHT_NEXT, at);
    lights.push_back(at);
  }
  void material(float r, float g, float b, float a) {
    D3dMaterial &m = this->shadow().material;
    m.diffuse[0] = r, m.diffuse[1] = g, m.diffuse[2] = b, m.diffuse[3] = a;
  }
  // One vertex of floats and words (words given as their bits) at a fresh address; its CPU vertex.
  CpuVertex one(uint32_t fvf, const std::vector<uint32_t> &words, bool *pre = nullptr) {
    uint32_t at = this->lib.words(words);
    CpuVertex v;
    bool p = false;
    EXPECT_TRUE(d3d_ff_transform_cpu<P::value>(fvf, at, 0, 0, 1, &v, &p));
    if (pre) *pre = p;
    return v;
  }
};
TYPED_TEST_SUITE(D3dFixedFunction, Programs);

inline uint32_t f(float x) { return float_bits(x); }

TYPED_TEST(D3dFixedFunction, PreTransformedVerticesMapScreenPixelsToClipSpace) {
  bool pre = false;
  CpuVertex v = this->one(0x0C4, {f(320), f(240), f(0.5f), f(2.0f), 0x80112233, 0x40000000}, &pre);
  EXPECT_TRUE(pre);
  EXPECT_FLOAT_EQ(v.x, 0.0f);
  EXPECT_FLOAT_EQ(v.z, 0.25f);
  EXPECT_FLOAT_EQ(v.w, 0.5f);
  EXPECT_EQ(v.diffuse, 0x80112233u);
  EXPECT_EQ(v.specular, 0x40000000u);
  EXPECT_FLOAT_EQ(v.fog, 64.0f / 255.0f);  // the specular alpha
  CpuVertex zero = this->one(0x004, {f(0), f(0), f(1), f(0)});
  EXPECT_EQ(zero.w, 1.0f);  // rhw 0
  EXPECT_FLOAT_EQ(zero.x, -1.0f);
  EXPECT_FLOAT_EQ(zero.y, 1.0f);
  EXPECT_EQ(zero.diffuse, 0xFFFFFFFFu);  // no diffuse: white
  EXPECT_EQ(zero.fog, 1.0f);
}

struct LightCase {
  const char *name;
  Light light;
  float position[3];  // of the vertex, normal (0, 0, 1)
  uint32_t want;      // diffuse out
};

TYPED_TEST(D3dFixedFunction, EachLightTypeLightsAVertexAsWorkedOutByHand) {
  constexpr int P = TestFixture::kP;
  const float pi = 3.14159265f;
  const LightCase cases[] = {
      {"directional, straight on", {3, {1, 0.5f, 0, 1}, {}, {}, {}, {0, 0, -1}, 0, 0, {1, 0, 0}, 0, 0}, {0, 0, 0},
       0xFFFF8000},
      {"directional, from the side: half", {3, {1, 1, 1, 1}, {}, {}, {}, {0, -0.8660254f, -0.5f}, 0, 0, {}, 0, 0},
       {0, 0, 0}, 0xFF808080},
      {"directional, from behind: dark", {3, {1, 1, 1, 1}, {}, {}, {}, {0, 0, 1}, 0, 0, {}, 0, 0}, {0, 0, 0},
       0xFF000000},
      {"point, attenuation 1/d", {1, {1, 1, 1, 1}, {}, {}, {0, 0, 2}, {}, 0, 0, {0, 1, 0}, 0, 0}, {0, 0, 0},
       0xFF808080},
      {"point, beyond its range", {1, {1, 1, 1, 1}, {}, {}, {0, 0, 2}, {}, 1.5f, 0, {1, 0, 0}, 0, 0}, {0, 0, 0},
       0xFF000000},
      {"point, ambient part", {1, {0, 0, 0, 1}, {}, {0.5f, 0.25f, 0, 1}, {0, 0, 2}, {}, 0, 0, {1, 0, 0}, 0, 0},
       {0, 0, 0}, 0xFF804000},
      {"spot, inside the inner cone", {2, {1, 1, 1, 1}, {}, {}, {0, 0, 2}, {0, 0, -2}, 0, 1, {1, 0, 0}, 0.5f, 1.0f},
       {0, 0, 0}, 0xFFFFFFFF},
      // rho = cos(45 degrees) = cos(phi / 2): on the outer cone, unlit
      {"spot, on the outer cone", {2, {1, 1, 1, 1}, {}, {}, {0, 0, 2}, {0, 0, -1}, 0, 1, {1, 0, 0}, 0.2f, pi / 2},
       {2, 0, 0}, 0xFF000000},
      // rho = cos(30 degrees) between cp = cos(40) and ct = cos(20), falloff 1; N . L = cos(30)
      {"spot, between the cones",
       {2, {1, 1, 1, 1}, {}, {}, {0, 0, 2}, {0, 0, -1}, 0, 1, {1, 0, 0}, 40 * pi / 180, 80 * pi / 180},
       {1.1547005f, 0, 0}, 0},
  };
  for (const LightCase &c : cases) {
    SCOPED_TRACE(c.name);
    d3d_reset_for_test<P>();
    d3d_init_transforms<P>();
    this->lights.clear();
    guest_write32(this->lib.device() + D3D_DEVICE_FIRST_LIGHT, 0);
    this->lib.rs(RS_LIGHTING, 1);
    this->material(1, 1, 1, 1);
    for (int i = 0; i < 3; i++) this->shadow().material.ambient[i] = 1;
    this->add_light(c.light);
    CpuVertex v = this->one(0x012, {f(c.position[0]), f(c.position[1]), f(c.position[2]), f(0), f(0), f(1)});
    uint32_t want = c.want;
    if (!want) {  // worked out in floats: the cone factor times N . L
      double cp = cos(40 * M_PI / 180), ct = cos(20 * M_PI / 180), rho = cos(30 * M_PI / 180);
      uint32_t ch = (uint32_t)((rho - cp) / (ct - cp) * rho * 255 + 0.5);
      want = 0xFF000000u | ch << 16 | ch << 8 | ch;
    }
    EXPECT_EQ(v.diffuse, want) << std::hex << v.diffuse;
    EXPECT_EQ(v.specular, 0u);
  }
}

TYPED_TEST(D3dFixedFunction, ColourVertexSourcesAmbientEmissiveAndTheLatchedNormal) {
  constexpr int P = TestFixture::kP;
  this->lib.rs(RS_LIGHTING, 1);
  this->lib.rs(RS_COLORVERTEX, 1);
  this->lib.rs(RS_DIFFUSEMATERIALSOURCE, 1);   // the vertex's diffuse
  this->lib.rs(RS_EMISSIVEMATERIALSOURCE, 2);  // the vertex's specular
  this->lib.rs(RS_AMBIENT, 0xFF202020);
  this->material(1, 1, 1, 0.5f);
  for (int i = 0; i < 3; i++) this->shadow().material.ambient[i] = 1;
  this->add_light({3, {1, 1, 1, 1}, {}, {}, {}, {0, 0, -1}, 0, 0, {}, 0, 0});
  // position, diffuse, specular; no normal of its own, so the latched one (0, 0, 0) gives no diffuse
  CpuVertex unlatched = this->one(0x0C2, {f(0), f(0), f(0), 0x8000FF00, 0x00000010});
  EXPECT_EQ(unlatched.diffuse, 0x80202030u);  // ambient 0x20 + emissive 0x10 in blue; alpha of the vertex diffuse
  // After a draw that latches (0, 0, 1): the green diffuse source lights fully.
  this->shadow().vertex_shader = 0x012;
  uint32_t normal_vertex = this->lib.words({f(0), f(0), f(0), f(0), f(0), f(1)});
  const uint32_t idx[1] = {0};
  d3d_latch_last_vertex<P>(normal_vertex, 0, 0, idx, 1);
  CpuVertex latched = this->one(0x0C2, {f(0), f(0), f(0), 0x8000FF00, 0x00000010});
  EXPECT_EQ(latched.diffuse, 0x8020FF30u);
}

TYPED_TEST(D3dFixedFunction, FogCoordinateFromTheTableModeOrTheSpecularAlpha) {
  this->shadow().transform[D3D_TS_VIEW][14] = 5.0f;  // eye z = z + 5
  CpuVertex plain = this->one(0x082, {f(0), f(0), f(2), 0xCC000000});
  EXPECT_FLOAT_EQ(plain.fog, 0xCC / 255.0f);
  this->lib.rs(RS_FOGTABLEMODE, 3);
  CpuVertex table = this->one(0x082, {f(0), f(0), f(2), 0xCC000000});
  EXPECT_FLOAT_EQ(table.fog, 7.0f);
  CpuVertex screen = this->one(0x004, {f(0), f(0), f(0), f(0.25f)});
  EXPECT_FLOAT_EQ(screen.fog, 4.0f);  // w
  this->lib.rs(RS_FOGTABLEMODE, 0);
  this->lib.rs(RS_LIGHTING, 1);
  CpuVertex lit = this->one(0x092, {f(0), f(0), f(2), f(0), f(0), f(1), 0xCC000000});
  EXPECT_EQ(lit.fog, 0.0f);  // a lit vertex's specular is 0
}

TYPED_TEST(D3dFixedFunction, PointSizeScalesWithDistanceAndClamps) {
  constexpr int P = TestFixture::kP;
  struct Case {
    const char *name;
    bool scaling;
    float a, b, c, min, max, size, distance, want;
  } cases[] = {
      {"unscaled", false, 0, 0, 0, 0, 0, 3, 10, 3},
      {"constant term: viewport height", true, 4, 0, 0, 0, 0, 2, 10, 480 * 2 * 0.5f},
      {"quadratic term", true, 0, 0, 1, 0, 0, 2, 4, 480 * 2 / 4.0f},
      {"q of 0: the minimum", true, 0, 0, 0, 1.5f, 0, 2, 4, 1.5f},
      {"maximum", true, 1, 0, 0, 0, 64, 2, 0, 64},
      {"raised to the minimum", false, 0, 0, 0, 5, 0, 2, 0, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    this->lib.rsf(RS_POINTSCALE_A, c.a);
    this->lib.rsf(RS_POINTSCALE_B, c.b);
    this->lib.rsf(RS_POINTSCALE_C, c.c);
    this->lib.rsf(RS_POINTSIZE_MIN, c.min);
    this->lib.rsf(RS_POINTSIZE_MAX, c.max);
    EXPECT_FLOAT_EQ(d3d_point_size<P>(c.size, c.distance, c.scaling), c.want);
  }
  // A kept viewport's height takes the place of the target's.
  this->shadow().viewport = {0, 0, 320, 100, 0, 1};
  this->shadow().viewport_set = 1;
  this->lib.rsf(RS_POINTSCALE_A, 1);
  this->lib.rsf(RS_POINTSIZE_MIN, 0);
  this->lib.rsf(RS_POINTSIZE_MAX, 0);
  EXPECT_FLOAT_EQ(d3d_point_size<P>(2, 0, true), 200);
  // The CPU transform measures the eye distance and takes the vertex's own size.
  this->lib.rs(RS_POINTSCALEENABLE, 1);
  this->lib.rsf(RS_POINTSCALE_C, 1);
  this->lib.rsf(RS_POINTSCALE_A, 0);
  CpuVertex v = this->one(0x022, {f(0), f(3), f(4), f(1)});  // distance 5, size 1
  EXPECT_FLOAT_EQ(v.point_size, 100 * 1 / 5.0f);
}

TYPED_TEST(D3dFixedFunction, TextureCoordinatesAreRoutedGeneratedAndTransformed) {
  LogCapture log;
  D3dDeviceShadow &s = this->shadow();
  s.transform[D3D_TS_VIEW][12] = 1.0f;  // eye x = x + 1
  this->lib.tss(0, D3D_TSS_TEXCOORD_INDEX, 1);            // stage 0: set 1 passed through
  this->lib.tss(1, D3D_TSS_TEXCOORD_INDEX, 0x20000);      // stage 1: camera-space position
  this->lib.tss(2, D3D_TSS_TEXCOORD_INDEX, 0x10000);      // stage 2: camera-space normal
  this->lib.tss(3, D3D_TSS_TEXCOORD_INDEX, 0x30000);      // stage 3: reflection vector, not handled
  // stage 0: projected transform of 3 components, texture matrix scales x by 2
  this->lib.tss(0, D3D_TSS_TRANSFORM_FLAGS, 0x103);
  s.transform[D3D_TS_TEXTURE0][0] = 2.0f;
  // position, normal, sets 0 (2 components) and 1 (3 components)
  uint32_t fvf = 0x212 | 1u << 18;
  std::vector<uint32_t> vertex = {f(1), f(2), f(3), f(0), f(0), f(2), f(9), f(9), f(3), f(4), f(2)};
  for (int pass = 0; pass < 2; pass++) {
    CpuVertex v = this->one(fvf, vertex);
    EXPECT_FLOAT_EQ(v.tc[0][0], 3.0f);  // (3 * 2) / 2
    EXPECT_FLOAT_EQ(v.tc[0][1], 2.0f);  // 4 / 2
    EXPECT_FLOAT_EQ(v.tc[0][2], 2.0f);
    EXPECT_EQ(v.tc[0][3], 0.0f);
    EXPECT_FLOAT_EQ(v.tc[1][0], 2.0f);  // eye position
    EXPECT_FLOAT_EQ(v.tc[1][1], 2.0f);
    EXPECT_FLOAT_EQ(v.tc[1][2], 3.0f);
    EXPECT_FLOAT_EQ(v.tc[2][2], 1.0f);  // the normal, normalised
    EXPECT_FLOAT_EQ(v.tc[3][0], 9.0f);  // mode 3 falls back to its set (0)
  }
  EXPECT_EQ(log.count("d3d: texture coordinate generation 0x30000 not handled"), 1);
  // Pre-transformed vertices neither generate nor transform.
  CpuVertex screen = this->one(0x104 | 1u << 16, {f(0), f(0), f(0), f(1), f(5), f(6), f(7)});
  EXPECT_FLOAT_EQ(screen.tc[0][0], 0.0f);  // stage 0 takes set 1, which this format has not
  EXPECT_FLOAT_EQ(screen.tc[1][0], 5.0f);  // stage 1 takes set 0 as given
  EXPECT_FLOAT_EQ(screen.tc[1][2], 7.0f);
}

TYPED_TEST(D3dFixedFunction, TextureTransformWithoutProjectionKeepsAFourthComponentOnlyForFour) {
  constexpr int P = TestFixture::kP;
  this->shadow().transform[D3D_TS_TEXTURE0][8] = 0.5f;  // u += 0.5 (from the 1 appended after 2 components)
  this->lib.tss(0, D3D_TSS_TRANSFORM_FLAGS, 2);
  float c[4] = {1, 2, 0, 0};
  d3d_texture_transform<P>(0, 2, c);
  EXPECT_FLOAT_EQ(c[0], 1.5f);
  EXPECT_FLOAT_EQ(c[2], 1.0f);
  EXPECT_EQ(c[3], 0.0f);
  this->lib.tss(0, D3D_TSS_TRANSFORM_FLAGS, 4);
  float d[4] = {1, 2, 3, 7};
  d3d_texture_transform<P>(0, 4, d);
  EXPECT_FLOAT_EQ(d[0], 2.5f);
  EXPECT_EQ(d[3], 7.0f);
  this->lib.tss(0, D3D_TSS_TRANSFORM_FLAGS, 0);
  float e[4] = {1, 2, 3, 4};
  d3d_texture_transform<P>(0, 2, e);
  EXPECT_EQ(e[3], 4.0f);  // no transform: unchanged
}

TYPED_TEST(D3dFixedFunction, TheGpuBlockCarriesLayoutTransformsAndOnlyLitDrawsTheLights) {
  constexpr int P = TestFixture::kP;
  D3dDeviceShadow &s = this->shadow();
  s.transform[D3D_TS_WORLD][12] = 2.0f;
  s.transform[D3D_TS_PROJECTION][11] = 1.0f;  // clip w = z, so w - z is 0 for the identity's z row
  s.transform[D3D_TS_PROJECTION][15] = 0.0f;
  this->lib.tss(2, D3D_TSS_TEXCOORD_INDEX, 0x10001);
  this->lib.tss(1, D3D_TSS_TRANSFORM_FLAGS, 0x103);
  uint32_t verts = this->lib.alloc(4 * 36);
  static FixedFunctionDraw d;
  memset(&d, 0xCC, sizeof d);
  // position, normal, diffuse, one set of 2: stride 36
  ASSERT_TRUE(d3d_build_ff_draw<P>(0x152, verts, 0, 1, 3, &d));
  EXPECT_EQ(d.vertices, guest_host_ptr(verts + 36));
  EXPECT_EQ(d.vertex_bytes, 3u * 36 + 64);
  const FfDrawBlock &b = d.draw;
  EXPECT_EQ(b.layout0[0], 0);
  EXPECT_EQ(b.layout0[1], 36);
  EXPECT_EQ(b.layout0[2], 0x2 | 0x8);
  EXPECT_EQ(b.layout0[3], 1);
  EXPECT_EQ(b.offs[0], 12);
  EXPECT_EQ(b.offs[1], 24);
  EXPECT_EQ(b.tc_off[0], 28);
  EXPECT_EQ(b.tc_n[0], 2);
  EXPECT_EQ(b.stage_set[2], 1);
  EXPECT_EQ(b.stage_gen[2], 1);
  EXPECT_EQ(b.stage_tt[1], 0x103);
  EXPECT_EQ(b.rt[0], 640.0f);
  EXPECT_EQ(b.rt[1], 480.0f);
  EXPECT_EQ(b.world[3][0], 2.0f);
  EXPECT_EQ(b.wvp[3][0], 2.0f);
  EXPECT_EQ(b.wvp[2][3], 1.0f);
  // rz: P's column 3 minus column 2 is 0 in every row here (1 - 1 in row 2)
  for (int i = 0; i < 4; i++) EXPECT_EQ(b.rz[i], 0.0f);
  const uint8_t *raw = (const uint8_t *)&b;
  EXPECT_EQ(raw[FF_DRAW_UNLIT_BYTES], 0xCC);  // the lit part is left alone when unlit

  // Lit: the rest of the block, with a directional light's direction reversed and normalised.
  this->lib.rs(RS_LIGHTING, 1);
  this->lib.rs(RS_COLORVERTEX, 1);
  this->lib.rs(RS_SPECULARMATERIALSOURCE, 2);
  this->lib.rs(RS_AMBIENT, 0xFF336699);
  this->material(0.5f, 0.25f, 1, 1);
  this->add_light({3, {1, 0.5f, 0.25f, 1}, {}, {0, 0, 0.5f, 1}, {}, {0, 0, -4}, 10, 2, {1, 2, 3}, 1.0f, 2.0f});
  this->add_light({1, {}, {}, {}, {7, 8, 9}, {0, 3, 4}, 0, 0, {}, 0, 0});
  ASSERT_TRUE(d3d_build_ff_draw<P>(0x152, verts, 0, 1, 3, &d));
  EXPECT_EQ(b.layout0[2], 0x2 | 0x8 | 0x10);
  EXPECT_EQ(b.light_info[0], 2);
  EXPECT_EQ(b.light_info[1], 1);
  EXPECT_EQ(b.mat_src[2], 2);
  EXPECT_EQ(b.material[0][1], 0.25f);
  EXPECT_FLOAT_EQ(b.ambient[0], 0x33 / 255.0f);
  EXPECT_EQ(b.light[0][0], 3.0f);
  EXPECT_EQ(b.light[0][1], 10.0f);
  EXPECT_EQ(b.light[0][2], 2.0f);
  EXPECT_EQ(b.light[1][1], 0.5f);
  EXPECT_EQ(b.light[2][2], 0.5f);
  EXPECT_EQ(b.light[4][2], 1.0f);  // -(0, 0, -4) / 4
  EXPECT_EQ(b.light[5][1], 2.0f);
  EXPECT_EQ(b.light[5][3], 4.0f);  // |direction|
  EXPECT_FLOAT_EQ(b.light[6][0], cosf(0.5f));
  EXPECT_FLOAT_EQ(b.light[6][1], cosf(1.0f));
  EXPECT_EQ(b.light[7 + 3][2], 9.0f);  // the point light's position
  EXPECT_EQ(b.light[7 + 4][1], 3.0f);  // its direction as given
  EXPECT_EQ(b.light[14][0], 0.0f);     // no third light
  EXPECT_FALSE(d3d_build_ff_draw<P>(0x10E, verts, 0, 0, 3, &d));
}

TYPED_TEST(D3dFixedFunction, RzIsTheClipWMinusZColumnInDoublePrecision) {
  constexpr int P = TestFixture::kP;
  D3dDeviceShadow &s = this->shadow();
  float *proj = s.transform[D3D_TS_PROJECTION];
  proj[10] = 1.0001f, proj[11] = 1.0f, proj[14] = -0.10001f, proj[15] = 0.0f;
  s.transform[D3D_TS_VIEW][14] = 3.0f;
  uint32_t verts = this->lib.alloc(64);
  static FixedFunctionDraw d;
  ASSERT_TRUE(d3d_build_ff_draw<P>(0x002, verts, 0, 0, 1, &d));
  // P[k][3] - P[k][2]: (0, 0, 1 - 1.0001, 0 + 0.10001); wv = view (translate z by 3)
  double c2 = 1.0 - (double)1.0001f, c3 = 0.0 - (double)-0.10001f;
  EXPECT_EQ(d.draw.rz[2], (float)c2);
  EXPECT_EQ(d.draw.rz[3], (float)(3.0 * c2 + c3));
}

}  // namespace
