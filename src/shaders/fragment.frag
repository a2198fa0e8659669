#version 450
// The pixel colour of a draw, interpreted from the uniform block so that one shader covers every
// setup: the Direct3D fixed-function texture stages (D3DTOP operations, D3DTA arguments, Xbox
// numbering), or with PIXEL_SHADER defined the NV2A register combiners of a pixel shader. The two
// forms are separate shaders so that texture-stage draws do not pay for the combiners' registers.
// With KVR_FF_SPEC defined, the text before this source's second line defines the setup names
// below (color_op ... fog_mode) as constants of one setup, so that the compiler drops every branch
// the setup does not take; alpha_test then keeps its reference from the uniform block.
layout(location = 0) in vec4 v_diffuse;
layout(location = 1) in vec4 v_specular;
layout(location = 2) in vec4 v_tc0;
layout(location = 3) in vec4 v_tc1;
layout(location = 4) in vec4 v_tc2;
layout(location = 5) in vec4 v_tc3;
layout(location = 6) in float v_fog;
layout(location = 0) out vec4 out_color;

layout(set = 2, binding = 0) uniform sampler2D tex0;
layout(set = 2, binding = 1) uniform sampler2D tex1;
layout(set = 2, binding = 2) uniform sampler2D tex2;
layout(set = 2, binding = 3) uniform sampler2D tex3;

layout(set = 3, binding = 0, std140) uniform FF {
  ivec4 u_color_op[4];    // op, argument 1, argument 2, argument 0
  ivec4 u_alpha_op[4];
  ivec4 u_stage_misc[4];  // x result argument, y has texture, z coordinate set, w shadow-map mode
  vec4 tfactor;
  ivec4 u_alpha_test;     // x enable, y function, z reference 0..255, w specular enable
  ivec4 u_ps_rgb_in[2];
  ivec4 u_ps_rgb_out[2];
  ivec4 u_ps_a_in[2];
  ivec4 u_ps_a_out[2];
  vec4 ps_c0[8];
  vec4 ps_c1[8];
  ivec4 u_ps_final;
  vec4 ps_fc0;
  vec4 ps_fc1;
  vec4 tc_scale[4];  // x, y linear-texture scale; z 1: no texture alpha; w 1: signed red and green
  ivec4 u_fog_mode;  // x enable, y D3DFOGMODE
  vec4 fog_color;
  vec4 fog_params;   // start, end, density
  vec4 bump_mat[4];
  vec4 bump_lum[4];
};

#ifndef KVR_FF_SPEC
#define color_op u_color_op
#define alpha_op u_alpha_op
#define stage_misc u_stage_misc
#define alpha_test u_alpha_test
#define fog_mode u_fog_mode
#define ps_rgb_in u_ps_rgb_in
#define ps_rgb_out u_ps_rgb_out
#define ps_a_in u_ps_a_in
#define ps_a_out u_ps_a_out
#define ps_final u_ps_final
#endif

vec4 stage_coords(int set) {
  if (set == 1) return v_tc1;
  if (set == 2) return v_tc2;
  if (set == 3) return v_tc3;
  return v_tc0;
}

vec4 read_texture(int s, vec2 uv) {
  vec4 t;
  if (s == 0) t = texture(tex0, uv);
  else if (s == 1) t = texture(tex1, uv);
  else if (s == 2) t = texture(tex2, uv);
  else t = texture(tex3, uv);
  if (tc_scale[s].z != 0.0) t.a = 1.0;
  if (tc_scale[s].w != 0.0) t.rg = clamp((t.rg * 255.0 - 128.0) / 127.0, -1.0, 1.0);
  return t;
}

float fetch_depth(int s, ivec2 p) {
  ivec2 size;
  if (s == 0) size = textureSize(tex0, 0);
  else if (s == 1) size = textureSize(tex1, 0);
  else if (s == 2) size = textureSize(tex2, 0);
  else size = textureSize(tex3, 0);
  p = clamp(p, ivec2(0), size - 1);
  if (s == 0) return texelFetch(tex0, p, 0).r;
  if (s == 1) return texelFetch(tex1, p, 0).r;
  if (s == 2) return texelFetch(tex2, p, 0).r;
  return texelFetch(tex3, p, 0).r;
}

