#version 450
// Fixed-function transform and lighting on the GPU: the guest vertices are read straight from the
// record's copy of the vertex stream and transformed, lit and given their texture coordinates as
// the CPU transform does, blended with the partner frame's vertex for an in-between frame. The
// outputs are those of the CPU-vertex shader, read by the fragment interpreters.

// The record's stream data and the partner record's (this record's again when it has none).
layout(set = 0, binding = 0, std430) readonly buffer Stream { uint words[]; } stream_now;
layout(set = 0, binding = 1, std430) readonly buffer PartnerStream { uint words[]; } stream_was;

layout(set = 1, binding = 0, std140) uniform Draw {
  ivec4 layout0;  // x stream-data offset, y stride, z flags, w coordinate sets
  ivec4 offs;     // offsets of normal, diffuse, specular
  ivec4 tc_off;
  ivec4 tc_n;
  ivec4 stage_set;
  ivec4 stage_gen;
  ivec4 stage_tt;
  ivec4 light_info;  // x lights, y colour vertex
  ivec4 mat_src;     // material sources: diffuse, ambient, specular, emissive
  vec4 rt;           // render-target width and height
  vec4 wvp[4];
  vec4 wv[4];
  vec4 world[4];
  vec4 rz;  // the column giving clip w - z
  vec4 tex[16];
  vec4 material[4];  // diffuse, ambient, specular, emissive
  vec4 ambient;
  vec4 latched;
  vec4 light[56];  // 7 per light
  ivec4 interp;    // x partner stream offset or -1, y partner matrices blended, z tint
  vec4 blend_t;    // x blend factor, y 1 with depth reversed
  vec4 prev_wvp[4];
  vec4 prev_wv[4];
  vec4 prev_world[4];
  ivec4 interp2;  // x one bit per stage whose texture matrix is blended
  vec4 prev_tex[16];
  vec4 prev_rz;
};

layout(location = 0) out vec4 v_diffuse;
layout(location = 1) out vec4 v_specular;
layout(location = 2) out vec4 v_tc0;
layout(location = 3) out vec4 v_tc1;
layout(location = 4) out vec4 v_tc2;
layout(location = 5) out vec4 v_tc3;
layout(location = 6) out float v_fog;

const int F_PRETRANSFORMED = 1, F_DIFFUSE = 2, F_SPECULAR = 4, F_NORMAL = 8, F_LIGHTING = 16, F_FOG_TABLE = 32;

// A u32 at any byte address, little-endian: an unaligned one is put together from its two words.
uint word_at(uint a, bool partner) {
  uint i = a >> 2u, shift = (a & 3u) * 8u;
  uint lo = partner ? stream_was.words[i] : stream_now.words[i];
  if (shift == 0u) return lo;
  uint hi = partner ? stream_was.words[i + 1u] : stream_now.words[i + 1u];
  return (lo >> shift) | (hi << (32u - shift));
}
float float_at(uint a, bool partner) { return uintBitsToFloat(word_at(a, partner)); }
vec3 vec3_at(uint a, bool partner) {
  return vec3(float_at(a, partner), float_at(a + 4u, partner), float_at(a + 8u, partner));
}

// An ARGB word as (R, G, B, A) / 255.
vec4 colour_of(uint c) {
  return vec4(float((c >> 16u) & 255u), float((c >> 8u) & 255u), float(c & 255u), float(c >> 24u)) / 255.0;
}

// Row vector times rows, in the CPU's order of operations.
vec4 xform(vec3 p, vec4 r0, vec4 r1, vec4 r2, vec4 r3) {
  precise vec4 o = p.x * r0 + p.y * r1;
  o = o + p.z * r2;
  o = o + r3;
  return o;
}
vec3 xform3(vec3 n, vec4 r0, vec4 r1, vec4 r2) {
  precise vec3 o = n.x * r0.xyz + n.y * r1.xyz;
  o = o + n.z * r2.xyz;
  return o;
}
vec3 normalised(vec3 v) {
  float l = length(v);
  return l > 0.0 ? v / l : v;
}

bool blending;
float t;

vec4 tex_row(int s, int r) {
  int i = 4 * s + r;
  return blending && ((interp2.x >> s) & 1) != 0 ? mix(prev_tex[i], tex[i], t) : tex[i];
}

