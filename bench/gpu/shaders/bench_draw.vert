#version 450
// Benchmark draw: two vertex uniform blocks.
layout(set = 1, binding = 0) uniform A { vec4 a[192]; };
layout(set = 1, binding = 1) uniform B { vec4 b[192]; };
layout(location = 0) out vec2 v_uv;
void main() {
  vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
  v_uv = p;
  gl_Position = vec4(p * 0.01 + a[0].xy + b[0].xy, 0.0, 1.0);
}