bool compare_depth(int func, float stored, float ref) {
  switch (func) {
    case 0: return false;
    case 1: return stored < ref;
    case 2: return stored == ref;
    case 3: return stored <= ref;
    case 4: return stored > ref;
    case 5: return stored != ref;
    case 6: return stored >= ref;
  }
  return true;
}

// The stored depth compared with r/q at the four nearest texels, blended bilinearly.
vec4 shadow_sample(int s, vec4 tc, int mode) {
  if (tc.w != 0.0) tc.xyz /= tc.w;
  ivec2 size;
  if (s == 0) size = textureSize(tex0, 0);
  else if (s == 1) size = textureSize(tex1, 0);
  else if (s == 2) size = textureSize(tex2, 0);
  else size = textureSize(tex3, 0);
  vec2 p = tc.xy * tc_scale[s].xy * vec2(size) - 0.5;
  vec2 f = fract(p);
  ivec2 i = ivec2(floor(p));
  float ref = (mode & 16) != 0 ? tc.z / 16777215.0 : tc.z / 65535.0;
  float o[4];
  ivec2 offs[4] = ivec2[4](ivec2(0, 0), ivec2(1, 0), ivec2(0, 1), ivec2(1, 1));
  for (int k = 0; k < 4; k++) {
    float d = fetch_depth(s, i + offs[k]);
    if ((mode & 32) != 0) d = 1.0 - d;
    o[k] = compare_depth(mode & 7, d, ref) ? 1.0 : 0.0;
  }
  return vec4(mix(mix(o[0], o[1], f.x), mix(o[2], o[3], f.x), f.y));
}

vec4 sample_stage(int s) {
  vec4 tc = stage_coords(stage_misc[s].z);
  if (stage_misc[s].y == 0) return vec4(1.0);
  int mode = stage_misc[s].w;
  if ((mode & 8) != 0) return shadow_sample(s, tc, mode);
  vec2 uv = tc.w != 0.0 ? tc.xy / tc.w : tc.xy;
  return read_texture(s, uv * tc_scale[s].xy);
}

float fog_factor() {
  if (fog_mode.x == 0) return 1.0;
  float d = abs(v_fog);
  int m = fog_mode.y;
  if (m == 1) return clamp(exp(-fog_params.z * d), 0.0, 1.0);
  if (m == 2) return clamp(exp(-(fog_params.z * d) * (fog_params.z * d)), 0.0, 1.0);
  if (m == 3) {
    if (fog_params.y == fog_params.x) return 1.0;
    return clamp((fog_params.y - d) / (fog_params.y - fog_params.x), 0.0, 1.0);
  }
  return clamp(v_fog, 0.0, 1.0);
}

vec3 apply_fog(vec3 c) { return fog_mode.x != 0 ? mix(fog_color.rgb, c, fog_factor()) : c; }

void alpha_discard(float a) {
  if (alpha_test.x == 0) return;
  float ref = float(alpha_test.z) / 255.0;
  bool pass;
  switch (alpha_test.y) {
    case 0x200: pass = false; break;
    case 0x201: pass = a < ref; break;
    case 0x202: pass = a == ref; break;
    case 0x203: pass = a <= ref; break;
    case 0x204: pass = a > ref; break;
    case 0x205: pass = a != ref; break;
    case 0x206: pass = a >= ref; break;
    default: pass = true; break;
  }
  if (!pass) discard;
}

vec4 arg(int a, vec4 current, vec4 temp, vec4 tex) {
  vec4 v;
  switch (a & 15) {
    case 0: v = v_diffuse; break;
    case 1: v = current; break;
    case 2: v = tex; break;
    case 3: v = tfactor; break;
    case 4: v = v_specular; break;
    default: v = temp; break;
  }
  if ((a & 0x10) != 0) v = 1.0 - v;
  if ((a & 0x20) != 0) v = vec4(v.a);
  return v;
}

