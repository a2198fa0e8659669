#version 450
// A depth texture samples its depth aspect into r.
layout(set = 2, binding = 0) uniform sampler2D depth;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o;
void main() { o = vec4(texture(depth, v_uv).r, 0.0, 0.0, 1.0); }
