// The pipeline key, the Xbox-to-GPU state tables, the pipeline table and its failures, and the
// CPU-vertex and fixed-function fragment shaders drawn on lavapipe against CPU-computed colours.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gfx/draw_records.h"
#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "gfx/pipelines.h"
#include "gfx/renderer.h"
#include "plain_state.h"
#include "setup_combiners_frag.h"
#include "setup_stages_frag.h"
#include "support/gpu_fixture.h"
#include "support/log_capture.h"
#include "test_settings.h"

namespace {

// Pins the hash to fixed results at several lengths, so a change to how blocks or tail bytes are
// mixed shows up here. The 56-byte row matters to the pipeline table, whose keys have that length;
// it is one 32-byte block and 24 bytes more.
TEST(GfxHash64, MatchesTheReferenceVectors) {
  uint8_t seq[100];
  for (int i = 0; i < 100; i++) seq[i] = (uint8_t)i;
  uint8_t sevens[100];
  // The cast wraps at 256, so this sequence is not monotonic: i = 36 stores 252 and i = 37 stores
  // 3 (259 - 256).
  for (int i = 0; i < 100; i++) sevens[i] = (uint8_t)(i * 7);
  // Length zero is passed with a null pointer, so the hash must give its empty result without
  // reading any byte.
  EXPECT_EQ(gfx_hash64(nullptr, 0), 0x1910c91e941c285full);
  EXPECT_EQ(gfx_hash64("abc", 3), 0x2db625a442a47cd4ull);  // tail bytes only
  EXPECT_EQ(gfx_hash64(seq, 32), 0x914c3de60c11bdd7ull);   // one whole block
  EXPECT_EQ(gfx_hash64(seq, 56), 0xf98e99272e88741aull);   // a pipeline key's length
  EXPECT_EQ(gfx_hash64(sevens, 100), 0xde36c4989748ded0ull);
}

// Each row pairs a guest blend value with the GPU factor it must become. The last row, 0x1234,
// shows the fallback: a value outside the table gives ONE instead of an error.
TEST(GfxStateTables, BlendFactors) {
  const struct {
    uint32_t xbox;
    GpuBlendFactor gpu;
  } rows[] = {{0, GPU_BLEND_ZERO},
              {1, GPU_BLEND_ONE},
              {0x300, GPU_BLEND_SRC_COLOR},
              {0x301, GPU_BLEND_ONE_MINUS_SRC_COLOR},
              {0x302, GPU_BLEND_SRC_ALPHA},
              {0x303, GPU_BLEND_ONE_MINUS_SRC_ALPHA},
              {0x304, GPU_BLEND_DST_ALPHA},
              {0x305, GPU_BLEND_ONE_MINUS_DST_ALPHA},
              {0x306, GPU_BLEND_DST_COLOR},
              {0x307, GPU_BLEND_ONE_MINUS_DST_COLOR},
              {0x308, GPU_BLEND_SRC_ALPHA_SATURATE},
              {0x8001, GPU_BLEND_CONSTANT_COLOR},
              {0x8002, GPU_BLEND_ONE_MINUS_CONSTANT_COLOR},
              {0x8003, GPU_BLEND_ONE},  // constant alpha has no GPU factor here
              {0x8004, GPU_BLEND_ONE},
              {0x1234, GPU_BLEND_ONE}};
  for (const auto &r : rows) EXPECT_EQ(gfx_blend_factor(r.xbox), r.gpu) << std::hex << r.xbox;
}

// 0xF005 is expected to give ADD as well, so an operation without a row of its own still yields a
// valid GPU value.
TEST(GfxStateTables, BlendOperations) {
  const struct {
    uint32_t xbox;
    GpuBlendOp gpu;
  } rows[] = {{0x8006, GPU_BLEND_ADD},      {0x8007, GPU_BLEND_MIN},
              {0x8008, GPU_BLEND_MAX},      {0x800A, GPU_BLEND_SUBTRACT},
              {0x800B, GPU_BLEND_REVERSE_SUBTRACT}, {0xF005, GPU_BLEND_ADD}};
  for (const auto &r : rows) EXPECT_EQ(gfx_blend_op(r.xbox), r.gpu) << std::hex << r.xbox;
}

// With reversed depth the nearer value is the larger one, so less and greater swap (0x201 with
// 0x204, 0x203 with 0x206) while never, equal, not-equal and always map to themselves. The rows
// 0x1FF and 0x208 sit just outside the range at either end: both compare as ALWAYS, and the mirror
// turns them into 0x207 instead of passing them through.
TEST(GfxStateTables, CompareFunctionsAndTheirReversedDepthMirror) {
  const struct {
    uint32_t xbox;
    GpuCompare gpu;
    uint32_t mirrored;
  } rows[] = {{0x200, GPU_COMPARE_NEVER, 0x200},    {0x201, GPU_COMPARE_LESS, 0x204},
              {0x202, GPU_COMPARE_EQUAL, 0x202},    {0x203, GPU_COMPARE_LESS_OR_EQUAL, 0x206},
              {0x204, GPU_COMPARE_GREATER, 0x201},  {0x205, GPU_COMPARE_NOT_EQUAL, 0x205},
              {0x206, GPU_COMPARE_GREATER_OR_EQUAL, 0x203}, {0x207, GPU_COMPARE_ALWAYS, 0x207},
              {0x1FF, GPU_COMPARE_ALWAYS, 0x207},   {0x208, GPU_COMPARE_ALWAYS, 0x207}};
  for (const auto &r : rows) {
    EXPECT_EQ(gfx_compare(r.xbox), r.gpu) << std::hex << r.xbox;
    EXPECT_EQ(gfx_mirror_depth_compare(r.xbox), r.mirrored) << std::hex << r.xbox;
  }
}

// Zero is a real operation here, distinct from the fallback: 0 gives ZERO, while the unknown
// 0x9999 gives KEEP and so leaves the stencil buffer as it was.
TEST(GfxStateTables, StencilOperations) {
  const struct {
    uint32_t xbox;
    GpuStencilOp gpu;
  } rows[] = {{0, GPU_STENCIL_ZERO},
              {0x1E00, GPU_STENCIL_KEEP},
              {0x150A, GPU_STENCIL_INVERT},
              {0x1E01, GPU_STENCIL_REPLACE},
              {0x1E02, GPU_STENCIL_INCREMENT_AND_CLAMP},
              {0x1E03, GPU_STENCIL_DECREMENT_AND_CLAMP},
              {0x8507, GPU_STENCIL_INCREMENT_AND_WRAP},
              {0x8508, GPU_STENCIL_DECREMENT_AND_WRAP},
              {0x9999, GPU_STENCIL_KEEP}};
  for (const auto &r : rows) EXPECT_EQ(gfx_stencil_op(r.xbox), r.gpu) << std::hex << r.xbox;
}

// The sample mode, vertex path and fragment form in a key must come from the arguments of
// gfx_pipeline_key, not from the fields of the same name in the draw state. Keys are compared with
// every byte counting, so a stray byte carried over from the state would give one and the same
// state several pipelines.
TEST(GfxPipelineKey, TakesTheDrawStateAndZeroesByte31) {
  DrawState s = plain_state();
  s.src_blend = 0x302;
  s.reserved0 = 0x5A;  // whatever the recording left in the key's zero byte
  // Set to values other than the arguments of the first call, so the zeroes expected below can
  // come only from those arguments.
  s.single_sampled = 1, s.vertex_path = 2, s.ps_fragment = 1;
  // The filler shows that the two 64-bit shader keys start at 0 and take nothing from the state's
  // reserved bytes.
  memset(s.key_reserved, 0xEE, sizeof s.key_reserved);
  PipelineKey k = gfx_pipeline_key(s, false, 0, false);
  EXPECT_EQ(k.zero, 0);
  EXPECT_EQ(k.src_blend, 0x302);
  EXPECT_EQ(k.topology, 3);
  EXPECT_EQ(k.single_sampled, 0);
  EXPECT_EQ(k.vertex_path, 0);
  EXPECT_EQ(k.ps_fragment, 0);
  EXPECT_EQ(k.program_key, 0u);
  EXPECT_EQ(k.fragment_key, 0u);
  PipelineKey k2 = gfx_pipeline_key(s, true, 1, true);
  EXPECT_EQ(k2.single_sampled, 1);
  EXPECT_EQ(k2.vertex_path, 1);
  EXPECT_EQ(k2.ps_fragment, 1);
}

// Turns keys into pipeline descriptions without a device. The reversed-depth setting outlives a
// single test, so TearDown puts it back, or later tests would see mirrored compares.
class PipelineDesc : public ::testing::Test {
 protected:
  void TearDown() override { gfx_set_depth_reversed(false); }
  // The buffer and attribute arrays are members, not locals, so that they can still be read after
  // this returns. Another call fills the same arrays again, so look at them before asking for the
  // next description.
  GpuGraphicsPipelineDesc desc_of(const PipelineKey &k) {
    GpuGraphicsPipelineDesc d;
    gfx_pipeline_desc(k, nullptr, nullptr, &d, buffers, attributes);
    return d;
  }
  GpuVertexBufferDesc buffers[2];
  GpuVertexAttribute attributes[9];
};

// A channel is enabled when its byte of the mask is not zero, whatever the value: 0x01010101 turns
// on all four just as 0xFF bytes would. The bytes run alpha, red, green, blue from the top.
TEST_F(PipelineDesc, ColourWriteMaskBytesEnableChannels) {
  const struct {
    uint32_t mask, gpu;
  } rows[] = {{0x00FF0000, GPU_MASK_R},
              {0xFF000000, GPU_MASK_A},
              {0x000000FF, GPU_MASK_B},
              {0x0000FF00, GPU_MASK_G},
              {0x01010101, GPU_MASK_R | GPU_MASK_G | GPU_MASK_B | GPU_MASK_A},
              {0, 0}};
  for (const auto &r : rows) {
    DrawState s = plain_state();
    s.colour_write_mask = r.mask;
    GpuGraphicsPipelineDesc d = desc_of(gfx_pipeline_key(s, false, 0, false));
    EXPECT_TRUE(d.color.use_write_mask);
    EXPECT_EQ(d.color.write_mask, r.gpu) << std::hex << r.mask;
  }
}

// The depth direction is applied when the description is built and is not part of the key: the
// same k gives LESS first and GREATER after the switch. The bias changes sign with it (2 becomes
// -2, 1.5 becomes -1.5), since a push away from the viewer now means a smaller depth. The stencil
// compare has nothing to do with depth and stays LESS.
TEST_F(PipelineDesc, ReversedDepthMirrorsTheDepthCompareOnly) {
  DrawState s = plain_state();
  s.depth_test = 1, s.depth_write = 1;
  s.depth_func = 0x201;
  s.stencil_enable = 1;
  s.stencil_func = 0x201;
  s.stencil_pass = 0x1E01;
  s.depth_bias = 2, s.slope_depth_bias = 1.5f;
  PipelineKey k = gfx_pipeline_key(s, false, 0, false);
  GpuGraphicsPipelineDesc d = desc_of(k);
  EXPECT_EQ(d.depth_compare, GPU_COMPARE_LESS);
  EXPECT_FLOAT_EQ(d.depth_bias_constant, 2);
  gfx_set_depth_reversed(true);
  d = desc_of(k);
  EXPECT_EQ(d.depth_compare, GPU_COMPARE_GREATER);
  EXPECT_EQ(d.stencil_front.compare, GPU_COMPARE_LESS);
  EXPECT_EQ(d.stencil_back.pass, GPU_STENCIL_REPLACE);
  EXPECT_TRUE(d.depth_bias);
  EXPECT_FLOAT_EQ(d.depth_bias_constant, -2);
  EXPECT_FLOAT_EQ(d.depth_bias_slope, -1.5f);
}

// Covers the rules where one state field depends on another: depth writes need the depth test, and
// either bias alone turns biasing on. The cull mode is expressed through the winding, with 1
// giving a counter-clockwise front face and 2 a clockwise one.
TEST_F(PipelineDesc, RasterAndDepthRules) {
  DrawState s = plain_state();
  s.slope_depth_bias = 1.5f;  // a slope bias alone still turns bias on
  s.depth_write = 1;          // without depth test: no write
  s.cull = 1;
  s.topology = 2;
  GpuGraphicsPipelineDesc d = desc_of(gfx_pipeline_key(s, false, 0, false));
  EXPECT_TRUE(d.depth_bias);
  EXPECT_FLOAT_EQ(d.depth_bias_constant, 0);
  EXPECT_FALSE(d.depth_write);
  EXPECT_EQ(d.cull, GPU_CULL_BACK);
  EXPECT_EQ(d.front_face, GPU_FRONT_CCW);
  EXPECT_EQ(d.topology, GPU_TOPOLOGY_POINT_LIST);
  EXPECT_EQ(d.vertex_buffer_count, 2u);
  EXPECT_EQ(d.attribute_count, 9u);
  // The ninth attribute is read from the second vertex buffer, which is why a draw on vertex path
  // 0 has to bind two buffers.
  EXPECT_EQ(attributes[8].slot, 1u);
  s.cull = 2, s.topology = 1;
  d = desc_of(gfx_pipeline_key(s, false, 2, false));
  EXPECT_EQ(d.front_face, GPU_FRONT_CW);
  EXPECT_EQ(d.topology, GPU_TOPOLOGY_LINE_LIST);
  EXPECT_EQ(d.vertex_buffer_count, 0u);  // paths on the GPU read storage buffers
  s.topology = 3;
  d = desc_of(gfx_pipeline_key(s, false, 0, false));
  EXPECT_EQ(d.topology, GPU_TOPOLOGY_TRIANGLE_STRIP);
}

// ---- on the GPU ----
class Pipelines : public GpuTest {
 protected:
  // The order matters: the base fixture comes first because the renderer is handed its device, and
  // the depth format and the built-in shaders are then set up on that device before a test asks
  // for a pipeline.
  void SetUp() override {
    GpuTest::SetUp();
    gfx_renderer_use_device_for_test(dev);
    gfx_choose_depth();
    ASSERT_TRUE(gfx_make_builtin_shaders());
  }
  // The renderer gives up its GPU objects while the device still exists; the base fixture's own
  // teardown has to come last.
  void TearDown() override {
    gfx_renderer_release_for_test();
    gfx_stats_reset_for_test();
    GpuTest::TearDown();
  }
  TestGfxSettings settings;
};

// gfx_get_pipeline makes a missing pipeline and stores it, while gfx_find_pipeline just looks. The
// failed lookup of b therefore adds nothing, and the count ends at 2, for a and c.
TEST_F(Pipelines, OnePipelinePerKey) {
  DrawState s = plain_state();
  PipelineKey a = gfx_pipeline_key(s, false, 0, false);
  GpuGraphicsPipeline *p = gfx_get_pipeline(a);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(gfx_get_pipeline(a), p);
  EXPECT_EQ(gfx_find_pipeline(a), p);
  PipelineKey b = a;
  // One differing byte is enough to miss the table, which is why gfx_pipeline_key has to clear
  // this one.
  b.zero = 1;  // a different key, however it came to be
  EXPECT_EQ(gfx_find_pipeline(b), nullptr);
  s.blend_enable = 1, s.src_blend = 0x302, s.dst_blend = 0x303;
  PipelineKey c = gfx_pipeline_key(s, false, 0, false);
  GpuGraphicsPipeline *q = gfx_get_pipeline(c);
  ASSERT_NE(q, nullptr);
  EXPECT_NE(q, p);
  EXPECT_EQ(gfx_pipeline_count(), 2u);
}

// A program key other than 0 names a vertex shader of the program's own, and none has been made
// for 5. The null answer must leave the key out of both the table and the failed keys; otherwise
// the pipeline could not be made later, once the shader exists.
TEST_F(Pipelines, OwnShaderNotReadyIsNotAFailure) {
  PipelineKey k = gfx_pipeline_key(plain_state(), false, 1, false);
  k.program_key = 5;
  EXPECT_EQ(gfx_get_pipeline(k), nullptr);
  EXPECT_FALSE(gfx_pipeline_is_failed(k));
  EXPECT_EQ(gfx_pipeline_count(), 0u);
}

// A failure is remembered per key, so the second request for it returns null without another
// attempt. The summary line stops after sixteen reports, while the line for a failed creation
// appears for every distinct key.
TEST_F(Pipelines, FailedKeysAreRememberedAndReportedSixteenTimes) {
  LogCapture log;
  // Without the vertex-program interpreter (a device that could not make it) path 1's keys fail.
  gpu_release_shader(gfx_r.device, gfx_r.vp_vs);
  // Cleared so that the released shader is not used again; the null pointer is also what makes the
  // keys of path 1 fail.
  gfx_r.vp_vs = nullptr;
  for (int i = 0; i < 17; i++) {
    DrawState s = plain_state();
    // Makes the key differ in each round: masks 0 to 16 give seventeen distinct keys, one more
    // than the report limit.
    s.stencil_read_mask = (uint8_t)i;
    PipelineKey k = gfx_pipeline_key(s, false, 1, false);
    EXPECT_EQ(gfx_get_pipeline(k), nullptr);
    EXPECT_TRUE(gfx_pipeline_is_failed(k));
    EXPECT_EQ(gfx_get_pipeline(k), nullptr);  // not tried again
  }
  EXPECT_EQ(log.count("gfx: a pipeline failed to build (vertex programs on the GPU; "), 16);
  EXPECT_TRUE(log.has("gfx: a pipeline failed to build (vertex programs on the GPU; 16 so far): its draws are "
                      "drawn from the CPU from now on"));
  // 17 and not 34: the second request in each round did not reach pipeline creation.
  EXPECT_EQ(log.count("gfx: pipeline creation failed ("), 17);
  // Failures are held separately per kind: those of the vertex-program path set the answer for
  // false and leave the answer for true clear.
  EXPECT_TRUE(gfx_gpu_path_failed(false));
  EXPECT_FALSE(gfx_gpu_path_failed(true));
}

// When the table is full, a new key must be refused without being marked as failed, since nothing
// is wrong with the key itself. The three refused attempts below, one add and two gets, log a
// single line.
TEST_F(Pipelines, AFullTableLeavesNewKeysOutInsteadOfBindingAnotherKeysPipeline) {
  LogCapture log;
  PipelineKey k = gfx_pipeline_key(plain_state(), false, 0, false);
  for (uint32_t i = 0; i < GFX_PIPELINE_CAPACITY; i++) {
    k.program_key = i + 1;  // distinct keys without pipelines behind them
    ASSERT_TRUE(gfx_add_pipeline(k, nullptr));
  }
  // The loop used program keys from 1 up, so 0 is new. It is also a key that needs no shader of
  // its own and could be built if there were room.
  k.program_key = 0;
  EXPECT_FALSE(gfx_add_pipeline(k, nullptr));
  EXPECT_EQ(gfx_get_pipeline(k), nullptr);
  EXPECT_EQ(gfx_get_pipeline(k), nullptr);
  EXPECT_FALSE(gfx_pipeline_is_failed(k));
  EXPECT_EQ(log.count("gfx: the pipeline table is full"), 1);
  k.program_key = 4096;
  // A null answer does not prove that a key is absent: the loop stored this one with a null
  // pipeline.
  EXPECT_EQ(gfx_find_pipeline(k), nullptr);  // found in the index, holding no pipeline
  // Dropping has to cope with entries that hold a null pipeline, as every entry does here.
  gfx_pipelines_drop_all();
  EXPECT_EQ(gfx_pipeline_count(), 0u);
}

// ---- the shaders, one full-target draw per row ----
struct Vec4 {
  // Order and packing matter: check() copies a Vec4 byte for byte into the block's tfactor.
  float r, g, b, a;
};

// Packs a colour with alpha in the top byte, rounding each channel: the default diffuse (0.8, 0.4,
// 0.2, 0.6) becomes 204, 102, 51, 153, or 0x99CC6633. Channels must lie within 0 to 1, as a larger
// value would spill into the byte above it.
uint32_t argb(Vec4 c) {
  auto q = [](float v) { return (uint32_t)lroundf(v * 255); };
  return q(c.a) << 24 | q(c.r) << 16 | q(c.g) << 8 | q(c.b);
}

// The colours are multiples of 0.2, which are whole steps of 51 in 8 bits, so storing them in
// vertices and the texel loses nothing. Several cases depend on these exact values, so check the
// worked results before changing one.
struct ShaderInputs {
  Vec4 diffuse{0.8f, 0.4f, 0.2f, 0.6f};
  Vec4 specular{0.2f, 0.4f, 0.6f, 1.0f};
  // Both mux cases rest on the alpha: 0.2 is stored as 51, which is below one half and also odd,
  // so the two select opposite sides.
  Vec4 texel{0.4f, 0.6f, 0.8f, 0.2f};
  Vec4 tfactor{0.6f, 0.2f, 1.0f, 0.4f};
  float fog = 0;
};

// One row of the shader tests. setup writes the shader's state into the uniform block, and
// expected computes the same colour on the CPU from the inputs that were drawn.
struct FragmentCase {
  const char *name;
  std::function<void(FfFragmentBlock &)> setup;
  std::function<Vec4(const ShaderInputs &)> expected;  // null: the pixel is discarded
  float fog = 0;
  bool pixel_shader = false;  // drawn by the register-combiner form
};

// draw() renders one quad with a given block and returns a pixel; check() runs a case through it
// and compares the pixel with the CPU's answer. Both need the device and built-in shaders prepared
// by the base fixture.
class FragmentShader : public Pipelines {
 protected:
  // Draws a quad over a 4x4 target cleared to (0, 0, 0, 0); the centre pixel.
  void check(const FragmentCase &c, FfFragmentBlock ff);
  // With own_fragment, drawn by that shader instead of the built-in interpreter.
  Rgba draw(const FfFragmentBlock &ff, const ShaderInputs &in, bool pixel_shader = false,
            GpuShader *own_fragment = nullptr) {
    GpuTexture *target = texture(4, 4);
    GpuTexture *depth = texture(4, 4, gfx_r.depth_format, GPU_TEXTURE_DEPTH_STENCIL_TARGET);
    GpuTexture *tex = texture(1, 1, GPU_FORMAT_RGBA8, GPU_TEXTURE_SAMPLER);
    uint32_t t = argb(in.texel);
    // The texture format wants red first, while argb() has alpha on top, so the bytes are
    // reordered: the default texel becomes 102, 153, 204, 51.
    uint8_t texel[4] = {(uint8_t)(t >> 16), (uint8_t)(t >> 8), (uint8_t)t, (uint8_t)(t >> 24)};
    upload(tex, {0, 0, 0, 1, 1}, texel, 4);
    CpuVertex v[4] = {};
    // The order suits a triangle strip, the topology that plain_state() gives: left and right of
    // one edge, then left and right of the opposite one. Together the two triangles cover the
    // whole target.
    const float corners[4][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
    for (int i = 0; i < 4; i++) {
      v[i].x = corners[i][0], v[i].y = corners[i][1], v[i].z = 0.5f, v[i].w = 1;
      v[i].diffuse = argb(in.diffuse);
      v[i].specular = argb(in.specular);
      // The coordinates point at the middle of the single texel, and the last component is 1 so
      // that a projective lookup divides by 1 and changes nothing.
      for (auto &tc : v[i].tc) tc[0] = tc[1] = 0.5f, tc[2] = 0, tc[3] = 1;
      v[i].fog = in.fog;
    }
    GpuBuffer *vb = buffer_with(GPU_BUFFER_VERTEX, v, sizeof v);
    PipelineKey key = gfx_pipeline_key(plain_state(), false, 0, pixel_shader);
    // Ownership differs here: a pipeline made for own_fragment stays out of the table and is
    // released at the end of this method, while one from gfx_get_pipeline belongs to the table and
    // must not be released here.
    GpuGraphicsPipeline *p = own_fragment ? gfx_make_pipeline(key, nullptr, own_fragment) : gfx_get_pipeline(key);
    EXPECT_NE(p, nullptr);
    GpuSamplerDesc sd;
    GpuSampler *sampler = gpu_create_sampler(dev, sd);
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
    GpuColorTargetInfo colour;
    colour.texture = target;
    colour.load = GPU_CLEAR;
    GpuDepthTargetInfo dt;
    dt.texture = depth;
    dt.load = dt.stencil_load = GPU_CLEAR;
    dt.store = dt.stencil_store = GPU_STORE_DONT_CARE;
    EXPECT_TRUE(gpu_begin_render_pass(cmd, &colour, &dt));
    gpu_bind_graphics_pipeline(cmd, p);
    const float blend[4] = {1, 0, 0, 0};
    gpu_push_vertex_uniform(cmd, 0, blend, sizeof blend);
    gpu_push_fragment_uniform(cmd, 0, &ff, sizeof ff);
    GpuSamplerBinding samplers[4];
    // Every one of the four sampler slots gets the same texture, including those that the case
    // leaves unused, because the fragment shaders declare four.
    for (auto &b : samplers) b = {tex, sampler};
    gpu_bind_fragment_samplers(cmd, 0, samplers, 4);
    // Vertex path 0 declares two vertex buffers, so both slots need a binding; the same vertices
    // serve for both.
    GpuBufferBinding vbs[2] = {{vb, 0}, {vb, 0}};
    gpu_bind_vertex_buffers(cmd, 0, vbs, 2);
    gpu_draw(cmd, 4, 1, 0, 0);
    gpu_end_render_pass(cmd);
    // The GPU must have finished before the sampler and the pipeline are released and before the
    // target is read back.
    submit_and_wait(cmd);
    gpu_release_sampler(dev, sampler);
    if (own_fragment) gpu_release_graphics_pipeline(dev, p);
    return pixels(target)[1 * 4 + 1];
  }
};

Vec4 clamp01(Vec4 c) {
  auto f = [](float v) { return std::fmin(std::fmax(v, 0.0f), 1.0f); };
  return {f(c.r), f(c.g), f(c.b), f(c.a)};
}
Vec4 mul(Vec4 a, Vec4 b) { return {a.r * b.r, a.g * b.g, a.b * b.b, a.a * b.a}; }
Vec4 add(Vec4 a, Vec4 b) { return {a.r + b.r, a.g + b.g, a.b + b.b, a.a + b.a}; }
Vec4 scale(Vec4 a, float s) { return {a.r * s, a.g * s, a.b * s, a.a * s}; }
// t is the weight of the second colour, so the blend cases put the colour that gains with alpha
// second: for blenddiffusealpha the texel gets 0.6 and the factor 0.4.
Vec4 mixv(Vec4 x, Vec4 y, float t) { return add(scale(x, 1 - t), scale(y, t)); }
Vec4 mixv4(Vec4 x, Vec4 y, Vec4 t) {
  return {x.r + (y.r - x.r) * t.r, x.g + (y.g - x.g) * t.g, x.b + (y.b - x.b) * t.b, x.a + (y.a - x.a) * t.a};
}

// Stage 0 with both ops the same and texture coordinates at the texel's centre.
void stage(FfFragmentBlock &ff, int s, int op, int a1, int a2, int a0 = 0, bool texture = true) {
  // The slots hold the operation, argument 1, argument 2 and then argument 0. Although a0 comes
  // last here too, it is the leading operand of the three-argument operations 23 and 24: what is
  // added to, or the blend weight.
  ff.color_op[s][0] = ff.alpha_op[s][0] = op;
  ff.color_op[s][1] = ff.alpha_op[s][1] = a1;
  ff.color_op[s][2] = ff.alpha_op[s][2] = a2;
  ff.color_op[s][3] = ff.alpha_op[s][3] = a0;
  ff.stage_misc[s][1] = texture;
  ff.tc_scale[s][0] = ff.tc_scale[s][1] = 1;
}

// The low values pick a source, and the last two are flags combined with it: TEXTURE | REPLICATE
// is 0x22, the texel's alpha in every channel.
enum { DIFFUSE = 0, CURRENT = 1, TEXTURE = 2, TFACTOR = 3, SPECULAR = 4, TEMP = 5, COMPLEMENT = 0x10, REPLICATE = 0x20 };

// The cases run on stage 0 unless they set up another, starting from a block whose stages are
// disabled. An expected function may return values outside 0 to 1, since check() clamps them. For
// modulate, red is 0.4 x 0.8 = 0.32, stored as 82; for modulate4x it is 1.28 and becomes 255.
const FragmentCase kCases[] = {
    {"selectarg1", [](auto &ff) { stage(ff, 0, 2, DIFFUSE, TEXTURE); }, [](auto &in) { return in.diffuse; }},
    {"selectarg2", [](auto &ff) { stage(ff, 0, 3, DIFFUSE, TEXTURE); }, [](auto &in) { return in.texel; }},
    {"modulate", [](auto &ff) { stage(ff, 0, 4, TEXTURE, DIFFUSE); },
     [](auto &in) { return mul(in.texel, in.diffuse); }},
    {"modulate2x", [](auto &ff) { stage(ff, 0, 5, TEXTURE, DIFFUSE); },
     [](auto &in) { return clamp01(scale(mul(in.texel, in.diffuse), 2)); }},
    {"modulate4x", [](auto &ff) { stage(ff, 0, 6, TEXTURE, DIFFUSE); },
     [](auto &in) { return clamp01(scale(mul(in.texel, in.diffuse), 4)); }},
    {"add", [](auto &ff) { stage(ff, 0, 7, TEXTURE, DIFFUSE); },
     [](auto &in) { return clamp01(add(in.texel, in.diffuse)); }},
    {"addsigned", [](auto &ff) { stage(ff, 0, 8, TEXTURE, DIFFUSE); },
     [](auto &in) { return clamp01(add(add(in.texel, in.diffuse), {-.5f, -.5f, -.5f, -.5f})); }},
    {"addsigned2x", [](auto &ff) { stage(ff, 0, 9, TEXTURE, DIFFUSE); },
     [](auto &in) { return clamp01(scale(add(add(in.texel, in.diffuse), {-.5f, -.5f, -.5f, -.5f}), 2)); }},
    {"subtract", [](auto &ff) { stage(ff, 0, 10, DIFFUSE, TEXTURE); },
     [](auto &in) { return clamp01(add(in.diffuse, scale(in.texel, -1))); }},
    {"addsmooth", [](auto &ff) { stage(ff, 0, 11, TEXTURE, DIFFUSE); },
     [](auto &in) { return clamp01(add(add(in.texel, in.diffuse), scale(mul(in.texel, in.diffuse), -1))); }},
    {"blenddiffusealpha", [](auto &ff) { stage(ff, 0, 12, TEXTURE, TFACTOR); },
     [](auto &in) { return mixv(in.tfactor, in.texel, in.diffuse.a); }},
    {"blendcurrentalpha", [](auto &ff) { stage(ff, 0, 13, TEXTURE, TFACTOR); },
     [](auto &in) { return mixv(in.tfactor, in.texel, in.diffuse.a); }},
    {"blendtexturealpha", [](auto &ff) { stage(ff, 0, 14, DIFFUSE, TFACTOR); },
     [](auto &in) { return mixv(in.tfactor, in.diffuse, in.texel.a); }},
    {"blendfactoralpha", [](auto &ff) { stage(ff, 0, 15, TEXTURE, DIFFUSE); },
     [](auto &in) { return mixv(in.diffuse, in.texel, in.tfactor.a); }},
    {"blendtexturealphapm", [](auto &ff) { stage(ff, 0, 16, DIFFUSE, TFACTOR); },
     [](auto &in) { return clamp01(add(in.diffuse, scale(in.tfactor, 1 - in.texel.a))); }},
    {"modulatealpha_addcolor", [](auto &ff) { stage(ff, 0, 18, TEXTURE, DIFFUSE); },
     [](auto &in) {
       // Alpha scales the second colour and is itself passed through: red is 0.4 + 0.2 x 0.8 =
       // 0.56 and alpha stays 0.2.
       Vec4 a = in.texel, b = in.diffuse;
       return clamp01({a.r + a.a * b.r, a.g + a.a * b.g, a.b + a.a * b.b, a.a});
     }},
    {"dotproduct3", [](auto &ff) { stage(ff, 0, 22, TEXTURE, DIFFUSE); },
     [](auto &in) {
       Vec4 a = in.texel, b = in.diffuse;
       // Both colours are centred on one half before multiplying. The default inputs give 4 x
       // (-0.03 - 0.01 - 0.09) = -0.52, which clamps to 0 in all four channels.
       float d = 4 * ((a.r - .5f) * (b.r - .5f) + (a.g - .5f) * (b.g - .5f) + (a.b - .5f) * (b.b - .5f));
       d = std::fmin(std::fmax(d, 0.0f), 1.0f);
       return Vec4{d, d, d, d};
     }},
    {"multiplyadd", [](auto &ff) { stage(ff, 0, 23, TEXTURE, DIFFUSE, TFACTOR); },
     [](auto &in) { return clamp01(add(in.tfactor, mul(in.texel, in.diffuse))); }},
    {"lerp", [](auto &ff) { stage(ff, 0, 24, TEXTURE, DIFFUSE, TFACTOR); },
     [](auto &in) { return mixv4(in.diffuse, in.texel, in.tfactor); }},
    {"complement", [](auto &ff) { stage(ff, 0, 2, DIFFUSE | COMPLEMENT, TEXTURE); },
     [](auto &in) { return add(Vec4{1, 1, 1, 1}, scale(in.diffuse, -1)); }},
    {"alpha replicate", [](auto &ff) { stage(ff, 0, 2, TEXTURE | REPLICATE, DIFFUSE); },
     [](auto &in) { return Vec4{in.texel.a, in.texel.a, in.texel.a, in.texel.a}; }},
    {"an unbound texture's stage is skipped",
     [](auto &ff) { stage(ff, 0, 4, TEXTURE, DIFFUSE, 0, false); }, [](auto &in) { return in.diffuse; }},
    {"temp is written, then read",
     [](auto &ff) {
       stage(ff, 0, 2, TFACTOR, DIFFUSE);
       // Sends the result of stage 0 to the temporary register, so the current colour is still the
       // diffuse one when stage 1 multiplies the two: red is 0.6 x 0.8 = 0.48.
       ff.stage_misc[0][0] = TEMP;
       stage(ff, 1, 4, TEMP, CURRENT);
     },
     [](auto &in) { return mul(in.tfactor, in.diffuse); }},
    {"alpha op disabled keeps the current alpha",
     [](auto &ff) {
       stage(ff, 0, 2, TEXTURE, DIFFUSE);
       // Operation 1 disables alpha for this stage alone, so the colour comes from the texel while
       // alpha keeps the diffuse 0.6.
       ff.alpha_op[0][0] = 1;
     },
     [](auto &in) { return Vec4{in.texel.r, in.texel.g, in.texel.b, in.diffuse.a}; }},
    {"specular added",
     [](auto &ff) {
       stage(ff, 0, 2, DIFFUSE, TEXTURE);
       ff.alpha_test[3] = 1;
     },
     [](auto &in) {
       // Specular is added to the colour channels but not to alpha: red reaches 0.8 + 0.2 = 1
       // while alpha stays 0.6.
       Vec4 c = clamp01(add(in.diffuse, in.specular));
       return Vec4{c.r, c.g, c.b, in.diffuse.a};
     }},
    {"linear fog",
     [](auto &ff) {
       stage(ff, 0, 2, DIFFUSE, TEXTURE);
       ff.fog_mode[0] = 1, ff.fog_mode[1] = 3;
       ff.fog_params[0] = 0, ff.fog_params[1] = 1;
       ff.fog_color[0] = 0, ff.fog_color[1] = 1, ff.fog_color[2] = 0;
     },
     [](auto &in) {
       // Linear fog from 0 to 1 at a distance of 0.25 keeps (1 - 0.25) / (1 - 0) = 0.75 of the
       // colour. Green becomes 0.25 + 0.75 x 0.4 = 0.55, and alpha is left alone.
       Vec4 c = mixv({0, 1, 0, 0}, in.diffuse, 0.75f);
       return Vec4{c.r, c.g, c.b, in.diffuse.a};
     },
     0.25f},
    {"alpha test always passes",
     [](auto &ff) {
       stage(ff, 0, 2, DIFFUSE, TEXTURE);
       ff.alpha_test[0] = 1, ff.alpha_test[1] = 0x207;
     },
     [](auto &in) { return in.diffuse; }},
    {"alpha test never passes",
     [](auto &ff) {
       stage(ff, 0, 2, DIFFUSE, TEXTURE);
       ff.alpha_test[0] = 1, ff.alpha_test[1] = 0x200;
     },
     nullptr},
    {"alpha greater than the reference",
     [](auto &ff) {
       stage(ff, 0, 2, DIFFUSE, TEXTURE);
       // The reference is on the 0 to 255 scale: the diffuse alpha of 0.6 counts as 153, which is
       // greater than 100, so the pixel is kept.
       ff.alpha_test[0] = 1, ff.alpha_test[1] = 0x204, ff.alpha_test[2] = 100;
     },
     [](auto &in) { return in.diffuse; }},
    {"alpha less than the reference fails",
     [](auto &ff) {
       stage(ff, 0, 2, DIFFUSE, TEXTURE);
       // 153 is not less than 100, so the pixel is discarded and the target keeps its cleared
       // value.
       ff.alpha_test[0] = 1, ff.alpha_test[1] = 0x201, ff.alpha_test[2] = 100;
     },
     nullptr},
};

// Draws the case on the block the caller prepared and compares with the CPU's value.
void FragmentShader::check(const FragmentCase &c, FfFragmentBlock ff) {
  SCOPED_TRACE(c.name);
  ShaderInputs in;
  in.fog = c.fog;
  // The inputs as the GPU sees them: 8-bit colours.
  auto q = [](Vec4 v) {
    return Vec4{lroundf(v.r * 255) / 255.f, lroundf(v.g * 255) / 255.f, lroundf(v.b * 255) / 255.f,
                lroundf(v.a * 255) / 255.f};
  };
  in.diffuse = q(in.diffuse), in.specular = q(in.specular), in.texel = q(in.texel);
  c.setup(ff);
  // Written after the setup has run, so a case cannot choose its own factor through the block; the
  // expected colour reads the same value from the inputs.
  memcpy(ff.tfactor, &in.tfactor, sizeof ff.tfactor);
  Rgba got = draw(ff, in, c.pixel_shader);
  // A case without an expected colour must leave the cleared pixel untouched, and this is compared
  // exactly, without the tolerance used below.
  if (!c.expected) {
    EXPECT_EQ(got, (Rgba{0, 0, 0, 0}));
    return;
  }
  Vec4 e = clamp01(c.expected(in));
  Rgba want = {(uint8_t)lroundf(e.r * 255), (uint8_t)lroundf(e.g * 255), (uint8_t)lroundf(e.b * 255),
               (uint8_t)lroundf(e.a * 255)};
  // One step of tolerance allows for the GPU and the CPU rounding the same product to neighbouring
  // 8-bit values.
  EXPECT_NEAR(got.r, want.r, 1) << got << " want " << want;
  EXPECT_NEAR(got.g, want.g, 1) << got << " want " << want;
  EXPECT_NEAR(got.b, want.b, 1) << got << " want " << want;
  EXPECT_NEAR(got.a, want.a, 1) << got << " want " << want;
}

TEST_F(FragmentShader, TextureStagesMatchTheCpuWithinOneStep) {
  for (const FragmentCase &c : kCases) {
    FfFragmentBlock ff{};
    // Operation 1 disables a stage. A zeroed block would hold operation 0 instead, so all stages
    // are switched off first and each case turns on what it needs.
    for (auto &s : ff.color_op) s[0] = 1;
    for (auto &s : ff.alpha_op) s[0] = 1;
    check(c, ff);
  }
}

// ---- register combiners ----
enum { R_ZERO = 0, R_C0 = 1, R_V0 = 4, R_V1 = 5, R_T0 = 8, R_R0 = 12, R_R1 = 13, R_SUM = 14 };
// Builds one input byte: the register in bits 0 to 3, bit 4 to read its alpha, and the mapping
// from bit 5 up, where 1 inverts and 2 expands to -1..1. The inverted alpha of V0 is 4 + 16 + 32 =
// 0x34.
int input(int reg, int mapping = 0, bool alpha = false) { return reg | (alpha ? 16 : 0) | mapping << 5; }
const int ONE = 1 << 5;  // zero, inverted: 1
// Combiner stage i: input bytes A, B, C, D and output words for RGB and alpha.
void combiner(FfFragmentBlock &ff, int i, int a, int b, int c, int d, uint32_t rgb_out, int aa, int ab, int ac,
              int ad, uint32_t a_out) {
  // Stages are stored four to a row, so stage 5 would land in [1][1]. Input A takes the top byte
  // and D the lowest.
  ff.ps_rgb_in[i >> 2][i & 3] = (uint32_t)(a << 24 | b << 16 | c << 8 | d);
  ff.ps_rgb_out[i >> 2][i & 3] = rgb_out;
  ff.ps_a_in[i >> 2][i & 3] = (uint32_t)(aa << 24 | ab << 16 | ac << 8 | ad);
  ff.ps_a_out[i >> 2][i & 3] = a_out;
}
// A pixel shader of count stages whose stage-0 texture reads the texel.
void pixel_shader(FfFragmentBlock &ff, int count, int flags = 0) {
  // The stage count shares its word with the flags. Two are used below: 0x100 makes the mux look
  // at the top bit of R0's alpha, and 0x1000 gives each stage its own constants.
  ff.ps_final[2] = count | flags;
  ff.ps_final[3] = 1;  // T0 by PROJECT2D
  ff.stage_misc[0][1] = 1;
  ff.tc_scale[0][0] = ff.tc_scale[0][1] = 1;
}
// Packs the destinations for CD, AB and their sum into four bits each, with the flags above:
// out_word(0, R_R0, 0) is 0xC0. Destination 0 throws a result away. Among the flags, 2 makes AB a
// dot product, 4 turns the sum into a mux, and 2 << 3 doubles the result.
uint32_t out_word(int cd, int ab, int sum, int flags = 0) { return (uint32_t)(cd | ab << 4 | sum << 8 | flags << 12); }
Vec4 rgb_a(Vec4 c, float a) { return {c.r, c.g, c.b, a}; }

const FragmentCase kCombinerCases[] = {
    {"combiner A x B into R0",
     [](auto &ff) {
       pixel_shader(ff, 1);
       combiner(ff, 0, input(R_V0), input(R_T0), 0, 0, out_word(0, R_R0, 0), input(R_V0, 0, true),
                input(R_T0, 0, true), 0, 0, out_word(0, R_R0, 0));
     },
     [](auto &in) { return mul(in.diffuse, in.texel); }, 0, true},
    {"combiner inverted inputs",
     [](auto &ff) {
       pixel_shader(ff, 1);
       combiner(ff, 0, input(R_V0, 1), ONE, 0, 0, out_word(0, R_R0, 0), input(R_V0, 1, true), ONE, 0, 0,
                out_word(0, R_R0, 0));
     },
     [](auto &in) { return add(Vec4{1, 1, 1, 1}, scale(in.diffuse, -1)); }, 0, true},
    {"combiner expanded dot product",
     [](auto &ff) {
       // The alpha half is all zero and so writes nothing. R0's alpha then keeps its starting
       // value, the alpha of texture 0, which is why this and other cases expect the texel's
       // alpha.
       pixel_shader(ff, 1);
       combiner(ff, 0, input(R_T0, 2), input(R_V0, 2), 0, 0, out_word(0, R_R0, 0, 2), 0, 0, 0, 0, 0);
     },
     [](auto &in) {
       auto e = [](float v) { return 2 * v - 1; };
       Vec4 t = in.texel, d = in.diffuse;
       // With the default inputs this is -0.12 - 0.04 - 0.36 = -0.52. Registers can hold negative
       // values down to -1, but the drawn pixel is clamped to 0.
       float v = e(t.r) * e(d.r) + e(t.g) * e(d.g) + e(t.b) * e(d.b);
       v = std::fmin(std::fmax(v, -1.0f), 1.0f);
       return Vec4{v, v, v, in.texel.a};
     },
     0, true},
    {"combiner sum scaled by two",
     [](auto &ff) {
       pixel_shader(ff, 1);
       // Multiplying by ONE passes V0 and V1 through, so the sum is diffuse plus specular.
       // Doubled, it reaches at least 1.6 in every colour channel, and the pixel is white.
       combiner(ff, 0, input(R_V0), ONE, input(R_V1), ONE, out_word(0, 0, R_R0, 2 << 3), 0, 0, 0, 0, 0);
     },
     [](auto &in) { return rgb_a(scale(add(in.diffuse, in.specular), 2), in.texel.a); }, 0, true},
    {"combiner reads R0 before the stage writes it",
     [](auto &ff) {
       pixel_shader(ff, 2);
       // AB copies R0 into R1 while CD overwrites R0 with the diffuse colour. R1 must receive the
       // old R0, whose colour starts at 0; if the write came first, stage 1 would bring the
       // diffuse colour back.
       combiner(ff, 0, input(R_R0), ONE, input(R_V0), ONE, out_word(R_R0, R_R1, 0), 0, 0, 0, 0, 0);
       combiner(ff, 1, input(R_R1), ONE, 0, 0, out_word(0, R_R0, 0), 0, 0, 0, 0, 0);
     },
     [](auto &in) { return Vec4{0, 0, 0, in.texel.a}; }, 0, true},
    {"combiner mux on the top bit of R0 alpha",
     [](auto &ff) {
       pixel_shader(ff, 1, 0x100);
       combiner(ff, 0, input(R_V0), ONE, input(R_V1), ONE, out_word(0, 0, R_R0, 4), 0, 0, 0, 0, 0);
     },
     [](auto &in) { return rgb_a(in.diffuse, in.texel.a); }, 0, true},  // alpha 0.2: below one half, AB
    {"combiner mux on the low bit of R0 alpha",
     [](auto &ff) {
       pixel_shader(ff, 1);
       combiner(ff, 0, input(R_V0), ONE, input(R_V1), ONE, out_word(0, 0, R_R0, 4), 0, 0, 0, 0, 0);
     },
     [](auto &in) { return rgb_a(in.specular, in.texel.a); }, 0, true},  // alpha 51/255: odd, CD
    {"combiner stage constants",
     [](auto &ff) {
       pixel_shader(ff, 2, 0x1000);
       // Just the constant of stage 1 is filled in. If the shader took stage 0's constant for both
       // stages, the product would be black instead of, for red, 0.2 x 0.8 = 0.16.
       ff.ps_c0[1][0] = 0.2f, ff.ps_c0[1][1] = 0.4f, ff.ps_c0[1][2] = 0.6f, ff.ps_c0[1][3] = 1;
       combiner(ff, 0, input(R_V0), ONE, 0, 0, out_word(0, R_R0, 0), 0, 0, 0, 0, 0);
       combiner(ff, 1, input(R_C0), input(R_R0), 0, 0, out_word(0, R_R0, 0), 0, 0, 0, 0, 0);
     },
     [](auto &in) { return rgb_a(mul(Vec4{0.2f, 0.4f, 0.6f, 1}, in.diffuse), in.texel.a); }, 0, true},
    {"final words 0 and 0 give R0 with fog",
     [](auto &ff) {
       pixel_shader(ff, 1);
       combiner(ff, 0, input(R_V0), ONE, 0, 0, out_word(0, R_R0, 0), 0, 0, 0, 0, 0);
       // Fog still applies when both final words are 0. The weight is again 0.75, but alpha is now
       // the texel's and not the diffuse one.
       ff.fog_mode[0] = 1, ff.fog_mode[1] = 3;
       ff.fog_params[0] = 0, ff.fog_params[1] = 1;
       ff.fog_color[1] = 1;
     },
     [](auto &in) { return rgb_a(mixv({0, 1, 0, 0}, in.diffuse, 0.75f), in.texel.a); }, 0.25f, true},
    {"final combiner lerp",
     [](auto &ff) {
       pixel_shader(ff, 0);
       // The final combiner computes A x B + (1 - A) x C + D, with A in the top byte. Red is 0.4 x
       // 0.8 + 0.6 x 0.2 = 0.44. With a stage count of 0, it works directly on the starting
       // registers.
       ff.ps_final[0] = R_T0 << 24 | R_V0 << 16 | R_V1 << 8 | R_ZERO;
       // The output alpha is taken from the second-lowest byte of this word, here the alpha of V0.
       ff.ps_final[1] = input(R_V0, 0, true) << 8;
     },
     [](auto &in) {
       Vec4 t = in.texel;
       Vec4 c = add(mul(t, in.diffuse), mul(add(Vec4{1, 1, 1, 1}, scale(t, -1)), in.specular));
       return rgb_a(c, in.diffuse.a);
     },
     0, true},
    {"final combiner sum of V1 and R0, clamped",
     [](auto &ff) {
       pixel_shader(ff, 0);
       // With A at zero, C passes through whole, and C is the sum of V1 and R0. No stage has
       // written R0, so its colour is 0 and the specular colour is left.
       ff.ps_final[0] = R_ZERO << 24 | R_ZERO << 16 | R_SUM << 8 | R_ZERO;
       ff.ps_final[1] = ONE << 8 | 0x80;
     },
     [](auto &in) { return rgb_a(in.specular, 1); }, 0, true},
};

TEST_F(FragmentShader, RegisterCombinersMatchTheCpuWithinOneStep) {
  // Checked first because each case below draws with this shader.
  ASSERT_NE(gfx_r.ps_fs, nullptr);
  // These start from an all-zero block, without disabling the texture stages first; each setup
  // calls pixel_shader() to fill in the count and the texture it reads.
  for (const FragmentCase &c : kCombinerCases) check(c, FfFragmentBlock{});
}

// ---- fragment setups made into shaders of their own ----
// The interpreter with the setup names of tests/gfx/shaders/setup_*.glsl written in as constants
// (the specialiser's text): it draws what the interpreter draws for that setup, whatever setup the
// uniform block holds, while the values (here the alpha reference) stay the block's.
struct OwnSetupCase {
  const char *name;
  const uint32_t *code;
  size_t bytes;
  bool pixel_shader;
  void (*setup)(FfFragmentBlock &);  // the setup written into the shader
  void (*other)(FfFragmentBlock &);  // another setup of the same values
  float fog;
};

// Must agree with the constants written into the texture-stage shader, so change the two together.
// The alpha drawn is 0.2 x 0.6 = 0.12, stored as 31, which passes the test against 10.
void stages_setup(FfFragmentBlock &ff) {
  stage(ff, 0, 4, TEXTURE, DIFFUSE);
  ff.fog_mode[0] = 1, ff.fog_mode[1] = 3;
  ff.alpha_test[0] = 1, ff.alpha_test[1] = 0x204, ff.alpha_test[2] = 10;
}
void stages_other(FfFragmentBlock &ff) {
  stage(ff, 0, 3, DIFFUSE, TFACTOR);
  // The reference is repeated because it is a value the shader still reads from the block; the
  // operation, fog and alpha test differ from stages_setup and must have no effect on the shader's
  // own setup.
  ff.alpha_test[2] = 10;
}
// Has to match the constants in the combiner shader, as stages_setup does for its own: diffuse
// times texel, in colour and alpha.
void combiners_setup(FfFragmentBlock &ff) {
  pixel_shader(ff, 1);
  combiner(ff, 0, input(R_V0), input(R_T0), 0, 0, out_word(0, R_R0, 0), input(R_V0, 0, true), input(R_T0, 0, true), 0,
           0, out_word(0, R_R0, 0));
}
void combiners_other(FfFragmentBlock &ff) {
  pixel_shader(ff, 1);
  combiner(ff, 0, input(R_V1), ONE, 0, 0, out_word(0, R_R0, 0), input(R_V1, 0, true), ONE, 0, 0, out_word(0, R_R0, 0));
}

TEST_F(FragmentShader, AnOwnSetupShaderDrawsAsTheInterpreterWhateverSetupTheBlockHolds) {
  const OwnSetupCase cases[] = {
      {"texture stages", SPV(spv_setup_stages_frag), false, stages_setup, stages_other, 0.25f},
      {"register combiners", SPV(spv_setup_combiners_frag), true, combiners_setup, combiners_other, 0},
  };
  for (const OwnSetupCase &c : cases) {
    SCOPED_TRACE(c.name);
    ShaderInputs in;
    in.fog = c.fog;
    FfFragmentBlock base{};
    if (!c.pixel_shader)
      for (int s = 0; s < 4; s++) base.color_op[s][0] = base.alpha_op[s][0] = 1;
    base.fog_params[1] = 1;  // linear fog from 0 to 1, green
    base.fog_color[1] = 1;
    memcpy(base.tfactor, &in.tfactor, sizeof base.tfactor);
    // Both blocks start from the same base, so fog range, fog colour and factor are equal and just
    // the setup differs.
    FfFragmentBlock setup = base, other = base;
    c.setup(setup);
    c.other(other);
    GpuShader *own = shader(c.code, c.bytes, GPU_STAGE_FRAGMENT, 4, 0, 1);
    ASSERT_NE(own, nullptr);
    Rgba interpreted = draw(setup, in, c.pixel_shader);
    // Guards the checks below: if both setups gave the same colour, the own shader could follow
    // the block's setup and still match.
    ASSERT_NE(draw(other, in, c.pixel_shader), interpreted) << "the two setups draw differently";
    // Compared exactly, without a step of tolerance, because both pixels come from the same GPU
    // and the same arithmetic.
    EXPECT_EQ(draw(setup, in, c.pixel_shader, own), interpreted);
    EXPECT_EQ(draw(other, in, c.pixel_shader, own), interpreted) << "the shader's own setup, not the block's";
    if (!c.pixel_shader) {
      FfFragmentBlock higher = setup;
      higher.alpha_test[2] = 255;  // the reference is the block's: the pixel now fails the test
      EXPECT_EQ(draw(higher, in, false, own), (Rgba{0, 0, 0, 0}));
    }
  }
}

}  // namespace