vec4 op(int o, vec4 a1, vec4 a2, vec4 a0, vec4 current, vec4 tex) {
  switch (o) {
    case 2: return a1;
    case 3: return a2;
    case 4: return a1 * a2;
    case 5: return a1 * a2 * 2.0;
    case 6: return a1 * a2 * 4.0;
    case 7: return a1 + a2;
    case 8: return a1 + a2 - 0.5;
    case 9: return (a1 + a2 - 0.5) * 2.0;
    case 10: return a1 - a2;
    case 11: return a1 + a2 - a1 * a2;
    case 12: return mix(a2, a1, v_diffuse.a);
    case 13: return mix(a2, a1, current.a);
    case 14: return mix(a2, a1, tex.a);
    case 15: return mix(a2, a1, tfactor.a);
    case 16: return a1 + a2 * (1.0 - tex.a);
    case 18: return vec4(a1.rgb + a1.a * a2.rgb, a1.a);
    case 19: return vec4(a1.rgb * a2.rgb + a1.a, a1.a);
    case 20: return vec4(a1.rgb + (1.0 - a1.a) * a2.rgb, a1.a);
    case 21: return vec4((1.0 - a1.rgb) * a2.rgb + a1.a, a1.a);
    case 22: return vec4(clamp(4.0 * dot(a1.rgb - 0.5, a2.rgb - 0.5), 0.0, 1.0));
    case 23: return a0 + a1 * a2;
    case 24: return mix(a2, a1, a0);
  }
  return a1;
}

bool reads_texture(ivec4 o) {
  if (o.x <= 1) return false;
  return ((o.y & 15) == 2 && o.x != 3) || ((o.z & 15) == 2 && o.x != 2) ||
         ((o.w & 15) == 2 && (o.x == 23 || o.x == 24));
}

#ifndef PIXEL_SHADER
void main() {
  vec4 current = v_diffuse, temp = vec4(0.0);
  for (int s = 0; s < 4; s++) {
    ivec4 c = color_op[s], a = alpha_op[s];
    if (c.x <= 1) break;
    // A stage that reads a texture it does not have passes the current colour on.
    if (stage_misc[s].y == 0 && (reads_texture(c) || reads_texture(a))) continue;
    vec4 tex = sample_stage(s);
    vec4 rc = op(c.x, arg(c.y, current, temp, tex), arg(c.z, current, temp, tex), arg(c.w, current, temp, tex),
                 current, tex);
    float ra = current.a;
    if (a.x > 1)
      ra = op(a.x, arg(a.y, current, temp, tex), arg(a.z, current, temp, tex), arg(a.w, current, temp, tex),
              current, tex).a;
    vec4 result = clamp(vec4(rc.rgb, ra), 0.0, 1.0);
    if (stage_misc[s].x == 5) temp = result;
    else current = result;
  }
  if (alpha_test.w != 0) current.rgb = clamp(current.rgb + v_specular.rgb, 0.0, 1.0);
  current.rgb = apply_fog(current.rgb);
  alpha_discard(current.a);
  out_color = current;
}
#else
// ---- register combiners ----
// Registers: 0 zero, 1 C0, 2 C1, 3 fog, 4 V0, 5 V1, 8-11 T0-T3, 12 R0, 13 R1; in the final
// combiner 14 V1 + R0 and 15 E x F. Register numbers are the same for every pixel of a draw, so the
// switches below are uniform branches.
vec4 r_c0, r_c1, r_fog, r_v0, r_v1, r_t0, r_t1, r_t2, r_t3, r_r0, r_r1, r_sum, r_ef;

vec4 reg(int r) {
  switch (r) {
    case 1: return r_c0;
    case 2: return r_c1;
    case 3: return r_fog;
    case 4: return r_v0;
    case 5: return r_v1;
    case 8: return r_t0;
    case 9: return r_t1;
    case 10: return r_t2;
    case 11: return r_t3;
    case 12: return r_r0;
    case 13: return r_r1;
    case 14: return r_sum;
    case 15: return r_ef;
  }
  return vec4(0.0);
}

