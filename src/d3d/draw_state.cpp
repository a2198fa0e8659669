// Building a draw's DrawState from the guest library's render states and texture-stage blocks,
// read in place, and from the device shadow.
#include <SDL2/SDL.h>

#include <cstring>

#include "d3d/d3d_internal.h"
#include "gfx/gfx.h"
#include "gfx/texture_formats.h"

// The 16-bit and 24-bit depth sets share no code, so a format falls in at most one of them. Both
// mark a texture as a shadow map in stage(), and this one also scales the depth bias by the format
// of the current depth buffer.
static bool is_16bit_depth(uint32_t code) { return code == 44 || code == 45 || code == 48 || code == 49; }
static bool is_24bit_depth(uint32_t code) { return code == 42 || code == 43 || code == 46 || code == 47; }
static bool has_no_alpha(uint32_t code) {
  return code == 3 || code == 5 || code == 7 || code == 17 || code == 28 || code == 30;
}

enum : uint32_t {
  CALL_CHAIN_LOW = 0x10000,
  CALL_CHAIN_HIGH = 0x3FFFFFF,
  SIGNED_TWO_CHANNEL = 40,
};

// The return address of the drawing call and the next two up the guest EBP chain.
static void call_site(DrawState *out) {
  const GuestState &g = guest_state();
  out->call_site = d3d_read32(g.esp);
  uint32_t frame = g.ebp;
  for (uint32_t &parent : out->call_parents) {
    // EBP may hold any value if the guest code keeps no frame pointer, so each link is tested
    // before it is read. The 8 bytes are the saved EBP at frame and the return address at frame +
    // 4. A bad link ends the walk and the remaining parents stay zero.
    if (frame < CALL_CHAIN_LOW || frame > CALL_CHAIN_HIGH || (frame & 3) || !guest_range_ok(frame, 8)) break;
    parent = guest_read32(frame + 4);
    frame = guest_read32(frame);
  }
}

template <int Program>
static uint32_t enabled_lights(void) {
  uint32_t lights[D3D_MAX_LIGHTS];
  return d3d_light_list<Program>(lights);
}

template <int Program>
static void render_state_part(DrawState *out) {
  auto rs = [](uint32_t slot) { return d3d_rs<Program>(slot); };
  out->blend_enable = rs(RS_ALPHABLENDENABLE) != 0;
  out->src_blend = (uint16_t)rs(RS_SRCBLEND);
  out->dst_blend = (uint16_t)rs(RS_DESTBLEND);
  out->blend_op = (uint16_t)rs(RS_BLENDOP);
  out->depth_test = rs(RS_ZENABLE) != 0;
  out->depth_write = rs(RS_ZWRITEENABLE) != 0;
  uint32_t cull = rs(RS_CULLMODE);
  // Only 0x900 and 0x901 select a mode of their own; any other word in the render state becomes 0.
  out->cull = cull == 0x900 ? 1 : cull == 0x901 ? 2 : 0;
  out->depth_func = (uint16_t)rs(RS_ZFUNC);
  out->colour_write_mask = rs(RS_COLORWRITEENABLE);
  if (rs(RS_SOLIDOFFSETENABLE)) {
    // One step of a 16-bit depth buffer is 256 steps of a 24-bit one (2^24 / 2^16), so the
    // constant bias grows by that factor: 2 becomes 512. The slope bias is copied unscaled. With
    // the offset disabled both keep the zero from the memset.
    float scale = is_16bit_depth(d3d_shadow<Program>().depth_format) ? 256.0f : 1.0f;
    out->depth_bias = d3d_bits_float(rs(RS_DEPTHBIAS)) * scale;
    out->slope_depth_bias = d3d_bits_float(rs(RS_SLOPESCALEDEPTHBIAS));
  }
  if (rs(RS_STENCILENABLE)) {
    out->stencil_enable = 1;
    out->stencil_read_mask = (uint8_t)rs(RS_STENCILMASK);
    out->stencil_write_mask = (uint8_t)rs(RS_STENCILWRITEMASK);
    out->stencil_func = (uint16_t)rs(RS_STENCILFUNC);
    out->stencil_fail = (uint16_t)rs(RS_STENCILFAIL);
    out->stencil_depth_fail = (uint16_t)rs(RS_STENCILZFAIL);
    out->stencil_pass = (uint16_t)rs(RS_STENCILPASS);
    out->stencil_ref = (uint8_t)rs(RS_STENCILREF);
  }
}

