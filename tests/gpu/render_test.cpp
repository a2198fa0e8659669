// Pixel tests that pin what shaders and the renderer rely on: clears, coordinates and winding,
// depth, stencil, blending, multisample resolve, uniform blocks, sampling and dynamic state.
#include <cstdint>  // the SPIR-V headers use uint32_t
#include <cstring>

#include "fullscreen_vert.h"
#include "support/gpu_fixture.h"
#include "sample_depth_frag.h"
#include "sample_frag.h"
#include "solid_frag.h"
#include "two_blocks_frag.h"
#include "vertex_colour_frag.h"
#include "vertex_colour_vert.h"

namespace {

struct Vertex { float x, y, z, w, r, g, b, a; };

class RenderTest : public GpuTest {
 protected:
  // A pipeline drawing coloured vertices (position, colour) into an RGBA8 target.
  GpuGraphicsPipelineDesc vertex_colour_desc() {
    static const GpuVertexBufferDesc vb{0, sizeof(Vertex), false};
    static const GpuVertexAttribute attrs[] = {{0, 0, GPU_VERTEX_FLOAT4, 0}, {1, 0, GPU_VERTEX_FLOAT4, 16}};
    GpuGraphicsPipelineDesc d;
    d.vertex = shader(SPV(spv_vertex_colour_vert), GPU_STAGE_VERTEX);
    d.fragment = shader(SPV(spv_vertex_colour_frag), GPU_STAGE_FRAGMENT);
    d.vertex_buffers = &vb;
    d.vertex_buffer_count = 1;
    d.attributes = attrs;
    d.attribute_count = 2;
    return d;
  }
  GpuGraphicsPipeline *pipeline(const GpuGraphicsPipelineDesc &d) {
    GpuGraphicsPipeline *p = gpu_create_graphics_pipeline(dev, d);
    EXPECT_NE(p, nullptr) << gpu_error();
    if (p) pipelines_.push_back(p);
    return p;
  }
  GpuBuffer *vertices(const std::vector<Vertex> &v) {
    return buffer_with(GPU_BUFFER_VERTEX, v.data(), (uint32_t)(v.size() * sizeof(Vertex)));
  }
  // Draws the vertices in one pass on colour (cleared to clear) and depth (kept as it is).
  void draw(GpuGraphicsPipeline *p, GpuTexture *colour, GpuTexture *depth, GpuBuffer *vb, uint32_t n,
            const float clear[4], uint8_t stencil_ref = 0) {
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
    GpuColorTargetInfo c;
    c.texture = colour;
    c.load = clear ? GPU_CLEAR : GPU_LOAD;
    if (clear) std::memcpy(c.clear, clear, sizeof c.clear);
    GpuDepthTargetInfo d;
    d.texture = depth;
    ASSERT_TRUE(gpu_begin_render_pass(cmd, &c, depth ? &d : nullptr)) << gpu_error();
    gpu_bind_graphics_pipeline(cmd, p);
    GpuBufferBinding b{vb, 0};
    gpu_bind_vertex_buffers(cmd, 0, &b, 1);
    if (stencil_ref) gpu_set_stencil_ref(cmd, stencil_ref);
    gpu_draw(cmd, n, 1, 0, 0);
    gpu_end_render_pass(cmd);
    gpu_submit(cmd);
  }
  GpuTexture *depth_target(uint32_t w, uint32_t h, float z, uint8_t s, GpuTextureFormat fmt = GPU_FORMAT_D24S8,
                           uint32_t usage = GPU_TEXTURE_DEPTH_STENCIL_TARGET, uint32_t samples = 1) {
    GpuTexture *t = texture(w, h, fmt, usage, 1, samples);
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
    GpuDepthTargetInfo d;
    d.texture = t;
    d.load = d.stencil_load = GPU_CLEAR;
    d.clear_depth = z;
    d.clear_stencil = s;
    EXPECT_TRUE(gpu_begin_render_pass(cmd, nullptr, &d)) << gpu_error();
    gpu_end_render_pass(cmd);
    gpu_submit(cmd);
    return t;
  }
  // A command buffer with a render pass open on colour, cleared to clear.
  GpuCommandBuffer *begin_cleared(GpuTexture *colour, const float clear[4]) {
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
    GpuColorTargetInfo c;
    c.texture = colour;
    c.load = GPU_CLEAR;
    std::memcpy(c.clear, clear, sizeof c.clear);
    EXPECT_TRUE(gpu_begin_render_pass(cmd, &c, nullptr)) << gpu_error();
    return cmd;
  }
  void TearDown() override {
    for (GpuGraphicsPipeline *p : pipelines_) gpu_release_graphics_pipeline(dev, p);
    GpuTest::TearDown();
  }
  std::vector<GpuGraphicsPipeline *> pipelines_;
};

const float kBlack[4] = {0, 0, 0, 1};

// A triangle over the whole target at depth z.
std::vector<Vertex> cover(float z, float r, float g, float b, float a = 1) {
  return {{-1, -1, z, 1, r, g, b, a}, {3, -1, z, 1, r, g, b, a}, {-1, 3, z, 1, r, g, b, a}};
}

}  // namespace