vec4 tex_transform(int s, int n, vec4 c) {
  int tt = stage_tt[s], k = tt & 255;
  if (k == 0) return c;
  vec4 v = vec4(0.0);
  for (int i = 0; i < 4; i++) v[i] = i < n ? c[i] : i == n ? 1.0 : 0.0;
  precise vec4 o = v.x * tex_row(s, 0) + v.y * tex_row(s, 1);
  o = o + v.z * tex_row(s, 2);
  o = o + v.w * tex_row(s, 3);
  bool projected = (tt & 0x100) != 0;
  // A NaN divisor divides too, as on the CPU.
  if (projected && k >= 2 && k <= 4 && !(o[k - 1] == 0.0))
    for (int i = 0; i < k - 1; i++) o[i] = o[i] / o[k - 1];
  if (!(k == 4 && !projected)) o.w = 0.0;
  return o;
}

// Each component clamped to 0..1 (NaN to 0) and rounded to 8 bits, as the CPU stores a colour.
vec4 quantised(vec4 c) {
  vec4 o;
  for (int i = 0; i < 4; i++) {
    float x = c[i] > 0.0 ? min(c[i], 1.0) : 0.0;
    o[i] = floor(x * 255.0 + 0.5) / 255.0;
  }
  return o;
}

vec4 lighting(vec3 wp, vec3 wn, vec4 diffuse, vec4 specular, bool has_diffuse, bool has_specular) {
  vec4 m[4] = vec4[4](material[0], material[1], material[2], material[3]);
  if (light_info.y != 0)
    for (int k = 0; k < 4; k++) {
      if (mat_src[k] == 1 && has_diffuse) m[k] = diffuse;
      if (mat_src[k] == 2 && has_specular) m[k] = specular;
    }
  vec3 o = m[3].rgb + ambient.rgb * m[1].rgb;
  int lights = min(light_info.x, 8);
  for (int i = 0; i < lights; i++) {
    vec4 l0 = light[7 * i], l1 = light[7 * i + 1], l2 = light[7 * i + 2], l3 = light[7 * i + 3];
    vec4 l4 = light[7 * i + 4], l5 = light[7 * i + 5], l6 = light[7 * i + 6];
    float att = 1.0;
    vec3 ldir;
    if (l0.x == 3.0) {
      ldir = l4.xyz;
    } else {
      vec3 dv = l3.xyz - wp;
      float d = length(dv);
      if (l0.y > 0.0 && d > l0.y) continue;
      ldir = d > 0.0 ? dv / d : dv;
      float sum = l5.x + l5.y * d + l5.z * d * d;
      if (sum > 0.0) att = 1.0 / sum;
      if (l0.x == 2.0) {
        float rho = l5.w > 0.0 ? -dot(ldir, l4.xyz) / l5.w : 0.0;
        if (rho <= l6.y)
          att = 0.0;
        else if (rho < l6.x && l6.x > l6.y)
          att *= pow((rho - l6.y) / (l6.x - l6.y), l0.z);
      }
    }
    o += (l2.rgb * m[1].rgb + l1.rgb * max(0.0, dot(wn, ldir)) * m[0].rgb) * att;
  }
  return vec4(o, m[0].a);
}