template <int Program>
static void stage(DrawState *out, uint32_t s) {
  D3dLayerState &st = d3d_state<Program>();
  FfFragmentBlock &ff = out->ff;
  auto tss = [s](uint32_t offset) { return d3d_tss<Program>(s, offset); };
  // The combiner settings are stored before the texture is looked at, because a stage without a
  // texture can still combine other arguments. ARG0 goes last, after ARG1 and ARG2.
  ff.color_op[s][0] = (int32_t)tss(D3D_TSS_COLOR_OP);
  ff.color_op[s][1] = (int32_t)tss(D3D_TSS_COLOR_ARG1);
  ff.color_op[s][2] = (int32_t)tss(D3D_TSS_COLOR_ARG2);
  ff.color_op[s][3] = (int32_t)tss(D3D_TSS_COLOR_ARG0);
  ff.alpha_op[s][0] = (int32_t)tss(D3D_TSS_ALPHA_OP);
  ff.alpha_op[s][1] = (int32_t)tss(D3D_TSS_ALPHA_ARG1);
  ff.alpha_op[s][2] = (int32_t)tss(D3D_TSS_ALPHA_ARG2);
  ff.alpha_op[s][3] = (int32_t)tss(D3D_TSS_ALPHA_ARG0);
  // The four stage_misc slots are the result argument, a 1 when a texture is bound, the stage
  // number and the shadow compare mode. Slots 1 and 3 are set further down and stay zero when the
  // stage has no readable texture.
  ff.stage_misc[s][0] = (int32_t)tss(D3D_TSS_RESULT_ARG);
  ff.stage_misc[s][2] = (int32_t)s;
  ff.tc_scale[s][0] = ff.tc_scale[s][1] = 1.0f;
  for (uint32_t i = 0; i < 4; i++) ff.bump_mat[s][i] = d3d_bits_float(tss(D3D_TSS_BUMP_MAT + 4 * i));
  ff.bump_lum[s][0] = d3d_bits_float(tss(D3D_TSS_BUMP_LUM_SCALE));
  ff.bump_lum[s][1] = d3d_bits_float(tss(D3D_TSS_BUMP_LUM_OFFSET));

  uint32_t texture = st.shadow.stage_texture[s], words[5];
  if (!texture || !d3d_read_words(texture, words, 5)) return;
  // The format code is the second byte of the format word: 0x00002C00 gives 0x2C, which is 44, a
  // 16-bit depth format.
  uint32_t data = words[1], format = words[3], size = words[4], code = (format >> 8) & 0xFF;
  ff.stage_misc[s][1] = 1;
  TextureDesc desc;
  texfmt_describe(format, size, &desc);
  // A description with a pitch and a size gets a scale of one over that size: at width 640 a
  // coordinate of 320 scales to 0.5. Other textures keep the scale of 1 set above. The tests also
  // keep zero out of the divisions.
  if (desc.pitch && desc.width && desc.height) {
    ff.tc_scale[s][0] = 1.0f / (float)desc.width;
    ff.tc_scale[s][1] = 1.0f / (float)desc.height;
  }
  if (has_no_alpha(code)) ff.tc_scale[s][2] = 1.0f;
  if (code == SIGNED_TWO_CHANNEL) ff.tc_scale[s][3] = 1.0f;
  if (is_16bit_depth(code) || is_24bit_depth(code)) {
    uint32_t func = d3d_rs<Program>(RS_SHADOWFUNC);
    // Bits 0 to 2 hold the compare function. Bit 3 is set for every depth format, so the mode is
    // nonzero even for function 0. A function of 0x203 on a 24-bit format gives 3 | 8 | 16 = 27,
    // or 59 when depth is reversed.
    int32_t mode = (int32_t)((func & 7) | 8 | (is_24bit_depth(code) ? 16 : 0));
    if (gfx_depth_reversed()) mode |= 32;
    ff.stage_misc[s][3] = mode;
    // Logs only when the function differs from the last one logged. That value is shared by all
    // stages, so two stages with different functions log in turn.
    if (st.shadow_func_logged != (int64_t)func) {
      SDL_Log("d3d: shadow map at 0x%08x (format 0x%02x) compared with SHADOWFUNC 0x%x", data, code, func);
      st.shadow_func_logged = func;
    }
  }
  DrawStageBinding &b = out->stages[s];
  b.address = data;
  b.format = format;
  b.size = size;
  b.min_filter = (uint8_t)tss(D3D_TSS_MIN_FILTER);
  b.mag_filter = (uint8_t)tss(D3D_TSS_MAG_FILTER);
  b.mip_filter = (uint8_t)tss(D3D_TSS_MIP_FILTER);
  b.address_u = (uint8_t)tss(D3D_TSS_ADDRESS_U);
  b.address_v = (uint8_t)tss(D3D_TSS_ADDRESS_V);
}

