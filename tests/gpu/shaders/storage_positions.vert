#version 450
// Positions and colours from a storage buffer (vertex set 0), 2 vec4 per vertex.
layout(set = 0, binding = 0) readonly buffer Vertices { vec4 v[]; };
layout(location = 0) out vec4 v_colour;
void main() {
  gl_Position = v[gl_VertexIndex * 2];
  v_colour = v[gl_VertexIndex * 2 + 1];
}
