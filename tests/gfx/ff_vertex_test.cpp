// The GPU fixed-function vertex shader against the CPU transform: the same guest vertices and
// Direct3D state go once through the Direct3D layer's CPU transform into CPU vertices and once as
// a fixed-function block and stream data to the GPU; both records are drawn on lavapipe and the
// images compared within 1/255, leaving out the pixels on primitive and texel edges (where the two
// paths' rounding may decide coverage or the texel differently). Also: an in-between frame's
// blending with the partner frame's vertices, and when fixed-function draws take CPU vertices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "d3d/d3d_fixture.h"
#include "frame_run_fixture.h"
#include "gfx/capture.h"
#include "gfx/frame_run.h"
#include "gfx/renderer.h"
#include "support/log_capture.h"

namespace {

const uint32_t kImage = 96;  // side of the main frame target
const std::vector<uint32_t> kQuad = {0, 1, 2, 2, 1, 3};  // two triangles over four corners

struct Light {
  uint32_t type;
  float diffuse[4], specular[4], ambient[4], position[3], direction[3], range, falloff, att[3], theta, phi;
};
static_assert(sizeof(Light) == 104);

inline uint32_t bits(float x) { return float_bits(x); }

// The guest vertices of one draw: FVF, stride and the bytes.
struct Vertices {
  uint32_t fvf, stride, count = 0;
  std::vector<uint8_t> bytes;
  void put(uint32_t vertex, uint32_t offset, const void *data, uint32_t n) {
    if (bytes.size() < (size_t)(vertex + 1) * stride) bytes.resize((size_t)(vertex + 1) * stride);
    memcpy(bytes.data() + (size_t)vertex * stride + offset, data, n);
    if (vertex >= count) count = vertex + 1;
  }
  void f(uint32_t vertex, uint32_t offset, std::initializer_list<float> v) {
    uint32_t i = 0;
    for (float x : v) put(vertex, offset + 4 * i++, &x, 4);
  }
  void word(uint32_t vertex, uint32_t offset, uint32_t w) { put(vertex, offset, &w, 4); }
};

// A grid of n x n vertices over [-s, s]^2 at depths from z0 to z1, with its triangle-list indices;
// each vertex gets position, then what fill writes.
struct Grid {
  Vertices v;
  std::vector<uint32_t> idx;
  Grid(uint32_t fvf, uint32_t stride, uint32_t n, float s, float z0, float z1,
       const std::function<void(Vertices &, uint32_t, float, float)> &fill) {
    v.fvf = fvf, v.stride = stride;
    for (uint32_t j = 0; j < n; j++)
      for (uint32_t i = 0; i < n; i++) {
        float u = (float)i / (n - 1), w = (float)j / (n - 1);
        uint32_t k = j * n + i;
        v.f(k, 0, {(u * 2 - 1) * s, (1 - w * 2) * s, z0 + (z1 - z0) * (u * 0.7f + w * 0.3f)});
        fill(v, k, u, w);
      }
    for (uint32_t j = 0; j + 1 < n; j++)
      for (uint32_t i = 0; i + 1 < n; i++) {
        uint32_t a = j * n + i, b = a + 1, c = a + n, d = c + 1;
        for (uint32_t x : {a, b, c, c, b, d}) idx.push_back(x);
      }
  }
};

struct Comparison {
  uint32_t drawn = 0;     // pixels of the CPU image that are not the clear colour
  uint32_t compared = 0;  // drawn pixels inside uniform neighbourhoods
  uint32_t mismatched = 0;
  std::string first;
};

class FfVertex : public FrameRun {
 protected:
  GuestMemoryFixture memory{kRam};
  GuestLibrary<0> lib;
  std::vector<uint32_t> lights;
  GpuTexture *checker = nullptr;
  static constexpr uint32_t kClear = 0xFF102030;

