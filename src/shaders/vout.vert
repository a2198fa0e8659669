#version 450
// The vertex pre-pass reader: a vertex-program draw whose program ran once per vertex in the
// pre-pass reads its outputs (VOut) from the record's buffer, blended with the partner frame's
// outputs for an in-between frame, and draws a point list as squares of four vertices.

layout(set = 1, binding = 0, std140) uniform Draw {
  ivec4 base;  // this draw's first slot, the partner's first slot (-1 none), the partner's vertex count, tint
  vec4 t;      // blend factor, point mode, viewport width and height in game pixels
  vec4 pt;     // smallest point size, largest point size (0: none)
};

struct VOut {
  vec4 pos;
  vec4 tc[4];
  uint d0, d1;  // four unsigned normalised bytes, x in the low byte
  float fog, psize;
};
layout(set = 0, binding = 0, std430) readonly buffer Current { VOut cv[]; };
layout(set = 0, binding = 1, std430) readonly buffer Partner { VOut pv[]; };

layout(location = 0) out vec4 v_diffuse;
layout(location = 1) out vec4 v_specular;
layout(location = 2) out vec4 v_tc0;
layout(location = 3) out vec4 v_tc1;
layout(location = 4) out vec4 v_tc2;
layout(location = 5) out vec4 v_tc3;
layout(location = 6) out float v_fog;

void main() {
  uint index = uint(gl_VertexIndex);
  bool points = t.y != 0.0;
  uint vi = points ? index >> 2 : index;
  VOut c = cv[uint(base.x) + vi];
  vec4 pos = c.pos;
  vec4 tc[4] = c.tc;
  vec4 d0 = unpackUnorm4x8(c.d0), d1 = unpackUnorm4x8(c.d1);
  float fog = c.fog, psize = c.psize;
  float b = t.x;
  if (base.y >= 0 && b < 1.0 && vi < uint(base.z)) {
    VOut p = pv[uint(base.y) + vi];
    // A vertex that crossed the eye plane between the frames keeps this frame's position.
    if ((p.pos.w > 0.0) == (pos.w > 0.0)) pos = mix(p.pos, pos, b);
    for (int i = 0; i < 4; i++) tc[i] = mix(p.tc[i], tc[i], b);
    d0 = floor(mix(unpackUnorm4x8(p.d0), d0, b) * 255.0 + 0.5) / 255.0;
    d1 = floor(mix(unpackUnorm4x8(p.d1), d1, b) * 255.0 + 0.5) / 255.0;
    fog = mix(p.fog, fog, b);
    psize = mix(p.psize, psize, b);
  }
  if (points) {  // corner k of the point's square
    uint k = index & 3u;
    float sx = float(k & 1u), sy = float(k >> 1);
    float s = max(psize, pt.x);
    if (pt.y > 0.0) s = min(s, pt.y);
    pos.x += (2.0 * sx - 1.0) * s / t.z * pos.w;
    pos.y -= (2.0 * sy - 1.0) * s / t.w * pos.w;
    if (t.y >= 2.0)
      for (int i = 0; i < 4; i++) tc[i] = vec4(sx, sy, 0.0, 1.0);
  }
  gl_Position = pos;
  v_diffuse = base.w != 0 ? vec4(1.0, 0.0, 1.0, 1.0) : d0;
  v_specular = d1;
  v_tc0 = tc[0];
  v_tc1 = tc[1];
  v_tc2 = tc[2];
  v_tc3 = tc[3];
  v_fog = fog;
}