TEST_F(RenderTest, ClearFillsTheTarget) {
  GpuTexture *t = texture(64, 64);
  const float clear[4] = {0.2f, 0.4f, 0.6f, 1.0f};
  GpuCommandBuffer *cmd = begin_cleared(t, clear);
  gpu_end_render_pass(cmd);
  gpu_submit(cmd);
  for (const Rgba &p : pixels(t)) ASSERT_EQ(p, (Rgba{51, 102, 153, 255}));
}

TEST_F(RenderTest, FullScreenTriangleWithAUniformColour) {
  GpuTexture *t = texture(64, 48);
  GpuGraphicsPipelineDesc d;
  d.vertex = shader(SPV(spv_fullscreen_vert), GPU_STAGE_VERTEX);
  d.fragment = shader(SPV(spv_solid_frag), GPU_STAGE_FRAGMENT, 0, 0, 1);
  GpuGraphicsPipeline *p = pipeline(d);
  GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
  const float colour[4] = {1.0f, 0.2f, 0.0f, 0.6f};
  gpu_push_fragment_uniform(cmd, 0, colour, sizeof colour);  // before the pass: kept for the command buffer
  GpuColorTargetInfo c;
  c.texture = t;
  c.load = GPU_DONT_CARE;
  ASSERT_TRUE(gpu_begin_render_pass(cmd, &c, nullptr));
  gpu_bind_graphics_pipeline(cmd, p);
  gpu_draw(cmd, 3, 1, 0, 0);
  gpu_end_render_pass(cmd);
  gpu_submit(cmd);
  for (const Rgba &px : pixels(t)) ASSERT_EQ(px, (Rgba{255, 51, 0, 153}));
}

TEST_F(RenderTest, ClipSpaceYPointsUpAndCounterClockwiseIsFront) {
  // Counter-clockwise in clip space (y up), in the upper half of the target.
  GpuBuffer *vb = vertices({{-1, 0, 0, 1, 1, 1, 1, 1}, {1, 0, 0, 1, 1, 1, 1, 1}, {0, 1, 0, 1, 1, 1, 1, 1}});
  struct Case { GpuFrontFace front; bool drawn; };
  for (Case c : {Case{GPU_FRONT_CCW, true}, Case{GPU_FRONT_CW, false}}) {
    GpuTexture *t = texture(64, 64);
    GpuGraphicsPipelineDesc d = vertex_colour_desc();
    d.cull = GPU_CULL_BACK;
    d.front_face = c.front;
    draw(pipeline(d), t, nullptr, vb, 3, kBlack);
    std::vector<Rgba> px = pixels(t);
    EXPECT_EQ(px[10 * 64 + 32], c.drawn ? (Rgba{255, 255, 255, 255}) : (Rgba{0, 0, 0, 255})) << "top row";
    EXPECT_EQ(px[50 * 64 + 32], (Rgba{0, 0, 0, 255})) << "the lower half is never drawn";
  }
}

