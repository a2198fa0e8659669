// DrawState: its layout, and each part built from a synthetic guest library state in both programs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>

#include "d3d_fixture.h"
#include "support/hook_call.h"
#include "support/log_capture.h"

namespace {

// The tests below address DrawState by byte number, such as cull at 10 and depth_bias at 20. A
// moved member must stop the build here, or those checks would compare the wrong bytes.
static_assert(sizeof(DrawState) == 1104);
static_assert(offsetof(DrawState, blend_enable) == 1 && offsetof(DrawState, src_blend) == 2 &&
              offsetof(DrawState, dst_blend) == 4 && offsetof(DrawState, blend_op) == 6 &&
              offsetof(DrawState, cull) == 10 && offsetof(DrawState, depth_bias) == 20 &&
              offsetof(DrawState, slope_depth_bias) == 24 && offsetof(DrawState, stencil_read_mask) == 29 &&
              offsetof(DrawState, stencil_fail) == 34 && offsetof(DrawState, stencil_depth_fail) == 36 &&
              offsetof(DrawState, key_reserved) == 40 && offsetof(DrawState, viewport_min_z) == 1048 &&
              offsetof(DrawState, viewport_max_z) == 1052 && offsetof(DrawState, lighting) == 1064 &&
              offsetof(DrawState, colour_vertex_lights) == 1068 && offsetof(DrawState, material_sources) == 1072 &&
              offsetof(DrawState, ambient) == 1076 && offsetof(DrawState, material_emissive) == 1088);
// The zero checks on this block take their ranges from these offsets: ps_fc1 at 640 plus four
// floats ends the pixel shader members at 656, and fog_params at 752 plus four floats ends at 768,
// which is 720 + 48.
static_assert(offsetof(FfFragmentBlock, alpha_op) == 64 && offsetof(FfFragmentBlock, stage_misc) == 128 &&
              offsetof(FfFragmentBlock, alpha_test) == 208 && offsetof(FfFragmentBlock, ps_rgb_out) == 256 &&
              offsetof(FfFragmentBlock, ps_a_in) == 288 && offsetof(FfFragmentBlock, ps_a_out) == 320 &&
              offsetof(FfFragmentBlock, ps_c1) == 480 && offsetof(FfFragmentBlock, ps_fc0) == 624 &&
              offsetof(FfFragmentBlock, ps_fc1) == 640 && offsetof(FfFragmentBlock, fog_color) == 736 &&
              offsetof(FfFragmentBlock, fog_params) == 752);

template <typename P>
struct D3dDrawState : D3dTest<P> {
  // full is handed to the builder unchanged; true stands for a draw with pre-transformed vertices,
  // which ignores a kept viewport.
  DrawState build(bool full = false) {
    DrawState d;
    // The fill is nonzero so that a member the builder leaves alone shows as 0xCC. In a zeroed
    // struct the many checks for 0 would pass by accident.
    memset(&d, 0xCC, sizeof d);  // every byte is written
    d3d_build_draw_state<P::value>(&d, full);
    return d;
  }
};
// Runs each typed test of this suite once per type in Programs; P::value then selects the matching
// instantiation of the builder.
TYPED_TEST_SUITE(D3dDrawState, Programs);

// Looks at bytes, not values: padding inside the range counts, and a float of -0.0 would fail. An
// n of 0 gives true.
bool all_zero(const void *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (((const uint8_t *)p)[i]) return false;
  return true;
}

// Table-driven: each row sets a few render states, builds, and compares raw bytes at an offset,
// low byte first. Source blend 0x302 is therefore expected as 2, 3, and an enable of 7 as 1. A
// disabled feature must give zeros even when its other states are set, as the "bias off" and
// "stencil off" rows show.
TYPED_TEST(D3dDrawState, ARenderStatePartFollowsTheRenderStates) {
  auto &lib = this->lib;
  const struct {
    const char *name;
    std::vector<std::pair<uint32_t, uint32_t>> rs;
    // Affects the depth bias scale: with 44 a bias of 2.0 becomes 0x44000000, which is 512.0 or
    // 256 times as much, while with 42 it stays 0x40000000, which is 2.0. The slope bias of 1.5 is
    // not scaled.
    uint8_t depth_format;
    size_t offset;
    std::vector<uint8_t> want;  // bytes at offset
  } cases[] = {
      {"cull clockwise", {{RS_CULLMODE, 0x900}}, 0, 10, {1}},
      {"cull counter-clockwise", {{RS_CULLMODE, 0x901}}, 0, 10, {2}},
      {"cull other", {{RS_CULLMODE, 0x902}}, 0, 10, {0}},
      {"blend", {{RS_ALPHABLENDENABLE, 7}, {RS_SRCBLEND, 0x302}, {RS_DESTBLEND, 0x303}, {RS_BLENDOP, 0x8006}},
       0, 1, {1, 2, 3, 3, 3, 6, 0x80}},
      {"depth", {{RS_ZENABLE, 1}, {RS_ZWRITEENABLE, 1}, {RS_ZFUNC, 0x203}}, 0, 8, {1, 1, 0, 0, 3, 2}},
      {"colour mask", {{RS_COLORWRITEENABLE, 0x01010101}}, 0, 16, {1, 1, 1, 1}},
      {"bias off", {{RS_DEPTHBIAS, float_bits(2.0f)}, {RS_SLOPESCALEDEPTHBIAS, float_bits(1.5f)}}, 44, 20,
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"bias, 16-bit depth", {{RS_SOLIDOFFSETENABLE, 1}, {RS_DEPTHBIAS, float_bits(2.0f)},
        {RS_SLOPESCALEDEPTHBIAS, float_bits(1.5f)}}, 44, 20, {0, 0, 0, 0x44, 0, 0, 0xC0, 0x3F}},
      {"bias, 24-bit depth", {{RS_SOLIDOFFSETENABLE, 1}, {RS_DEPTHBIAS, float_bits(2.0f)}}, 42, 20,
       {0, 0, 0, 0x40}},
      {"stencil off", {{RS_STENCILMASK, 0xFF}, {RS_STENCILWRITEMASK, 0xFF}, {RS_STENCILFUNC, 8}, {RS_STENCILFAIL, 2},
        {RS_STENCILZFAIL, 3}, {RS_STENCILPASS, 4}, {RS_STENCILREF, 9}}, 0, 28,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"stencil on", {{RS_STENCILENABLE, 1}, {RS_STENCILMASK, 0x1F}, {RS_STENCILWRITEMASK, 0x2F}, {RS_STENCILFUNC, 8},
        {RS_STENCILFAIL, 2}, {RS_STENCILZFAIL, 3}, {RS_STENCILPASS, 4}}, 0, 28,
       {1, 0x1F, 0x2F, 0, 8, 0, 2, 0, 3, 0, 4, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one fixture, so states set by an earlier row, such as an enable, would leak
    // into the next without this reset.
    for (uint32_t slot = 0; slot < 160; slot++) lib.rs(slot, 0);
    for (auto [slot, v] : c.rs) lib.rs(slot, v);
    // Set for each row, also when 0, because the shadow keeps the value of the row before.
    this->shadow().depth_format = c.depth_format;
    DrawState d = this->build();
    // The length of want decides how many bytes are compared, so a row can cover several
    // neighbouring members at once.
    EXPECT_EQ(std::vector<uint8_t>((uint8_t *)&d + c.offset, (uint8_t *)&d + c.offset + c.want.size()), c.want);
    EXPECT_TRUE(all_zero(d.key_reserved, 16));
    EXPECT_EQ(d.single_sampled | d.vertex_path | d.ps_fragment, 0);
    // Holds for the "stencil off" row too, where RS_STENCILREF is 9: the reference is dropped
    // while the stencil test is disabled.
    EXPECT_EQ(d.stencil_ref, 0);
  }
  lib.rs(RS_STENCILENABLE, 1);
  // The reference is kept in eight bits, so 0x1A5 arrives as 0xA5.
  lib.rs(RS_STENCILREF, 0x1A5);
  EXPECT_EQ(this->build().stencil_ref, 0xA5);
}

// A textured, lit, pixel-shaded state with fog: the stages, the lights and material, the pixel
// shader's words with host constants applied, fog and the alpha test.
TYPED_TEST(D3dDrawState, AFullStateCarriesStagesLightsMaterialPixelShaderAndFog) {
  constexpr int P = TestFixture::kProgram;
  auto &lib = this->lib;
  D3dDeviceShadow &s = this->shadow();
  lib.rs(RS_LIGHTING, 1);
  lib.rs(RS_COLORVERTEX, 1);
  lib.rs(RS_EMISSIVEMATERIALSOURCE, 1);
  lib.rs(RS_SPECULARMATERIALSOURCE, 2);
  lib.rs(RS_AMBIENTMATERIALSOURCE, 0);
  lib.rs(RS_DIFFUSEMATERIALSOURCE, 1);
  lib.rs(RS_AMBIENT, 0xFF102030);
  lib.rs(RS_TEXTUREFACTOR, 0x80FF0000);
  lib.rs(RS_ALPHATESTENABLE, 1);
  lib.rs(RS_ALPHAFUNC, 5);
  lib.rs(RS_ALPHAREF, 0x180);
  lib.rs(RS_SPECULARENABLE, 1);
  lib.rs(RS_FOGENABLE, 1);
  lib.rs(RS_FOGTABLEMODE, 3);
  lib.rs(RS_FOGCOLOR, 0x00FF8000);
  lib.rsf(RS_FOGSTART, 10.0f);
  lib.rsf(RS_FOGEND, 100.0f);
  lib.rsf(RS_FOGDENSITY, 0.5f);
  lib.rs(RS_SHADOWFUNC, 0x207);
  // three lights in the device's list
  uint32_t device = lib.device(), prev = 0;
  // Builds a linked list in guest memory: the device points at the first light and each light at
  // the next. The builder has to follow these links to arrive at the count of 3 checked below.
  for (int i = 0; i < 3; i++) {
    uint32_t light = lib.alloc(144);
    if (prev) guest_write32(prev + D3D_LIGHT_NEXT, light);
    else guest_write32(device + D3D_DEVICE_FIRST_LIGHT, light);
    prev = light;
  }
  // The fourth colour is the emissive one, with components above 1, below 0 and NaN to exercise
  // the clamping on conversion.
  s.material = {{1, 0.5f, 0, 1}, {0.25f, 0.25f, 0.25f, 0}, {}, {2.0f, -1.0f, NAN, 0.5f}, 8};
  s.vertex_shader = 0x152;
  // stage 0: a linear 256 x 128 texture; stage 1: a 24-bit depth texture; stage 2: V8U8-like signed
  // format 40 swizzled; stage 3: none
  const uint32_t linear_size = 255 | 127 << 12 | 15 << 24;
  // Bits 8 to 15 of the second word are the format code: 0x12 here, then 0x2A, then 0x28, which is
  // 40. The size word holds width - 1 in its low bits and height - 1 from bit 12.
  s.stage_texture[0] = lib.surface(0x01000000, 0x00001200, linear_size);
  s.stage_texture[1] = lib.surface(0x01100000, 0x00772A00, 0);
  s.stage_texture[2] = lib.surface(0x01200000, 0x00662800, 0);
  // Operation and arguments get different numbers, so a swapped or misplaced member shows up in
  // the checks.
  lib.tss(0, D3D_TSS_COLOR_OP, 4);
  lib.tss(0, D3D_TSS_COLOR_ARG0, 1);
  lib.tss(0, D3D_TSS_COLOR_ARG1, 2);
  lib.tss(0, D3D_TSS_COLOR_ARG2, 3);
  lib.tss(0, D3D_TSS_ALPHA_OP, 5);
  lib.tss(0, D3D_TSS_ALPHA_ARG0, 6);
  lib.tss(0, D3D_TSS_ALPHA_ARG1, 7);
  lib.tss(0, D3D_TSS_ALPHA_ARG2, 8);
  lib.tss(0, D3D_TSS_RESULT_ARG, 9);
  lib.tss(0, D3D_TSS_MIN_FILTER, 2);
  lib.tss(0, D3D_TSS_MAG_FILTER, 3);
  lib.tss(0, D3D_TSS_MIP_FILTER, 1);
  lib.tss(0, D3D_TSS_ADDRESS_U, 4);
  lib.tss(0, D3D_TSS_ADDRESS_V, 5);
  // Four bytes past the start of the matrix is its second float, expected later in bump_mat[3][1].
  lib.tss(3, D3D_TSS_BUMP_MAT + 4, float_bits(0.5f));
  lib.tss(3, D3D_TSS_BUMP_LUM_OFFSET, float_bits(-2.0f));
  // the pixel shader: words numbered, constants as ARGB, mapping nibbles
  uint32_t w[D3D_PS_DEFINITION_WORDS];
  // Each word carries its own index, so an expected value such as 0x1000 + 33 names the definition
  // word it was copied from.
  for (uint32_t i = 0; i < D3D_PS_DEFINITION_WORDS; i++) w[i] = 0x1000 + i;
  // Words 10 to 17 are the first constant of the eight stages, with the stage number in blue and
  // alpha 1; words 18 to 25 are the second constant, red with alpha 0.
  for (uint32_t i = 0; i < 8; i++) w[10 + i] = 0xFF000000 | i, w[18 + i] = 0x00FF0000;
  w[43] = 0x40000000, w[44] = 0x000000FF;
  w[57] = 0xFFFFFF3F;  // stage 0 takes no register (15), stage 1 register 3
  w[58] = 0xFFFFFFF5;  // stage 0 register 5 (never written)
  w[59] = 0x000000F3;  // final constant 0 register 3, constant 1 none
  s.pixel_shader = lib.pixel_shader(w);
  // A host constant replaces the definition's colour when the stage's nibble names a register and
  // that register is marked written. Register 3 meets both conditions.
  s.ps_constant[3][0] = 0.125f, s.ps_constant[3][3] = 0.75f;
  s.ps_written[3] = 1;
  // Register 15 is filled and marked written to prove that nibble 15 means no register: 9.0 must
  // not appear in any constant checked below.
  s.ps_constant[15][0] = 9.0f;
  s.ps_written[15] = 1;

  LogCapture log;
  DrawState d = this->build();
  // Refers to the first build. Later builds go into other objects, so checks through ff still see
  // the state from before SHADOWFUNC and the depth direction change.
  const FfFragmentBlock &ff = d.ff;
  EXPECT_EQ(d.vertex_shader, 0x152u);
  EXPECT_EQ(d.lighting, 1u);
  // The low byte is the colour vertex flag and the light count starts at bit 8.
  EXPECT_EQ(d.colour_vertex_lights, 1u | 3u << 8);
  // One nibble per source: specular 2 sits in bits 4 to 7 and ambient 0 in bits 8 to 11. Diffuse
  // and emissive are both 1 and fill the two outer nibbles.
  EXPECT_EQ(d.material_sources, 0x1021u);
  EXPECT_EQ(d.ambient, 0xFF102030u);
  EXPECT_EQ(d.material_diffuse, 0xFFFF8000u);
  EXPECT_EQ(d.material_ambient, 0x00404040u);
  EXPECT_EQ(d.material_emissive, 0x80FF0000u);  // clamped, NaN as 0

  // The order is operation, argument 1, argument 2, argument 0, so argument 0 moves to the end.
  EXPECT_EQ(std::vector<int32_t>(ff.color_op[0], ff.color_op[0] + 4), (std::vector<int32_t>{4, 2, 3, 1}));
  EXPECT_EQ(std::vector<int32_t>(ff.alpha_op[0], ff.alpha_op[0] + 4), (std::vector<int32_t>{5, 7, 8, 6}));
  EXPECT_EQ(std::vector<int32_t>(ff.stage_misc[0], ff.stage_misc[0] + 4), (std::vector<int32_t>{9, 1, 0, 0}));
  // The last element describes the shadow compare: 7 is the low part of SHADOWFUNC 0x207, and 8
  // and 16 are flags set for this depth texture. Stage 0, with a colour texture, has 0 there.
  EXPECT_EQ(std::vector<int32_t>(ff.stage_misc[1], ff.stage_misc[1] + 4),
            (std::vector<int32_t>{0, 1, 1, 7 | 8 | 16}));
  EXPECT_EQ(std::vector<int32_t>(ff.stage_misc[3], ff.stage_misc[3] + 4), (std::vector<int32_t>{0, 0, 3, 0}));
  // Coordinates of a linear texture are in texels, so they are scaled by 1 / width and 1 / height;
  // the swizzled stages keep a scale of 1.
  EXPECT_FLOAT_EQ(ff.tc_scale[0][0], 1.0f / 256);
  EXPECT_FLOAT_EQ(ff.tc_scale[0][1], 1.0f / 128);
  EXPECT_EQ(ff.tc_scale[0][2], 0.0f);
  EXPECT_EQ(std::vector<float>(ff.tc_scale[1], ff.tc_scale[1] + 4), (std::vector<float>{1, 1, 0, 0}));
  EXPECT_EQ(std::vector<float>(ff.tc_scale[2], ff.tc_scale[2] + 4), (std::vector<float>{1, 1, 0, 1}));
  EXPECT_EQ(ff.bump_mat[3][1], 0.5f);
  EXPECT_EQ(ff.bump_lum[3][1], -2.0f);
  const DrawStageBinding &b = d.stages[0];
  EXPECT_EQ(b.address, 0x01000000u);
  EXPECT_EQ(b.format, 0x1200u);
  EXPECT_EQ(b.size, linear_size);
  // Reads eight consecutive elements from min_filter on, so this also fixes the order of the
  // filter and address members.
  EXPECT_EQ(std::vector<uint8_t>(&b.min_filter, &b.min_filter + 8), (std::vector<uint8_t>{2, 3, 1, 4, 5, 0, 0, 0}));
  // Stage 3 has bump states but no texture: its binding stays zero while its bump values still
  // reach the fragment block.
  EXPECT_TRUE(all_zero(&d.stages[3], sizeof d.stages[3]));
  EXPECT_EQ(log.count("d3d: shadow map at 0x01100000 (format 0x2a) compared with SHADOWFUNC 0x207"), 1)
      << log.joined();
  this->build();
  EXPECT_EQ(log.count("d3d: shadow map at "), 1);  // the same compare function is not logged again
  lib.rs(RS_SHADOWFUNC, 0x203);
  gfx_set_depth_reversed(true);
  DrawState reversed = this->build();
  EXPECT_EQ(log.count("d3d: shadow map at "), 2);
  // The compare function is now 3, from 0x203, and reversed depth adds the flag 32.
  EXPECT_EQ(reversed.ff.stage_misc[1][3], 3 | 8 | 16 | 32);

  EXPECT_EQ(std::vector<float>(ff.tfactor, ff.tfactor + 4), (std::vector<float>{1, 0, 0, 128 / 255.0f}));
  EXPECT_EQ(std::vector<int32_t>(ff.alpha_test, ff.alpha_test + 4), (std::vector<int32_t>{1, 5, 0x80, 1}));
  EXPECT_EQ(ff.ps_a_in[0][0], 0x1000u);
  // Eight stage words are stored as two rows of four, so [1][3] is stage 7. The alpha outputs
  // start at word 26, and 26 + 7 = 33.
  EXPECT_EQ(ff.ps_a_out[1][3], 0x1000u + 33);
  EXPECT_EQ(ff.ps_rgb_in[0][0], 0x1000u + 34);
  EXPECT_EQ(ff.ps_rgb_out[1][3], 0x1000u + 52);
  EXPECT_EQ(std::vector<int32_t>(ff.ps_final, ff.ps_final + 4),
            (std::vector<int32_t>{0x1008, 0x1009, 0x1000 + 53, 0x1000 + 54}));
  EXPECT_EQ(std::vector<float>(ff.ps_c0[0], ff.ps_c0[0] + 4), (std::vector<float>{0, 0, 0, 1}));  // nibble 15
  EXPECT_EQ(std::vector<float>(ff.ps_c0[1], ff.ps_c0[1] + 4), (std::vector<float>{0.125f, 0, 0, 0.75f}));
  EXPECT_EQ(std::vector<float>(ff.ps_c0[2], ff.ps_c0[2] + 4), (std::vector<float>{0, 0, 2 / 255.0f, 1}));
  EXPECT_EQ(std::vector<float>(ff.ps_c1[0], ff.ps_c1[0] + 4), (std::vector<float>{1, 0, 0, 0}));  // 5 not written
  EXPECT_EQ(std::vector<float>(ff.ps_fc0, ff.ps_fc0 + 4), (std::vector<float>{0.125f, 0, 0, 0.75f}));
  EXPECT_EQ(std::vector<float>(ff.ps_fc1, ff.ps_fc1 + 4), (std::vector<float>{0, 0, 1, 0}));
  EXPECT_EQ(std::vector<int32_t>(ff.fog_mode, ff.fog_mode + 4), (std::vector<int32_t>{1, 3, 0, 0}));
  EXPECT_EQ(std::vector<float>(ff.fog_color, ff.fog_color + 4), (std::vector<float>{1, 128 / 255.0f, 0, 0}));
  EXPECT_EQ(std::vector<float>(ff.fog_params, ff.fog_params + 4), (std::vector<float>{10, 100, 0.5f, 0}));

  // A constant set before the pixel shader changes is not applied after the change.
  this->bind_spy(D3D_HOOK_set_pixel_shader);
  // Passes the handle that is already bound, so the written marks must be dropped by the call
  // itself and not by a difference between handles.
  EXPECT_TRUE(call_hook(d3d_hook_set_pixel_shader<P>, kStackTop, kReturn, {s.pixel_shader}, 8));
  DrawState after = this->build();
  // Nibble 3 still names register 3, but its mark is gone, so the definition's word 11,
  // 0xFF000001, is used again.
  EXPECT_EQ(std::vector<float>(after.ff.ps_c0[1], after.ff.ps_c0[1] + 4), (std::vector<float>{0, 0, 1 / 255.0f, 1}));
  EXPECT_EQ(std::vector<float>(after.ff.ps_fc0, after.ff.ps_fc0 + 4), (std::vector<float>{0, 0, 0, 64 / 255.0f}));
}

// Fog colour and start are set without enabling fog, and the shader handle has no definition;
// neither may leave traces in the block.
TYPED_TEST(D3dDrawState, WithoutPixelShaderOrFogTheirMembersStayZero) {
  auto &lib = this->lib;
  lib.rs(RS_FOGCOLOR, 0xFFFFFFFF);
  lib.rsf(RS_FOGSTART, 1.0f);
  uint32_t w[D3D_PS_DEFINITION_WORDS] = {1, 2, 3};
  this->shadow().pixel_shader = lib.alloc(16);  // a handle without definition
  DrawState d = this->build();
  EXPECT_TRUE(all_zero((const uint8_t *)&d.ff + 224, 656 - 224));
  EXPECT_TRUE(all_zero((const uint8_t *)&d.ff + 720, 48));
  // The counter-check: with a real definition the same members are filled, word 1 landing in
  // ps_a_in[0][1].
  this->shadow().pixel_shader = lib.pixel_shader(w);
  EXPECT_EQ(this->build().ff.ps_a_in[0][1], 2u);
}

TYPED_TEST(D3dDrawState, TheViewportIsTheKeptOneOrTheWholeTarget) {
  D3dDeviceShadow &s = this->shadow();
  DrawState d = this->build();
  EXPECT_EQ(std::vector<float>(d.viewport, d.viewport + 4), (std::vector<float>{0, 0, 640, 480}));
  EXPECT_EQ(d.viewport_min_z, 0.0f);
  EXPECT_EQ(d.viewport_max_z, 1.0f);
  s.viewport = {10, 20, 300, 200, 0.25f, 0.5f};
  // Without this flag the kept viewport is ignored and the target's 640 x 480 is used, as in the
  // first build.
  s.viewport_set = 1;
  d = this->build();
  EXPECT_EQ(std::vector<float>(d.viewport, d.viewport + 4), (std::vector<float>{10, 20, 300, 200}));
  EXPECT_EQ(d.viewport_min_z, 0.25f);
  EXPECT_EQ(d.viewport_max_z, 0.5f);
  // pre-transformed vertices: the whole current target, here a 256 x 128 linear surface
  s.colour_target = {0x01000000, 0x00001200, 255 | 127 << 12 | 15 << 24};
  d = this->build(true);
  // Six floats from viewport run on into viewport_min_z and viewport_max_z, which must directly
  // follow it. The kept viewport is still set here and must not be used.
  EXPECT_EQ(std::vector<float>(d.viewport, d.viewport + 6), (std::vector<float>{0, 0, 256, 128, 0, 1}));
}

// Each frame holds the caller's saved EBP at +0 and the return address at +4. call_site is the
// return address on the stack, and call_parents come from walking at most two frames from EBP. An
// EBP that is 0, out of range or unaligned gives two zeros but leaves call_site intact.
TYPED_TEST(D3dDrawState, TheCallSiteWordsFollowTheGuestFrameChain) {
  uint32_t f1 = 0x00E00000, f2 = 0x00E00100, f3 = 0x00E00200;
  guest_write32(f1, f2), guest_write32(f1 + 4, 0x11111);
  guest_write32(f2, f3), guest_write32(f2 + 4, 0x22222);
  guest_write32(f3, 0), guest_write32(f3 + 4, 0x33333);
  const struct {
    const char *name;
    uint32_t ebp;
    uint32_t want[2];
  } cases[] = {
      {"a chain of three", f1, {0x11111, 0x22222}},
      {"a chain ending", f3, {0x33333, 0}},
      {"EBP 0", 0, {0, 0}},
      {"EBP below the range", 0xFFF0, {0, 0}},
      {"EBP above the range", 0x04000000, {0, 0}},
      {"EBP not a multiple of 4", f1 + 2, {0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    hook_stack(kStackTop, 0x000456AB, {});
    guest_state().ebp = c.ebp;
    DrawState d = this->build();
    EXPECT_EQ(d.call_site, 0x000456ABu);
    EXPECT_EQ(d.call_parents[0], c.want[0]);
    EXPECT_EQ(d.call_parents[1], c.want[1]);
  }
}

TEST(D3dColours, ArgbAndRgbaConvertAsTheFragmentShaderReadsThem) {
  float c[4];
  d3d_argb_to_rgba(0x80FF4000, c);
  EXPECT_EQ(c[0], 1.0f);
  EXPECT_EQ(c[1], 64 / 255.0f);
  EXPECT_EQ(c[2], 0.0f);
  EXPECT_EQ(c[3], 128 / 255.0f);
  // In the last row 0.002 * 255 + 0.5 = 1.01 gives 1, while 0.998 * 255 + 0.5 = 254.99 gives 254.
  // NaN becomes 0 and infinity 255.
  const struct {
    float rgba[4];
    uint32_t argb;
  } cases[] = {
      {{1, 0, 0, 1}, 0xFFFF0000},
      {{0.5f, 0.25f, 0.75f, 0}, 0x008040BF},  // +0.5, truncated: 128, 64, 191
      {{2.0f, -1.0f, NAN, INFINITY}, 0xFFFF0000},
      {{0.001f, 0.002f, 0.998f, 0.999f}, 0xFF0001FE},
  };
  for (const auto &k : cases) EXPECT_EQ(d3d_rgba_to_argb(k.rgba), k.argb) << std::hex << k.argb;
  // Converting to floats and back must return the same word; the added 0.5 absorbs a product that
  // lands just below a whole number before truncation.
  for (uint32_t v : {0x00000000u, 0xFFFFFFFFu, 0x12345678u, 0x80FF4001u}) {
    d3d_argb_to_rgba(v, c);
    EXPECT_EQ(d3d_rgba_to_argb(c), v);
  }
}

TEST(D3dPresentation, TheIntervalWordsGiveTheKeptInterval) {
  // Bit 31 gives 0 and a zero word gives 1. Otherwise the low four bits count: 4 becomes 3, 8
  // becomes 4, and the other values pass through, so 0x14 gives 3 and 0x0F gives 15.
  const uint32_t cases[][2] = {{0x80000000, 0}, {0, 1}, {1, 1}, {2, 2}, {0x12, 2}, {3, 3}, {4, 3},
                               {0x14, 3},       {8, 4}, {0x18, 4}, {0x11, 1}, {0x0F, 15}};
  for (const auto &c : cases) EXPECT_EQ(d3d_presentation_interval(c[0]), c[1]) << std::hex << c[0];
}

}  // namespace