  void SetUp() override {
    FrameRun::SetUp();
    ASSERT_TRUE(memory.ok());
    guest_windows_clear();
    ASSERT_TRUE(guest_window_add(0, kRam, nullptr));
    d3d_layer_reset_for_test<0>();
    d3d_init_transforms<0>();
    settings.render_scale = 2;  // scale 1
    start_renderer();
    // A 4 x 4 texture of distinct colours.
    checker = texture(4, 4);
    uint32_t texels[16];
    for (uint32_t i = 0; i < 16; i++)
      texels[i] = 0xFF000000u | (40 + 13 * i) << 16 | (230 - 11 * i) << 8 | (90 + 35 * (i % 5));
    upload(checker, {0, 0, 0, 4, 4}, texels, sizeof texels);
  }
  // The renderer with its frame target, depth chosen from the settings, and built-in shaders.
  void start_renderer() {
    gfx_r.bb_width = gfx_r.bb_height = kImage;
    gfx_choose_depth();
    gfx_choose_samples();
    ASSERT_TRUE(gfx_make_main_target(kImage, kImage, &gfx_r.main_colour, &gfx_r.main_depth, &gfx_r.main_msaa));
    gfx_r.white = gpu_create_texture(dev, GpuTextureDesc());
    uint32_t white = 0xFFFFFFFF;
    upload(gfx_r.white, {0, 0, 0, 1, 1}, &white, 4);
    ASSERT_TRUE(gfx_make_builtin_shaders());
    ASSERT_NE(gfx_r.ff_vs, nullptr);
  }
  void restart_renderer() {
    for (TestFrame &t : frames) gfx_release_record_buffers(&t.rec);
    frames.clear();
    gfx_renderer_release_for_test();
    gfx_renderer_use_device_for_test(dev);
    start_renderer();
  }
  void TearDown() override {
    guest_windows_clear();
    FrameRun::TearDown();
  }

  D3dDeviceShadow &shadow() { return d3d_shadow<0>(); }
  void add_light(const Light &l) {
    uint32_t at = lib.alloc(D3D_LIGHT_NEXT + 4);
    memcpy(guest_host_ptr(at), &l, sizeof l);
    if (lights.empty()) guest_write32(lib.device() + D3D_DEVICE_FIRST_LIGHT, at);
    else guest_write32(lights.back() + D3D_LIGHT_NEXT, at);
    lights.push_back(at);
  }
  // A perspective projection (near 1, far 10) looking down +z.
  void perspective(float scale) {
    float *p = shadow().transform[D3D_TS_PROJECTION];
    memset(p, 0, 64);
    p[0] = p[5] = scale;
    p[10] = 10.0f / 9.0f, p[11] = 1;
    p[14] = -10.0f / 9.0f;
  }

  // The fragment side: diffuse colour, or diffuse times the stage-0 texture; fog when asked.
  static DrawState state(bool textured, int32_t fog_mode = -1, bool depth_test = false) {
    DrawState s{};
    s.depth_test = depth_test, s.depth_write = depth_test;
    s.depth_func = 0x201;
    s.colour_write_mask = 0xFFFFFFFF;
    s.stencil_func = 0x207;
    s.viewport[2] = s.viewport[3] = kImage;
    s.viewport_max_z = 1;
    FfFragmentBlock &ff = s.ff;
    if (textured) {
      ff.color_op[0][0] = 4, ff.color_op[0][1] = 2, ff.color_op[0][2] = 0;  // texture x diffuse
      ff.stage_misc[0][1] = 1;
      ff.tc_scale[0][0] = ff.tc_scale[0][1] = 1;
    } else {
      ff.color_op[0][0] = 2;  // diffuse
    }
    ff.alpha_op[0][0] = 2;
    for (int i = 1; i < 4; i++) ff.color_op[i][0] = ff.alpha_op[i][0] = 1;
    if (fog_mode >= 0) {
      ff.fog_mode[0] = 1, ff.fog_mode[1] = fog_mode;
      float colour[4] = {0.55f, 0.6f, 0.7f, 1}, params[4] = {2.5f, 5.0f, 0, 0};
      memcpy(ff.fog_color, colour, 16);
      memcpy(ff.fog_params, params, 16);
    }
    return s;
  }

  struct Draw {
    const Vertices *v;
    const std::vector<uint32_t> *idx;
    DrawState state;
  };

  // The vertices in guest memory, through the Direct3D layer: the draw's fixed-function record (its
  // vertex pointer into guest memory, which lives as long as the test) and its CPU vertices.
  void prepare(const Vertices &v, FixedFunctionDraw *ffd, std::vector<CpuVertex> *cpu) {
    uint32_t at = lib.alloc((uint32_t)v.bytes.size() + 64);
    memcpy(guest_host_ptr(at), v.bytes.data(), v.bytes.size());
    ASSERT_TRUE(d3d_build_ff_draw<0>(v.fvf, at, v.stride, 0, v.count, ffd));
    cpu->resize(v.count);
    bool pre = false;
    ASSERT_TRUE(d3d_ff_transform_cpu<0>(v.fvf, at, v.stride, 0, v.count, cpu->data(), &pre));
  }

