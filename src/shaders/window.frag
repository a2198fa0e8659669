#version 450
// The window pass: the picture scaled into the window, with FXAA or a soft vertical filter.
layout(set = 2, binding = 0) uniform sampler2D picture;
layout(set = 3, binding = 0) uniform Window {
  vec4 params;  // soft filter on, 1 / back-buffer height, FXAA on, 0
};
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o;

float luma(vec3 c) { return dot(c, vec3(0.299, 0.587, 0.114)); }

vec3 fxaa(vec2 uv, vec3 centre) {
  vec2 px = 1.0 / vec2(textureSize(picture, 0));
  float lm = luma(centre);
  float nw = luma(texture(picture, uv + vec2(-px.x, -px.y)).rgb);
  float ne = luma(texture(picture, uv + vec2(px.x, -px.y)).rgb);
  float sw = luma(texture(picture, uv + vec2(-px.x, px.y)).rgb);
  float se = luma(texture(picture, uv + vec2(px.x, px.y)).rgb);
  float lo = min(lm, min(min(nw, ne), min(sw, se)));
  float hi = max(lm, max(max(nw, ne), max(sw, se)));
  if (hi - lo < max(1.0 / 32.0, hi / 8.0)) return centre;
  vec2 dir = vec2((sw + se) - (nw + ne), (nw + sw) - (ne + se));
  float bias = max((nw + ne + sw + se) / 32.0, 1.0 / 128.0);
  dir = clamp(dir / (min(abs(dir.x), abs(dir.y)) + bias), -8.0, 8.0) * px;
  vec3 near = (texture(picture, uv - dir / 6.0).rgb + texture(picture, uv + dir / 6.0).rgb) / 2.0;
  vec3 wide = near / 2.0 + (texture(picture, uv - dir / 2.0).rgb + texture(picture, uv + dir / 2.0).rgb) / 4.0;
  float lw = luma(wide);
  return (lw < lo || lw > hi) ? near : wide;
}

void main() {
  vec4 c = texture(picture, v_uv);
  if (params.z != 0.0) c.rgb = fxaa(v_uv, c.rgb);
  if (params.x != 0.0)
    c = texture(picture, v_uv - vec2(0.0, params.y)) * 0.25 + c * 0.5 + texture(picture, v_uv + vec2(0.0, params.y)) * 0.25;
  o = c;
}