void main() {
  int flags = layout0.z;
  bool pre = (flags & F_PRETRANSFORMED) != 0, has_normal = (flags & F_NORMAL) != 0;
  bool has_diffuse = (flags & F_DIFFUSE) != 0, has_specular = (flags & F_SPECULAR) != 0;
  uint index = uint(gl_VertexIndex), stride = uint(layout0.y);
  uint v = uint(layout0.x) + index * stride;

  vec3 p = vec3_at(v, false);
  vec3 normal = has_normal ? vec3_at(v + uint(offs.x), false) : latched.xyz;
  float rhw = pre ? float_at(v + 12u, false) : 1.0;

  t = blend_t.x;
  blending = t < 1.0 && interp.x >= 0;
  bool blend_matrices = blending && interp.y != 0;
  vec4 mwvp[4], mwv[4], mworld[4];
  for (int i = 0; i < 4; i++) {
    mwvp[i] = blend_matrices ? mix(prev_wvp[i], wvp[i], t) : wvp[i];
    mwv[i] = blend_matrices ? mix(prev_wv[i], wv[i], t) : wv[i];
    mworld[i] = blend_matrices ? mix(prev_world[i], world[i], t) : world[i];
  }

  vec3 p_now = p, p_was = p;
  if (blending) {
    uint q = uint(interp.x) + index * stride;
    p_was = vec3_at(q, true);
    p = mix(p_was, p, t);
    if (has_normal) normal = mix(vec3_at(q + uint(offs.x), true), normal, t);
    if (pre) rhw = mix(float_at(q + 12u, true), rhw, t);
  }

  vec4 diffuse = colour_of(has_diffuse ? word_at(v + uint(offs.y), false) : 0xFFFFFFFFu);
  vec4 specular = colour_of(has_specular ? word_at(v + uint(offs.z), false) : 0u);

  vec3 e = xform(p, mwv[0], mwv[1], mwv[2], mwv[3]).xyz;

  bool reversed = blend_t.y != 0.0;
  vec4 pos;
  if (pre) {
    // A NaN rhw divides too; only 0 gives w 1.
    float w = rhw != 0.0 || isnan(rhw) ? 1.0 / rhw : 1.0;
    pos = vec4((p.x / rt.x * 2.0 - 1.0) * w, (1.0 - p.y / rt.y * 2.0) * w, (reversed ? 1.0 - p.z : p.z) * w, w);
  } else {
    bool across = false;
    if (blending) {
      vec4 was = interp.y != 0 ? xform(p_was, prev_wvp[0], prev_wvp[1], prev_wvp[2], prev_wvp[3])
                               : xform(p_was, wvp[0], wvp[1], wvp[2], wvp[3]);
      vec4 now = xform(p_now, wvp[0], wvp[1], wvp[2], wvp[3]);
      across = (was.w > 0.0) != (now.w > 0.0);
    }
    // A vertex whose clip w changes sign between the frames is drawn where this frame has it.
    if (across) {
      p = p_now;
      pos = xform(p, wvp[0], wvp[1], wvp[2], wvp[3]);
    } else {
      pos = xform(p, mwvp[0], mwvp[1], mwvp[2], mwvp[3]);
    }
    if (reversed) {
      vec4 c = blend_matrices && !across ? mix(prev_rz, rz, t) : rz;
      precise float z = p.x * c.x + p.y * c.y;
      z = z + p.z * c.z;
      z = z + c.w;
      pos.z = z;
    }
  }
  gl_Position = pos;

  if ((flags & F_LIGHTING) != 0) {
    vec3 wp = xform(p, mworld[0], mworld[1], mworld[2], mworld[3]).xyz;
    vec3 wn = normalised(xform3(normal, mworld[0], mworld[1], mworld[2]));
    diffuse = quantised(lighting(wp, wn, diffuse, specular, has_diffuse, has_specular));
    specular = vec4(0.0);
  }
  v_diffuse = interp.z != 0 ? vec4(1.0, 0.0, 1.0, 1.0) : diffuse;
  v_specular = specular;
  if ((flags & F_FOG_TABLE) != 0)
    v_fog = pre ? pos.w : e.z;
  else
    v_fog = has_specular ? specular.a : 1.0;

  vec4 tc[4];
  for (int s = 0; s < 4; s++) {
    int set = stage_set[s], mode = stage_gen[s];
    if (mode != 0) {
      vec3 g = mode == 2    ? e
               : has_normal ? normalised(xform3(normal, mwv[0], mwv[1], mwv[2]))
                            : vec3(0.0);
      tc[s] = tex_transform(s, 3, vec4(g, 0.0));
    } else {
      vec4 c = vec4(0.0);
      if (set >= 0 && set < layout0.w && set < 4) {
        int n = min(tc_n[set], 4);
        uint at = v + uint(tc_off[set]);
        for (int k = 0; k < 4; k++)
          if (k < n) c[k] = float_at(at + 4u * uint(k), false);
        if (!pre) c = tex_transform(s, n, c);
      }
      tc[s] = c;
    }
  }
  v_tc0 = tc[0];
  v_tc1 = tc[1];
  v_tc2 = tc[2];
  v_tc3 = tc[3];
}
