#version 450
// Writes a triangle for storage_positions.vert: corners from the read-only buffer, scaled by the uniform.
layout(local_size_x = 3) in;
layout(set = 0, binding = 0) readonly buffer Corners { vec4 corners[]; };
layout(set = 1, binding = 0) writeonly buffer Out { vec4 v[]; };
layout(set = 2, binding = 0) uniform Params { vec4 scale; vec4 colour; };
void main() {
  uint i = gl_LocalInvocationID.x;
  v[i * 2] = vec4(corners[i].xy * scale.xy, 0.0, 1.0);
  v[i * 2 + 1] = colour;
}