void set_reg(int r, vec4 v) {
  switch (r) {
    case 1: r_c0 = v; break;
    case 2: r_c1 = v; break;
    case 3: r_fog = v; break;
    case 4: r_v0 = v; break;
    case 5: r_v1 = v; break;
    case 8: r_t0 = v; break;
    case 9: r_t1 = v; break;
    case 10: r_t2 = v; break;
    case 11: r_t3 = v; break;
    case 12: r_r0 = v; break;
    case 13: r_r1 = v; break;
  }
}

void set_reg_rgb(int r, vec3 v) { set_reg(r, vec4(v, reg(r).a)); }
void set_reg_alpha(int r, float a) { set_reg(r, vec4(reg(r).rgb, a)); }

vec3 map_input(vec3 x, int mapping) {
  switch (mapping) {
    case 0: return max(x, 0.0);
    case 1: return 1.0 - clamp(x, 0.0, 1.0);
    case 2: return 2.0 * max(x, 0.0) - 1.0;
    case 3: return -2.0 * max(x, 0.0) + 1.0;
    case 4: return max(x, 0.0) - 0.5;
    case 5: return -max(x, 0.0) + 0.5;
    case 6: return x;
  }
  return -x;
}

vec3 rgb_input(int b) {
  vec4 v = reg(b & 15);
  return map_input((b & 16) != 0 ? vec3(v.a) : v.rgb, (b >> 5) & 7);
}

float alpha_input(int b) {
  vec4 v = reg(b & 15);
  return map_input(vec3((b & 16) != 0 ? v.a : v.b), (b >> 5) & 7).x;
}

vec3 map_output(vec3 v, int mapping) {
  switch (mapping) {
    case 1: v = v - 0.5; break;
    case 2: v = v * 2.0; break;
    case 3: v = (v - 0.5) * 2.0; break;
    case 4: v = v * 4.0; break;
    case 6: v = v * 0.5; break;
  }
  return clamp(v, -1.0, 1.0);
}

int stage_word(ivec4 words[2], int i) { return words[i >> 2][i & 3]; }

vec4 combiner_texture(int s, vec4 prev) {
  int mode = (ps_final.w >> (5 * s)) & 31;
  vec4 tc = stage_coords(s);
  if (mode == 0) return vec4(0.0, 0.0, 0.0, 1.0);
  if (mode == 4) return clamp(tc, 0.0, 1.0);
  if (stage_misc[s].y == 0) return vec4(0.0, 0.0, 0.0, 1.0);
  int shadow = stage_misc[s].w;
  if ((shadow & 8) != 0) return shadow_sample(s, tc, shadow);
  if (mode == 1) return read_texture(s, (tc.w != 0.0 ? tc.xy / tc.w : tc.xy) * tc_scale[s].xy);
  if ((mode == 6 || mode == 7) && s > 0) {
    vec4 m = bump_mat[s];
    vec2 uv = (tc.xy + vec2(m.x * prev.r + m.w * prev.g, m.y * prev.r + m.z * prev.g)) * tc_scale[s].xy;
    vec4 t = read_texture(s, uv);
    if (mode == 7) t.rgb *= clamp(prev.b * bump_lum[s].x + bump_lum[s].y, 0.0, 1.0);
    return t;
  }
  return read_texture(s, tc.xy * tc_scale[s].xy);
}

