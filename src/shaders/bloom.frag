#version 450
// Bloom, one full-screen pass in one of three modes (params.x): 0 the bright parts of the picture
// above the threshold params.y, 1 one direction (params.zw, a texel) of a 9-tap blur, 2 the glow
// times params.y, to be added onto the picture (alpha 0: the picture's alpha stays).
layout(set = 2, binding = 0) uniform sampler2D source;
layout(set = 3, binding = 0) uniform Params {
  vec4 params;
};
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o;

const float weights[5] = float[5](0.227027, 0.194595, 0.121622, 0.0540541, 0.0162162);

void main() {
  int mode = int(params.x + 0.5);
  if (mode == 0) {
    // The brightest of four texels around the point, so that thin bright lines survive the
    // quarter-size target.
    vec2 px = 1.0 / vec2(textureSize(source, 0));
    vec3 c = max(max(texture(source, v_uv + vec2(-px.x, -px.y)).rgb, texture(source, v_uv + vec2(px.x, -px.y)).rgb),
                 max(texture(source, v_uv + vec2(-px.x, px.y)).rgb, texture(source, v_uv + vec2(px.x, px.y)).rgb));
    float hi = max(c.r, max(c.g, c.b));
    float k = clamp((hi - params.y) / 0.1, 0.0, 1.0);
    o = vec4(c * k * k, 1.0);
  } else if (mode == 1) {
    vec3 c = texture(source, v_uv).rgb * weights[0];
    for (int i = 1; i < 5; i++)
      c += (texture(source, v_uv + float(i) * params.zw).rgb + texture(source, v_uv - float(i) * params.zw).rgb) *
           weights[i];
    o = vec4(c, 1.0);
  } else {
    o = vec4(texture(source, v_uv).rgb * params.y, 0.0);
  }
}