// The combiner words of the current pixel shader's definition, with the host constants applied.
template <int Program>
static void pixel_shader(DrawState *out) {
  const D3dDeviceShadow &s = d3d_shadow<Program>();
  if (!s.pixel_shader) return;
  uint32_t definition = d3d_read32(s.pixel_shader + D3D_PIXEL_SHADER_DEFINITION), w[D3D_PS_DEFINITION_WORDS];
  if (!definition || !d3d_read_words(definition, w, D3D_PS_DEFINITION_WORDS)) return;
  FfFragmentBlock &ff = out->ff;
  // Each copy takes eight words, one for each combiner stage, from its own run in the definition.
  memcpy(ff.ps_rgb_in, w + 34, 32);
  memcpy(ff.ps_rgb_out, w + 45, 32);
  memcpy(ff.ps_a_in, w + 0, 32);
  memcpy(ff.ps_a_out, w + 26, 32);
  for (uint32_t i = 0; i < 8; i++) {
    d3d_argb_to_rgba(w[10 + i], ff.ps_c0[i]);
    d3d_argb_to_rgba(w[18 + i], ff.ps_c1[i]);
    // Nibble i of words 57 and 58 names the host constant that replaces combiner i's own colour;
    // 15 means none. If word 57 ends in 0x2F, combiner 0 keeps the definition's colour and
    // combiner 1 takes constant 2, provided that one has been written.
    uint32_t m0 = (w[57] >> (4 * i)) & 15, m1 = (w[58] >> (4 * i)) & 15;
    if (m0 < 15 && s.ps_written[m0]) memcpy(ff.ps_c0[i], s.ps_constant[m0], 16);
    if (m1 < 15 && s.ps_written[m1]) memcpy(ff.ps_c1[i], s.ps_constant[m1], 16);
  }
  ff.ps_final[0] = (int32_t)w[8];
  ff.ps_final[1] = (int32_t)w[9];
  ff.ps_final[2] = (int32_t)w[53];
  ff.ps_final[3] = (int32_t)w[54];
  d3d_argb_to_rgba(w[43], ff.ps_fc0);
  d3d_argb_to_rgba(w[44], ff.ps_fc1);
  uint32_t f0 = w[59] & 15, f1 = (w[59] >> 4) & 15;
  if (f0 < 15 && s.ps_written[f0]) memcpy(ff.ps_fc0, s.ps_constant[f0], 16);
  if (f1 < 15 && s.ps_written[f1]) memcpy(ff.ps_fc1, s.ps_constant[f1], 16);
}

template <int Program>
void d3d_build_draw_state(DrawState *out, bool full_target_viewport) {
  const D3dDeviceShadow &s = d3d_shadow<Program>();
  auto rs = [](uint32_t slot) { return d3d_rs<Program>(slot); };
  // Must come first: disabled stencil, fog and depth bias, unbound stages and a missing pixel
  // shader are all expressed by fields that nobody writes afterwards.
  memset(out, 0, sizeof *out);
  call_site(out);

  out->vertex_shader = s.vertex_shader;
  out->lighting = rs(RS_LIGHTING);
  // The number of lights sits above the low byte, so three lights with vertex colours on give
  // 0x301.
  out->colour_vertex_lights = (rs(RS_COLORVERTEX) & 0xFF) | enabled_lights<Program>() << 8;
  out->material_sources = (rs(RS_EMISSIVEMATERIALSOURCE) & 15) | (rs(RS_SPECULARMATERIALSOURCE) & 15) << 4 |
                          (rs(RS_AMBIENTMATERIALSOURCE) & 15) << 8 | (rs(RS_DIFFUSEMATERIALSOURCE) & 15) << 12;
  out->ambient = rs(RS_AMBIENT);
  out->material_diffuse = d3d_rgba_to_argb(s.material.diffuse);
  out->material_ambient = d3d_rgba_to_argb(s.material.ambient);
  out->material_emissive = d3d_rgba_to_argb(s.material.emissive);

  render_state_part<Program>(out);
  for (uint32_t i = 0; i < D3D_STAGES; i++) stage<Program>(out, i);

  FfFragmentBlock &ff = out->ff;
  d3d_argb_to_rgba(rs(RS_TEXTUREFACTOR), ff.tfactor);
  ff.alpha_test[0] = rs(RS_ALPHATESTENABLE) != 0;
  ff.alpha_test[1] = (int32_t)rs(RS_ALPHAFUNC);
  ff.alpha_test[2] = (int32_t)(rs(RS_ALPHAREF) & 0xFF);
  pixel_shader<Program>(out);
  if (rs(RS_FOGENABLE)) {
    ff.fog_mode[0] = 1;
    ff.fog_mode[1] = (int32_t)rs(RS_FOGTABLEMODE);
    d3d_argb_to_rgba(rs(RS_FOGCOLOR), ff.fog_color);
    ff.fog_params[0] = d3d_bits_float(rs(RS_FOGSTART));
    ff.fog_params[1] = d3d_bits_float(rs(RS_FOGEND));
    ff.fog_params[2] = d3d_bits_float(rs(RS_FOGDENSITY));
  }
  ff.alpha_test[3] = rs(RS_SPECULARENABLE) != 0;

  // This branch leaves x, y and the minimum depth at zero, so the viewport covers the whole target
  // and the full 0 to 1 depth range.
  if (full_target_viewport || !s.viewport_set) {
    int32_t width, height;
    d3d_render_target_size<Program>(&width, &height);
    out->viewport[2] = (float)width;
    out->viewport[3] = (float)height;
    out->viewport_max_z = 1.0f;
  } else {
    out->viewport[0] = (float)s.viewport.x;
    out->viewport[1] = (float)s.viewport.y;
    out->viewport[2] = (float)s.viewport.width;
    out->viewport[3] = (float)s.viewport.height;
    out->viewport_min_z = s.viewport.min_z;
    out->viewport_max_z = s.viewport.max_z;
  }
}

template void d3d_build_draw_state<0>(DrawState *, bool);
template void d3d_build_draw_state<1>(DrawState *, bool);