  // Each draw through the CPU transform and through the GPU shader; the two images.
  void images(const std::vector<Draw> &draws, std::vector<Rgba> *cpu_image, std::vector<Rgba> *gpu_image) {
    TestFrame &cpu = frame(), &gpu = frame();
    cpu.clear(kClear);
    gpu.clear(kClear);
    for (const Draw &d : draws) {
      FixedFunctionDraw ffd;
      std::vector<CpuVertex> made;
      ASSERT_NO_FATAL_FAILURE(prepare(*d.v, &ffd, &made));
      cpu.vertex_draw(d.state, made, *d.idx);
      gpu.ff_draw(d.state, ffd, *d.idx);
    }
    uint64_t before[5], after[5];
    gfx_vertex_path_draws_for_test(before);
    *cpu_image = run_with_texture(cpu);
    *gpu_image = run_with_texture(gpu);
    gfx_vertex_path_draws_for_test(after);
    // Each record on its own path, not the GPU record falling back to CPU vertices.
    EXPECT_EQ(after[0] - before[0], draws.size());
    EXPECT_EQ(after[2] - before[2], draws.size());
  }
  std::vector<Rgba> run_with_texture(TestFrame &f) {
    f.record();
    f.refs.assign(4 * f.commands.size() + 4, TextureRef{});
    for (size_t i = 0; i < f.commands.size(); i++) f.refs[4 * i].texture = checker;
    f.rec.texture_refs = f.refs.data();
    return run(f, true);
  }

  static bool near(const Rgba &a, const Rgba &b, int tolerance) {
    return abs(a.r - b.r) <= tolerance && abs(a.g - b.g) <= tolerance && abs(a.b - b.b) <= tolerance &&
           abs(a.a - b.a) <= tolerance;
  }
  static Rgba px(const std::vector<Rgba> &image, uint32_t x, uint32_t y) { return image[y * kImage + x]; }