TEST_F(RenderTest, DepthCompareAndClamp) {
  struct Case { GpuCompare op; float clear, z; bool clip; bool drawn; };
  const Case cases[] = {{GPU_COMPARE_LESS, 0.5f, 0.25f, true, true},
                        {GPU_COMPARE_LESS, 0.5f, 0.75f, true, false},
                        {GPU_COMPARE_GREATER, 0.5f, 0.75f, true, true},
                        {GPU_COMPARE_GREATER, 0.5f, 0.25f, true, false},
                        {GPU_COMPARE_LESS, 0.5f, 0.5f, true, false},
                        {GPU_COMPARE_LESS_OR_EQUAL, 1.0f, 1.5f, true, false},    // clipped away
                        {GPU_COMPARE_LESS_OR_EQUAL, 1.0f, 1.5f, false, true}};   // clamped to 1
  for (const Case &c : cases) {
    GpuTexture *t = texture(32, 32);
    GpuTexture *z = depth_target(32, 32, c.clear, 0);
    GpuGraphicsPipelineDesc d = vertex_colour_desc();
    d.has_depth_target = true;
    d.depth_test = d.depth_write = true;
    d.depth_compare = c.op;
    d.depth_clip = c.clip;
    draw(pipeline(d), t, z, vertices(cover(c.z, 0, 1, 0)), 3, kBlack);
    EXPECT_EQ(pixels(t)[16 * 32 + 16].g, c.drawn ? 255 : 0) << "compare " << c.op << " z " << c.z << " clip " << c.clip;
  }
}

TEST_F(RenderTest, StencilTable) {
  struct Case { uint8_t clear; GpuCompare compare; uint8_t ref; GpuStencilOp pass; GpuCompare then; uint8_t then_ref; bool drawn; };
  const Case cases[] = {
      {5, GPU_COMPARE_EQUAL, 5, GPU_STENCIL_KEEP, GPU_COMPARE_EQUAL, 5, true},
      {5, GPU_COMPARE_NOT_EQUAL, 5, GPU_STENCIL_KEEP, GPU_COMPARE_NEVER, 0, false},
      {5, GPU_COMPARE_ALWAYS, 9, GPU_STENCIL_REPLACE, GPU_COMPARE_EQUAL, 9, true},
      {5, GPU_COMPARE_ALWAYS, 1, GPU_STENCIL_INCREMENT_AND_CLAMP, GPU_COMPARE_EQUAL, 6, true},
      {0, GPU_COMPARE_ALWAYS, 1, GPU_STENCIL_DECREMENT_AND_WRAP, GPU_COMPARE_EQUAL, 255, true},
      {0, GPU_COMPARE_ALWAYS, 1, GPU_STENCIL_DECREMENT_AND_CLAMP, GPU_COMPARE_EQUAL, 0, true},
      {0x0F, GPU_COMPARE_ALWAYS, 1, GPU_STENCIL_INVERT, GPU_COMPARE_EQUAL, 0xF0, true},
      {7, GPU_COMPARE_LESS, 3, GPU_STENCIL_KEEP, GPU_COMPARE_NEVER, 0, true},  // ref 3 < stencil 7
  };
  for (const Case &c : cases) {
    GpuTexture *t = texture(16, 16);
    GpuTexture *z = depth_target(16, 16, 1.0f, c.clear);
    GpuGraphicsPipelineDesc d = vertex_colour_desc();
    d.has_depth_target = true;
    d.stencil_test = true;
    d.stencil_front = d.stencil_back = {GPU_STENCIL_KEEP, c.pass, GPU_STENCIL_KEEP, c.compare};
    GpuBuffer *vb = vertices(cover(0, 1, 0, 0));
    draw(pipeline(d), t, z, vb, 3, kBlack, c.ref);
    if (c.then != GPU_COMPARE_NEVER) {  // checks the stencil value the first draw left
      d.stencil_front = d.stencil_back = {GPU_STENCIL_KEEP, GPU_STENCIL_KEEP, GPU_STENCIL_KEEP, c.then};
      draw(pipeline(d), t, z, vertices(cover(0, 0, 0, 1)), 3, kBlack, c.then_ref);
      EXPECT_EQ(pixels(t)[8 * 16 + 8], (Rgba{0, 0, 255, 255})) << "stencil after op " << c.pass;
    } else {
      EXPECT_EQ(pixels(t)[8 * 16 + 8].r, c.drawn ? 255 : 0) << "compare " << c.compare;
    }
  }
}

