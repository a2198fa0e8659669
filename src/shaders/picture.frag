#version 450
// The picture pass: the game's gamma table, then the player's picture controls.
layout(set = 2, binding = 0) uniform sampler2D source;
layout(set = 2, binding = 1) uniform sampler2D lut;  // 256 x 1: red, green, blue per entry
layout(set = 3, binding = 0) uniform Picture {
  vec4 pic;   // CRT on, brightness, contrast, gamma exponent
  vec4 pic2;  // saturation
};
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o;

float table(float v, int channel) {
  float u = (floor(clamp(v, 0.0, 1.0) * 255.0 + 0.5) + 0.5) / 256.0;
  return texture(lut, vec2(u, 0.5))[channel];
}

void main() {
  vec3 c = texture(source, v_uv).rgb;
  c = vec3(table(c.r, 0), table(c.g, 1), table(c.b, 2));
  if (pic.x != 0.0) c = pow(c, vec3(1.1363636));
  c = pow(c, vec3(pic.w));
  c = (c - 0.5) * pic.z + 0.5 + pic.y;
  float l = dot(c, vec3(0.299, 0.587, 0.114));
  c = mix(vec3(l), c, pic2.x);
  o = vec4(clamp(c, 0.0, 1.0), 1.0);
}