  // The GPU image against the CPU image within 1/255, on the pixels whose 3 x 3 neighbourhood in
  // the CPU image is uniform within 1/255.
  static Comparison compare(const std::vector<Rgba> &cpu, const std::vector<Rgba> &gpu) {
    Comparison c;
    const Rgba clear = {0x10, 0x20, 0x30, 0xFF};
    for (uint32_t y = 0; y < kImage; y++)
      for (uint32_t x = 0; x < kImage; x++) {
        Rgba want = px(cpu, x, y);
        if (want == clear) continue;
        c.drawn++;
        bool uniform = true;
        for (int dy = -1; dy <= 1; dy++)
          for (int dx = -1; dx <= 1; dx++) {
            int nx = (int)x + dx, ny = (int)y + dy;
            if (nx >= 0 && ny >= 0 && nx < (int)kImage && ny < (int)kImage)
              uniform = uniform && near(px(cpu, nx, ny), want, 1);
          }
        if (!uniform) continue;
        c.compared++;
        Rgba got = px(gpu, x, y);
        if (!near(got, want, 1) && c.mismatched++ == 0)
          c.first = "at (" + std::to_string(x) + ", " + std::to_string(y) + "): GPU " + ::testing::PrintToString(got) +
                    ", CPU " + ::testing::PrintToString(want);
      }
    return c;
  }
  // Equal images, with enough of the picture drawn and compared that the comparison means something.
  void expect_same(const std::vector<Draw> &draws, uint32_t min_compared) {
    std::vector<Rgba> cpu, gpu;
    images(draws, &cpu, &gpu);
    Comparison c = compare(cpu, gpu);
    EXPECT_GE(c.compared, min_compared) << c.drawn << " drawn";
    EXPECT_EQ(c.mismatched, 0u) << c.first << " (" << c.compared << " compared)";
  }
};

// Position, normal, diffuse and one set of two coordinates.
const uint32_t kLitFvf = 0x152, kLitStride = 36;

Grid lit_grid(float nx_tilt = 0.6f) {
  return Grid(kLitFvf, kLitStride, 7, 2.0f, 2.6f, 4.2f, [nx_tilt](Vertices &v, uint32_t k, float u, float w) {
    float n[3] = {(u - 0.5f) * nx_tilt, (w - 0.5f) * 0.8f, -1};
    v.f(k, 12, {n[0], n[1], n[2]});
    v.word(k, 24, 0xFF000000u | (uint32_t)(160 + 40 * u) << 16 | (uint32_t)(220 - 40 * w) << 8 | 0x80);
    v.f(k, 28, {u, w});
  });
}

TEST_F(FfVertex, ALitFoggedTexturedDrawMatchesTheCpuTransform) {
  perspective(1.3f);
  lib.rs(RS_LIGHTING, 1);
  lib.rs(RS_COLORVERTEX, 1);
  lib.rs(RS_DIFFUSEMATERIALSOURCE, 1);
  lib.rs(RS_AMBIENT, 0xFF181410);
  lib.rs(RS_FOGTABLEMODE, 3);  // fog from the eye depth
  D3dMaterial &m = shadow().material;
  for (int i = 0; i < 4; i++) m.diffuse[i] = 1, m.ambient[i] = 0.5f;
  m.emissive[2] = 0.05f;
  add_light({3, {0.4f, 0.3f, 0.3f, 1}, {}, {0.1f, 0.1f, 0.1f, 1}, {}, {0.3f, -0.2f, 1}, 0, 0, {}, 0, 0});
  add_light({1, {0.3f, 0.2f, 0.3f, 1}, {}, {}, {-1, 1, -1}, {}, 8, 0, {1.0f, 0.1f, 0.02f}, 0, 0});
  add_light({2, {0.3f, 0.6f, 0.2f, 1}, {}, {}, {1, -0.5f, 0.5f}, {0, 0, 1}, 0, 1.5f, {1, 0, 0}, 0.4f, 1.1f});
  // Seen from a moved and turned camera, the grid moved in the world.
  float *world = shadow().transform[D3D_TS_WORLD];
  world[12] = 0.1f, world[13] = -0.05f;
  float *view = shadow().transform[D3D_TS_VIEW];
  float a = 0.15f;
  view[0] = cosf(a), view[2] = -sinf(a), view[8] = sinf(a), view[10] = cosf(a), view[14] = 0.2f;
  Grid far = lit_grid(0.3f);
  // A nearer grid over the middle, drawn first: depth decides what is seen.
  Grid nearer(kLitFvf, kLitStride, 4, 0.9f, 2.0f, 2.3f, [](Vertices &v, uint32_t k, float u, float w) {
    v.f(k, 12, {0, 0, -1});
    v.word(k, 24, 0xFF20E0E0u - ((uint32_t)(120 * u) << 8));
    v.f(k, 28, {w, u});
  });
  for (uint8_t reversed : {1, 0}) {
    SCOPED_TRACE(reversed ? "depth reversed" : "depth as written");
    settings.depth_reversed = reversed;
    restart_renderer();
    ASSERT_EQ(gfx_depth_reversed(), reversed != 0);
    expect_same({{&nearer.v, &nearer.idx, state(true, 3, true)}, {&far.v, &far.idx, state(true, 3, true)}},
                kImage * kImage / 4);
  }
}

TEST_F(FfVertex, EachLightTypeMatchesTheCpuTransform) {
  perspective(1.3f);
  struct Case {
    const char *name;
    Light light;
  } cases[] = {
      {"directional", {3, {0.5f, 0.4f, 0.3f, 1}, {}, {0.05f, 0.1f, 0.1f, 1}, {}, {-0.4f, 0.3f, 1}, 0, 0, {}, 0, 0}},
      // Its range ends inside the grid: the far corner is unlit.
      {"point", {1, {0.5f, 0.4f, 0.3f, 1}, {}, {0.1f, 0, 0, 1}, {0.5f, 0.5f, -1.0f}, {}, 5.0f, 0, {1.0f, 0.1f, 0}, 0, 0}},
      // The grid holds the inner cone, the falloff between the cones and the dark outside.
      {"spot", {2, {1, 1, 0.7f, 1}, {}, {}, {0, 0, 0}, {0.1f, 0.1f, 1}, 0, 2.0f, {1, 0.1f, 0}, 0.25f, 0.6f}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    lights.clear();
    guest_write32(lib.device() + D3D_DEVICE_FIRST_LIGHT, 0);
    lib.rs(RS_LIGHTING, 1);
    D3dMaterial &m = shadow().material;
    for (int i = 0; i < 4; i++) m.diffuse[i] = 0.9f, m.ambient[i] = 1;
    add_light(c.light);
    Grid g = lit_grid(0.4f);
    expect_same({{&g.v, &g.idx, state(false)}}, kImage * kImage / 3);
  }
}

TEST_F(FfVertex, ALitColourAbove1IsDrawnAs1AndANanOneAs0) {
  perspective(1.3f);
  lib.rs(RS_LIGHTING, 1);
  D3dMaterial &m = shadow().material;
  for (int i = 0; i < 4; i++) m.diffuse[i] = 1;
  struct Case {
    const char *name;
    float light[3];
    Rgba want;
  } cases[] = {
      // green 0.402 is 102.5 of 255, rounded up
      {"above 1", {1.2f, 0.402f, 1.2f}, {255, 103, 255, 255}},
      {"NaN and below 0", {std::nanf(""), 0.5f, -0.3f}, {0, 128, 0, 255}},
  };
  // Normals straight at the light: the lit colour is the light's.
  Grid g(0x012, 24, 3, 2.5f, 3, 3, [](Vertices &v, uint32_t k, float, float) { v.f(k, 12, {0, 0, -1}); });
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    lights.clear();
    guest_write32(lib.device() + D3D_DEVICE_FIRST_LIGHT, 0);
    add_light({3, {c.light[0], c.light[1], c.light[2], 1}, {}, {}, {}, {0, 0, 1}, 0, 0, {}, 0, 0});
    std::vector<Rgba> cpu, gpu;
    images({{&g.v, &g.idx, state(false)}}, &cpu, &gpu);
    EXPECT_EQ(px(gpu, kImage / 2, kImage / 2), c.want);
    Comparison cmp = compare(cpu, gpu);
    EXPECT_GT(cmp.compared, kImage * kImage / 2);
    EXPECT_EQ(cmp.mismatched, 0u) << cmp.first;
  }
}

TEST_F(FfVertex, PreTransformedVerticesWithRhw0AreDrawnWithW1) {
  // Screen positions in the 640 x 480 target, diffuse and specular; fog from the specular alpha.
  auto quad = [](float x0, float x1, float rhw, uint32_t diffuse) {
    Vertices v;
    v.fvf = 0x0C4, v.stride = 24;
    const float corners[4][2] = {{x0, 40}, {x1, 40}, {x0, 440}, {x1, 440}};
    for (uint32_t i = 0; i < 4; i++) {
      v.f(i, 0, {corners[i][0], corners[i][1], 0.5f, rhw});
      v.word(i, 16, diffuse + i * 0x00080808);
      v.word(i, 20, (0x90u + 0x0Cu * i) << 24);
    }
    return v;
  };
  Vertices zero = quad(20, 300, 0, 0xFF802010), half = quad(340, 620, 0.5f, 0xFF106080);
  std::vector<Rgba> cpu, gpu;
  images({{&zero, &kQuad, state(false, 0)}, {&half, &kQuad, state(false, 0)}}, &cpu, &gpu);
  // The left quad is drawn where its pixels say, not dropped for an infinite w.
  EXPECT_NE(px(gpu, 12, kImage / 2), (Rgba{0x10, 0x20, 0x30, 0xFF}));
  Comparison c = compare(cpu, gpu);
  EXPECT_GT(c.compared, kImage * kImage / 2);
  EXPECT_EQ(c.mismatched, 0u) << c.first;
}

TEST_F(FfVertex, AStrideNotAMultipleOf4ReadsWhatAlignedDataWould) {
  perspective(1.3f);
  // Position, diffuse and two coordinates, at a stride of 26: most fields are unaligned.
  Grid odd(0x142, 26, 6, 2.0f, 3, 4, [](Vertices &v, uint32_t k, float u, float w) {
    v.word(k, 12, 0xFF000000u | (uint32_t)(200 + 40 * u) << 16 | (uint32_t)(180 + 40 * w) << 8 | 0x40);
    v.f(k, 16, {u, 1 - w});
  });
  Grid aligned(0x142, 24, 6, 2.0f, 3, 4, [](Vertices &v, uint32_t k, float u, float w) {
    v.word(k, 12, 0xFF000000u | (uint32_t)(200 + 40 * u) << 16 | (uint32_t)(180 + 40 * w) << 8 | 0x40);
    v.f(k, 16, {u, 1 - w});
  });
  std::vector<Rgba> cpu, gpu_odd, gpu_aligned;
  images({{&aligned.v, &aligned.idx, state(true)}}, &cpu, &gpu_aligned);
  images({{&odd.v, &odd.idx, state(true)}}, &cpu, &gpu_odd);
  Comparison c = compare(cpu, gpu_odd);
  EXPECT_GT(c.compared, kImage * kImage / 3);
  EXPECT_EQ(c.mismatched, 0u) << c.first;
  EXPECT_EQ(gpu_odd, gpu_aligned);
}

TEST_F(FfVertex, GeneratedAndTransformedTextureCoordinatesMatchTheCpuTransform) {
  perspective(1.3f);
  // Stage 0: eye-space position scaled into 0..1 by its texture matrix; the fourth component,
  // 2 here, is dropped with a count of 2.
  lib.tss(0, D3D_TSS_TEXCOORD_INDEX, 0x20000);
  lib.tss(0, D3D_TSS_TRANSFORM_FLAGS, 2);
  float *t0 = shadow().transform[D3D_TS_TEXTURE0];
  memset(t0, 0, 64);
  t0[0] = 0.25f, t0[5] = -0.25f, t0[12] = 0.5f, t0[13] = 0.5f, t0[15] = 2;
  Grid g = lit_grid(1.0f);
  expect_same({{&g.v, &g.idx, state(true)}}, kImage * kImage / 3);

  // Camera-space normals, projected: x and y divided by the third component.
  lib.tss(0, D3D_TSS_TEXCOORD_INDEX, 0x10000);
  lib.tss(0, D3D_TSS_TRANSFORM_FLAGS, 0x103);
  memset(t0, 0, 64);
  t0[0] = 0.5f, t0[5] = 0.5f, t0[8] = -0.5f, t0[9] = -0.5f, t0[10] = -1, t0[15] = 1;
  expect_same({{&g.v, &g.idx, state(true)}}, kImage * kImage / 3);

  // The vertex's own set through a projected 3 x 3 matrix with a count of 3.
  lib.tss(0, D3D_TSS_TEXCOORD_INDEX, 0);
  lib.tss(0, D3D_TSS_TRANSFORM_FLAGS, 0x103);
  memset(t0, 0, 64);
  t0[0] = 0.8f, t0[1] = 0.1f, t0[5] = 0.9f, t0[6] = 0.2f, t0[8] = 0.05f, t0[9] = 0.05f, t0[10] = 1.2f, t0[15] = 1;
  expect_same({{&g.v, &g.idx, state(true)}}, kImage * kImage / 3);
}

TEST_F(FfVertex, AnInBetweenFrameBlendsEachVertexWithItsPartnersExceptAcrossTheEyePlane) {
  perspective(1.3f);
  auto fill = [](Vertices &v, uint32_t k, float u, float w) {
    v.word(k, 12, 0xFF000000u | (uint32_t)(200 + 40 * u) << 16 | (uint32_t)(180 + 40 * w) << 8 | 0x40);
    v.f(k, 16, {u, 1 - w});
  };
  Grid now(0x142, 24, 5, 2.0f, 3, 4, fill), was = now, mixed = now;
  const float t = 0.4f;
  auto position = [](const Vertices &v, uint32_t k, int c) {
    float x;
    memcpy(&x, v.bytes.data() + (size_t)k * v.stride + 4 * c, 4);
    return x;
  };
  const uint32_t behind = 7;  // a vertex behind the eye in the partner frame
  for (uint32_t k = 0; k < now.v.count; k++) {
    float p[3] = {position(now.v, k, 0) + 0.5f, position(now.v, k, 1) - 0.3f, position(now.v, k, 2) + 0.4f};
    if (k == behind) p[2] = -2;
    was.v.f(k, 0, {p[0], p[1], p[2]});
    float m[3];
    for (int c = 0; c < 3; c++) m[c] = p[c] + (position(now.v, k, c) - p[c]) * t;
    if (k != behind) mixed.v.f(k, 0, {m[0], m[1], m[2]});
  }
  // The partner's record; then this frame's draw paired with the partner's at its stream offset.
  // The oracle: CPU vertices of the blended positions, with this frame's colours and coordinates.
  FixedFunctionDraw ffd_was, ffd_now, ffd_mixed;
  std::vector<CpuVertex> cpu_was, cpu_now, cpu_mixed;
  ASSERT_NO_FATAL_FAILURE(prepare(was.v, &ffd_was, &cpu_was));
  ASSERT_NO_FATAL_FAILURE(prepare(now.v, &ffd_now, &cpu_now));
  ASSERT_NO_FATAL_FAILURE(prepare(mixed.v, &ffd_mixed, &cpu_mixed));
  TestFrame &partner = frame(), &blended = frame(), &oracle = frame();
  partner.clear(kClear);
  partner.stream_bytes = 40;  // the partner's draw at another offset than this frame's
  partner.ff_draw(state(true), ffd_was, now.idx);
  run_with_texture(partner);
  blended.clear(kClear);
  blended.ff_draw(state(true), ffd_now, now.idx);
  blended.ff_blocks[0].interp[0] = partner.ff_blocks[0].layout0[0];
  oracle.clear(kClear);
  oracle.vertex_draw(state(true), cpu_mixed, now.idx);
  gfx_partner = &partner.rec;
  gfx_blend_t = t;
  std::vector<Rgba> gpu = run_with_texture(blended);
  gfx_partner = nullptr;
  gfx_blend_t = 1;
  std::vector<Rgba> cpu = run_with_texture(oracle);
  Comparison c = compare(cpu, gpu);
  EXPECT_GT(c.compared, kImage * kImage / 4);
  EXPECT_EQ(c.mismatched, 0u) << c.first;
}

TEST_F(FfVertex, AnInBetweenFrameBlendsThePartnersTransformsWhenPairingSaysSo) {
  // Lit by a directional light; stage 0's coordinates through the texture matrix.
  lib.rs(RS_LIGHTING, 1);
  D3dMaterial &m = shadow().material;
  for (int i = 0; i < 4; i++) m.diffuse[i] = 0.9f, m.ambient[i] = 1;
  add_light({3, {0.5f, 0.4f, 0.3f, 1}, {}, {0.1f, 0.1f, 0.1f, 1}, {}, {-0.4f, 0.3f, 1}, 0, 0, {}, 0, 0});
  lib.tss(0, D3D_TSS_TRANSFORM_FLAGS, 2);
  float *world = shadow().transform[D3D_TS_WORLD], *tex = shadow().transform[D3D_TS_TEXTURE0];
  // The partner's world and texture matrix, this frame's, and their blend at t, which the CPU
  // transform of the oracle uses.
  const float t = 0.3f;
  float worlds[2][16] = {{0.4f, 0, 0, 0, 0, 0.4f, 0, 0, 0, 0, 0.4f, 0, 0.1f, 0.05f, 0.2f, 1},
                         {0.45f, 0.1f, 0, 0, -0.1f, 0.45f, 0, 0, 0, 0, 0.45f, 0, -0.1f, 0, 0.1f, 1}};
  float texs[2][16] = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
                       {0.8f, 0.1f, 0, 0, 0, 0.9f, 0, 0, 0, 0, 1, 0, 0.1f, 0.05f, 0, 1}};
  Grid g = lit_grid(0.4f);
  FixedFunctionDraw ffd[3];
  std::vector<CpuVertex> cpu[3];
  for (int k = 0; k < 3; k++) {
    for (int i = 0; i < 16; i++) {
      world[i] = k < 2 ? worlds[k][i] : worlds[0][i] + (worlds[1][i] - worlds[0][i]) * t;
      tex[i] = k < 2 ? texs[k][i] : texs[0][i] + (texs[1][i] - texs[0][i]) * t;
    }
    ASSERT_NO_FATAL_FAILURE(prepare(g.v, &ffd[k], &cpu[k]));
  }
  TestFrame &partner = frame(), &blended = frame(), &oracle = frame();
  partner.clear(kClear);
  partner.ff_draw(state(true), ffd[0], g.idx);
  run_with_texture(partner);
  blended.clear(kClear);
  blended.ff_draw(state(true), ffd[1], g.idx);
  // What pairing writes: the partner's vertices, its transforms, and stage 0's matrix blended.
  FfDrawBlock &b = blended.ff_blocks[0];
  const FfDrawBlock &was = partner.ff_blocks[0];
  b.interp[0] = was.layout0[0], b.interp[1] = 1, b.interp2[0] = 1;
  memcpy(b.prev_wvp, was.wvp, 64);
  memcpy(b.prev_wv, was.wv, 64);
  memcpy(b.prev_world, was.world, 64);
  memcpy(b.prev_tex, was.tex, sizeof b.prev_tex);
  memcpy(b.prev_rz, was.rz, 16);
  oracle.clear(kClear);
  oracle.vertex_draw(state(true), cpu[2], g.idx);
  gfx_partner = &partner.rec;
  gfx_blend_t = t;
  std::vector<Rgba> gpu = run_with_texture(blended);
  gfx_partner = nullptr;
  gfx_blend_t = 1;
  Comparison c = compare(run_with_texture(oracle), gpu);
  EXPECT_GT(c.compared, kImage * kImage / 4);
  EXPECT_EQ(c.mismatched, 0u) << c.first;
}