TEST_F(RenderTest, BlendTableIsExactToTheByte) {
  // Source (200, 100, 50, 51) over destination (125, 50, 250, 255): alpha 51 is 0.2, so every
  // product below is a whole number and no rounding rule can change the result.
  struct Case { GpuBlendFactor sc, dc; GpuBlendOp op; GpuBlendFactor sa, da; GpuBlendOp aop; uint32_t mask; Rgba want; };
  const Case cases[] = {
      {GPU_BLEND_SRC_ALPHA, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_ADD, GPU_BLEND_ONE, GPU_BLEND_ZERO, GPU_BLEND_ADD, 0xF, {140, 60, 210, 51}},
      {GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_ADD, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_ADD, 0xF, {255, 150, 255, 255}},
      {GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_MAX, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_MAX, 0xF, {200, 100, 250, 255}},
      {GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_MIN, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_MIN, 0xF, {125, 50, 50, 51}},
      {GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_SUBTRACT, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_SUBTRACT, 0xF, {75, 50, 0, 0}},
      {GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_REVERSE_SUBTRACT, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_REVERSE_SUBTRACT, 0xF, {0, 0, 200, 204}},
      {GPU_BLEND_CONSTANT_COLOR, GPU_BLEND_ZERO, GPU_BLEND_ADD, GPU_BLEND_ONE, GPU_BLEND_ZERO, GPU_BLEND_ADD, 0xF, {40, 20, 10, 51}},
      {GPU_BLEND_ZERO, GPU_BLEND_ONE_MINUS_CONSTANT_COLOR, GPU_BLEND_ADD, GPU_BLEND_ZERO, GPU_BLEND_ONE, GPU_BLEND_ADD, 0xF, {100, 40, 200, 255}},
      {GPU_BLEND_ONE, GPU_BLEND_ZERO, GPU_BLEND_ADD, GPU_BLEND_ONE, GPU_BLEND_ZERO, GPU_BLEND_ADD, GPU_MASK_R | GPU_MASK_A, {200, 50, 250, 51}},
  };
  const float dst[4] = {125 / 255.f, 50 / 255.f, 250 / 255.f, 1};
  const float constants[4] = {0.2f, 0.2f, 0.2f, 0.2f};
  GpuBuffer *vb = vertices(cover(0, 200 / 255.f, 100 / 255.f, 50 / 255.f, 51 / 255.f));
  int row = 0;
  for (const Case &c : cases) {
    GpuTexture *t = texture(8, 8);
    GpuGraphicsPipelineDesc d = vertex_colour_desc();
    d.color = {GPU_FORMAT_RGBA8, true, c.sc, c.dc, c.op, c.sa, c.da, c.aop, c.mask != 0xF, c.mask};
    GpuGraphicsPipeline *p = pipeline(d);
    GpuCommandBuffer *cmd = begin_cleared(t, dst);
    gpu_bind_graphics_pipeline(cmd, p);
    gpu_set_blend_constants(cmd, constants);
    GpuBufferBinding b{vb, 0};
    gpu_bind_vertex_buffers(cmd, 0, &b, 1);
    gpu_draw(cmd, 3, 1, 0, 0);
    gpu_end_render_pass(cmd);
    gpu_submit(cmd);
    EXPECT_EQ(pixels(t)[4 * 8 + 4], c.want) << "row " << row;
    row++;
  }
}

TEST_F(RenderTest, MultisampleEdgeIsResolvedToItsCoverage) {
  // A vertical edge through the middle of pixel column 32: two of the four standard sample
  // positions of each pixel in that column are covered.
  GpuTexture *ms = texture(64, 16, GPU_FORMAT_RGBA8, GPU_TEXTURE_COLOR_TARGET, 1, 4);
  GpuTexture *resolved = texture(64, 16);
  float x = 32.5f / 64 * 2 - 1;
  GpuBuffer *vb = vertices({{-1, -1, 0, 1, 1, 1, 1, 1}, {x, -1, 0, 1, 1, 1, 1, 1}, {-1, 1, 0, 1, 1, 1, 1, 1},
                            {x, -1, 0, 1, 1, 1, 1, 1}, {x, 1, 0, 1, 1, 1, 1, 1}, {-1, 1, 0, 1, 1, 1, 1, 1}});
  GpuGraphicsPipelineDesc d = vertex_colour_desc();
  d.samples = 4;
  GpuGraphicsPipeline *p = pipeline(d);
  for (GpuStoreOp store : {GPU_RESOLVE, GPU_RESOLVE_AND_STORE}) {
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
    GpuColorTargetInfo c;
    c.texture = ms;
    c.load = GPU_CLEAR;
    c.clear[3] = 1;
    c.store = store;
    c.resolve = resolved;
    ASSERT_TRUE(gpu_begin_render_pass(cmd, &c, nullptr)) << gpu_error();
    gpu_bind_graphics_pipeline(cmd, p);
    GpuBufferBinding b{vb, 0};
    gpu_bind_vertex_buffers(cmd, 0, &b, 1);
    gpu_draw(cmd, 6, 1, 0, 0);
    gpu_end_render_pass(cmd);
    gpu_submit(cmd);
    std::vector<Rgba> px = pixels(resolved);
    for (uint32_t y = 0; y < 16; y++) {
      EXPECT_EQ(px[y * 64 + 31], (Rgba{255, 255, 255, 255}));
      EXPECT_EQ(px[y * 64 + 33], (Rgba{0, 0, 0, 255}));
      EXPECT_NEAR(px[y * 64 + 32].r, 127.5, 0.6) << "half the samples covered, row " << y;
    }
  }
}

