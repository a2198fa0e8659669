#version 450
// One triangle covering the target, made from the vertex index alone; texture coordinate 0,0 at
// the target's top left.
layout(location = 0) out vec2 v_uv;
void main() {
  vec2 p = vec2((gl_VertexIndex * 2) & 2, gl_VertexIndex & 2);
  v_uv = p;
  vec2 clip = p * 2.0 - 1.0;
  gl_Position = vec4(clip.x, -clip.y, 0.0, 1.0);
}