// A screen-space quad over the pixel columns [x0, x1) of the 640 x 480 target, one colour.
Vertices screen_quad(float x0, float x1, uint32_t argb) {
  Vertices v;
  v.fvf = 0x044, v.stride = 20;
  const float corners[4][2] = {{x0, 0}, {x1, 0}, {x0, 480}, {x1, 480}};
  for (uint32_t i = 0; i < 4; i++) {
    v.f(i, 0, {corners[i][0], corners[i][1], 0.5f, 1});
    v.word(i, 16, argb);
  }
  return v;
}

TEST_F(FfVertex, FixedFunctionDrawsTakeCpuVerticesWithoutTheShaderTheirStreamsOrTheSettingElseAreLeftOut) {
  Vertices red = screen_quad(0, 640, 0xFFFF0000);
  FixedFunctionDraw ffd;
  std::vector<CpuVertex> cpu;
  ASSERT_NO_FATAL_FAILURE(prepare(red, &ffd, &cpu));
  const Rgba clear = {0x10, 0x20, 0x30, 0xFF};
  struct Case {
    const char *name;
    bool shader, streams, cpu_vertices, gpu_fixed;
    int path;  // -1: left out
    bool capture_cpu_run = false;  // a capture's CPU-vertex run
  } cases[] = {
      {"on the GPU", true, true, false, true, 2},
      {"on the GPU, CPU vertices carried too", true, true, true, true, 2},
      {"gpu_fixed off: CPU vertices", true, true, true, false, 0},
      {"gpu_fixed off without CPU vertices: the GPU still", true, true, false, false, 2},
      {"no shader: CPU vertices", false, true, true, true, 0},
      {"no shader, no CPU vertices: left out", false, true, false, true, -1},
      {"no stream data: CPU vertices", true, false, true, true, 0},
      {"no stream data, no CPU vertices: left out", true, false, false, true, -1},
      {"a capture's CPU-vertex run: CPU vertices", true, true, true, true, 0, true},
      {"a capture's CPU-vertex run without CPU vertices: the GPU", true, true, false, true, 2, true},
  };
  GpuShader *shader = gfx_r.ff_vs;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    gfx_r.ff_vs = c.shader ? shader : nullptr;
    settings.gpu_fixed = c.gpu_fixed;
    gfx_capture_prefer_cpu = c.capture_cpu_run;
    TestFrame &f = frame();
    f.clear(kClear);
    f.ff_draw(state(false), ffd, kQuad, c.cpu_vertices ? &cpu : nullptr);
    if (!c.streams) f.stream.clear(), f.stream_bytes = 0;
    uint64_t before[5], after[5];
    gfx_vertex_path_draws_for_test(before);
    std::vector<Rgba> image = run(f);
    gfx_vertex_path_draws_for_test(after);
    EXPECT_EQ(px(image, kImage / 2, kImage / 2), c.path < 0 ? clear : kRed);
    for (int p = 0; p < 4; p++) EXPECT_EQ(after[p] - before[p], p == c.path ? 1u : 0u) << "path " << p;
  }
  gfx_r.ff_vs = shader;
  settings.gpu_fixed = 1;
  gfx_capture_prefer_cpu = false;

  // Indices beyond the record's are never drawn from.
  LogCapture log;
  TestFrame &f = frame();
  f.clear(kClear);
  f.ff_draw(state(false), ffd, kQuad).gpu_index_count = 600;
  EXPECT_EQ(px(run(f), kImage / 2, kImage / 2), clear);
  EXPECT_EQ(log.count("gfx: a draw's indices leave its frame's arrays (0 + 600 of 6,"), 1);
}

TEST_F(FfVertex, DrawsOfBothPathsShareOnePassEachWithItsOwnInputs) {
  Vertices left = screen_quad(0, 320, 0xFF00FF00);
  FixedFunctionDraw ffd;
  std::vector<CpuVertex> cpu;
  ASSERT_NO_FATAL_FAILURE(prepare(left, &ffd, &cpu));
  TestFrame &f = frame();
  f.clear(kClear);
  // Two CPU-vertex quads around the fixed-function one, in one pass.
  auto cpu_quad = [&](float x0, uint32_t argb) {
    FrameCommand &q = f.quad(x0, 1, 0.5f, argb);
    q.state.viewport[2] = q.state.viewport[3] = kImage;
  };
  cpu_quad(-1, 0xFF0000FF);
  f.ff_draw(state(false), ffd, kQuad);
  cpu_quad(0, 0xFFFF0000);
  std::vector<Rgba> image = run(f);
  EXPECT_EQ(px(image, kImage / 4, kImage / 2), kGreen);
  EXPECT_EQ(px(image, 3 * kImage / 4, kImage / 2), kRed);  // from its own vertices, not the first quad's
  EXPECT_EQ(gfx_stats.passes[0].load(), 1u);
}

}  // namespace