TEST_F(RenderTest, TwoUniformBlocksOf3KiBAreRead) {
  GpuTexture *t = texture(16, 16);
  GpuGraphicsPipelineDesc d;
  d.vertex = shader(SPV(spv_fullscreen_vert), GPU_STAGE_VERTEX);
  d.fragment = shader(SPV(spv_two_blocks_frag), GPU_STAGE_FRAGMENT, 0, 0, 2);
  GpuGraphicsPipeline *p = pipeline(d);
  std::vector<float> a(768, 0.0f), b(768, 0.0f);
  a[191 * 4 + 0] = 0.2f;
  a[7 * 4 + 3] = 0.6f;
  b[0 * 4 + 1] = 0.4f;
  b[100 * 4 + 2] = 0.8f;
  GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
  std::vector<float> junk(768, 1.0f);
  gpu_push_fragment_uniform(cmd, 0, junk.data(), 3072);  // replaced below: the last push counts
  GpuColorTargetInfo c;
  c.texture = t;
  ASSERT_TRUE(gpu_begin_render_pass(cmd, &c, nullptr));
  gpu_bind_graphics_pipeline(cmd, p);
  gpu_push_fragment_uniform(cmd, 0, a.data(), 3072);
  gpu_push_fragment_uniform(cmd, 1, b.data(), 3072);
  gpu_draw(cmd, 3, 1, 0, 0);
  gpu_end_render_pass(cmd);
  gpu_submit(cmd);
  EXPECT_EQ(pixels(t)[5 * 16 + 5], (Rgba{51, 102, 204, 153}));
}

TEST_F(RenderTest, SamplersSurvivePipelineBindsAndDepthTexturesSampleDepth) {
  GpuTexture *src = texture(8, 8, GPU_FORMAT_RGBA8, GPU_TEXTURE_SAMPLER);
  std::vector<uint8_t> texels(8 * 8 * 4);
  for (size_t i = 0; i < texels.size(); i += 4) std::memcpy(&texels[i], "\x10\x20\x30\x40", 4);
  upload(src, {0, 0, 0, 8, 8}, texels.data(), (uint32_t)texels.size());
  GpuTexture *depth = depth_target(8, 8, 0.2f, 0, GPU_FORMAT_D32S8,
                                   GPU_TEXTURE_DEPTH_STENCIL_TARGET | GPU_TEXTURE_SAMPLER);
  GpuSamplerDesc sd;
  GpuSampler *nearest = gpu_create_sampler(dev, sd);
  ASSERT_NE(nearest, nullptr);
  GpuShader *vs = shader(SPV(spv_fullscreen_vert), GPU_STAGE_VERTEX);
  GpuGraphicsPipelineDesc d;
  d.vertex = vs;
  d.fragment = shader(SPV(spv_sample_frag), GPU_STAGE_FRAGMENT, 1);
  GpuGraphicsPipeline *colour = pipeline(d);
  d.color.blend = true;  // a second pipeline of the same layout
  d.color.src_color = d.color.src_alpha = GPU_BLEND_ONE;
  GpuGraphicsPipeline *colour2 = pipeline(d);
  d.color.blend = false;
  d.fragment = shader(SPV(spv_sample_depth_frag), GPU_STAGE_FRAGMENT, 1);
  GpuGraphicsPipeline *depth_p = pipeline(d);

  GpuTexture *a = texture(8, 8), *b = texture(8, 8);
  GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
  GpuColorTargetInfo c;
  c.texture = a;
  c.load = GPU_CLEAR;
  ASSERT_TRUE(gpu_begin_render_pass(cmd, &c, nullptr));
  GpuSamplerBinding s{src, nearest};
  gpu_bind_fragment_samplers(cmd, 0, &s, 1);
  gpu_bind_graphics_pipeline(cmd, colour);
  gpu_draw(cmd, 3, 1, 0, 0);
  gpu_bind_graphics_pipeline(cmd, colour2);  // sampler binding still in force
  gpu_draw(cmd, 3, 1, 0, 0);
  gpu_end_render_pass(cmd);
  c.texture = b;
  ASSERT_TRUE(gpu_begin_render_pass(cmd, &c, nullptr));
  gpu_bind_graphics_pipeline(cmd, depth_p);
  GpuSamplerBinding sdepth{depth, nearest};
  gpu_bind_fragment_samplers(cmd, 0, &sdepth, 1);
  gpu_draw(cmd, 3, 1, 0, 0);
  gpu_end_render_pass(cmd);
  gpu_submit(cmd);
  EXPECT_EQ(pixels(a)[3 * 8 + 3], (Rgba{0x10, 0x20, 0x30, 0x40}));
  EXPECT_EQ(pixels(b)[3 * 8 + 3], (Rgba{51, 0, 0, 255}));
  gpu_release_sampler(dev, nearest);
}