void main() {
  int count = ps_final.z & 255;
  bool mux_msb = (ps_final.z & 0x100) != 0;
  bool stage_c0 = (ps_final.z & 0x1000) != 0, stage_c1 = (ps_final.z & 0x10000) != 0;
  r_c0 = r_c1 = r_r1 = r_sum = r_ef = vec4(0.0);
  r_fog = vec4(fog_color.rgb, fog_factor());
  r_v0 = v_diffuse;
  r_v1 = v_specular;
  r_t0 = combiner_texture(0, vec4(0.0));
  r_t1 = combiner_texture(1, r_t0);
  r_t2 = combiner_texture(2, r_t1);
  r_t3 = combiner_texture(3, r_t2);
  r_r0 = vec4(0.0, 0.0, 0.0, r_t0.a);
  for (int i = 0; i < count && i < 8; i++) {
    r_c0 = ps_c0[stage_c0 ? i : 0];
    r_c1 = ps_c1[stage_c1 ? i : 0];
    bool mux = mux_msb ? r_r0.a >= 0.5 : ((int(r_r0.a * 255.0 + 0.5) & 1) != 0);
    int in_rgb = stage_word(ps_rgb_in, i), out_rgb = stage_word(ps_rgb_out, i);
    int in_a = stage_word(ps_a_in, i), out_a = stage_word(ps_a_out, i);
    // RGB portion.
    vec3 a = rgb_input((in_rgb >> 24) & 255), b = rgb_input((in_rgb >> 16) & 255);
    vec3 c = rgb_input((in_rgb >> 8) & 255), d = rgb_input(in_rgb & 255);
    int f = (out_rgb >> 12) & 255;
    vec3 ab = (f & 2) != 0 ? vec3(dot(a, b)) : a * b;
    vec3 cd = (f & 1) != 0 ? vec3(dot(c, d)) : c * d;
    vec3 sum = (f & 4) != 0 ? (mux ? cd : ab) : ab + cd;
    int om = (f >> 3) & 7;
    ab = map_output(ab, om), cd = map_output(cd, om), sum = map_output(sum, om);
    // Alpha portion.
    float aa = alpha_input((in_a >> 24) & 255), ba = alpha_input((in_a >> 16) & 255);
    float ca = alpha_input((in_a >> 8) & 255), da = alpha_input(in_a & 255);
    int fa = (out_a >> 12) & 255;
    float aba = aa * ba, cda = ca * da;
    float suma = (fa & 4) != 0 ? (mux ? cda : aba) : aba + cda;
    int oma = (fa >> 3) & 7;
    aba = map_output(vec3(aba), oma).x, cda = map_output(vec3(cda), oma).x, suma = map_output(vec3(suma), oma).x;
    // Writes, after every read of the stage.
    set_reg_rgb(out_rgb & 15, cd);
    set_reg_rgb((out_rgb >> 4) & 15, ab);
    set_reg_rgb((out_rgb >> 8) & 15, sum);
    if ((f & 0x40) != 0) set_reg_alpha(out_rgb & 15, cd.b);
    if ((f & 0x80) != 0) set_reg_alpha((out_rgb >> 4) & 15, ab.b);
    set_reg_alpha(out_a & 15, cda);
    set_reg_alpha((out_a >> 4) & 15, aba);
    set_reg_alpha((out_a >> 8) & 15, suma);
  }
  vec4 result;
  if (ps_final.x == 0 && ps_final.y == 0) {
    result = clamp(r_r0, 0.0, 1.0);
    result.rgb = apply_fog(result.rgb);
  } else {
    r_c0 = ps_fc0;
    r_c1 = ps_fc1;
    int flags = ps_final.y & 255;
    vec4 v1 = (flags & 0x40) != 0 ? 1.0 - clamp(r_v1, 0.0, 1.0) : r_v1;
    vec4 r0 = (flags & 0x20) != 0 ? 1.0 - clamp(r_r0, 0.0, 1.0) : r_r0;
    vec4 s = v1 + r0;
    if ((flags & 0x80) != 0) s = clamp(s, 0.0, 1.0);
    r_sum = vec4(s.rgb, 0.0);
    r_ef = vec4(rgb_input((ps_final.y >> 24) & 255) * rgb_input((ps_final.y >> 16) & 255), 0.0);
    vec3 fa = clamp(rgb_input((ps_final.x >> 24) & 255), 0.0, 1.0);
    vec3 fb = clamp(rgb_input((ps_final.x >> 16) & 255), 0.0, 1.0);
    vec3 fc = clamp(rgb_input((ps_final.x >> 8) & 255), 0.0, 1.0);
    vec3 fd = clamp(rgb_input(ps_final.x & 255), 0.0, 1.0);
    float g = clamp(alpha_input((ps_final.y >> 8) & 255), 0.0, 1.0);
    result = clamp(vec4(fa * fb + (1.0 - fa) * fc + fd, g), 0.0, 1.0);
  }
  alpha_discard(result.a);
  out_color = result;
}
#endif
