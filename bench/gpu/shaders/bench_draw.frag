#version 450
layout(set = 2, binding = 0) uniform sampler2D t0;
layout(set = 2, binding = 1) uniform sampler2D t1;
layout(set = 2, binding = 2) uniform sampler2D t2;
layout(set = 2, binding = 3) uniform sampler2D t3;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o;
void main() { o = texture(t0, v_uv) + texture(t1, v_uv) + texture(t2, v_uv) + texture(t3, v_uv); }