TEST_F(RenderTest, ViewportScissorAndIndexedDrawWithNegativeVertexOffset) {
  GpuTexture *t = texture(64, 64);
  std::vector<Vertex> v = {{9, 9, 0, 1, 0, 0, 0, 1}, {9, 9, 0, 1, 0, 0, 0, 1}, {9, 9, 0, 1, 0, 0, 0, 1}};
  for (const Vertex &c : cover(0, 1, 1, 0)) v.push_back(c);
  GpuBuffer *vb = vertices(v);
  const uint32_t indices[] = {0, 0, 5, 6, 7};
  GpuBuffer *ib = buffer_with(GPU_BUFFER_INDEX, indices, sizeof indices);
  GpuGraphicsPipeline *p = pipeline(vertex_colour_desc());
  GpuCommandBuffer *cmd = begin_cleared(t, kBlack);
  gpu_bind_graphics_pipeline(cmd, p);
  GpuBufferBinding b{vb, 0};
  gpu_bind_vertex_buffers(cmd, 0, &b, 1);
  gpu_bind_index_buffer(cmd, {ib, 0}, true);
  gpu_set_viewport(cmd, {0, 0, 32, 64, 0, 1});  // the left half
  gpu_set_scissor(cmd, {0, 16, 64, 48});        // without the top 16 rows
  gpu_draw_indexed(cmd, 3, 1, 2, -2, 0);        // vertices 3, 4, 5
  gpu_end_render_pass(cmd);
  gpu_submit(cmd);
  std::vector<Rgba> px = pixels(t);
  EXPECT_EQ(px[32 * 64 + 10], (Rgba{255, 255, 0, 255}));
  EXPECT_EQ(px[32 * 64 + 40], (Rgba{0, 0, 0, 255})) << "outside the viewport";
  EXPECT_EQ(px[8 * 64 + 10], (Rgba{0, 0, 0, 255})) << "outside the scissor";

  // The next pass starts again with viewport and scissor on the whole target.
  cmd = begin_cleared(t, kBlack);
  gpu_bind_graphics_pipeline(cmd, p);
  gpu_bind_vertex_buffers(cmd, 0, &b, 1);
  gpu_draw(cmd, 3, 1, 3, 0);
  gpu_end_render_pass(cmd);
  gpu_submit(cmd);
  for (const Rgba &c : pixels(t)) ASSERT_EQ(c, (Rgba{255, 255, 0, 255}));
}

TEST_F(RenderTest, CancelDropsARecordingWithAPassOpen) {
  GpuTexture *t = texture(16, 16);
  GpuCommandBuffer *cmd = begin_cleared(t, kBlack);
  EXPECT_TRUE(gpu_cancel(cmd));
  const float red[4] = {1, 0, 0, 1};
  cmd = begin_cleared(t, red);
  gpu_end_render_pass(cmd);
  gpu_submit(cmd);
  EXPECT_EQ(pixels(t)[0], (Rgba{255, 0, 0, 255}));
}
