#version 450
layout(set = 3, binding = 0) uniform Colour { vec4 colour; };
layout(location = 0) in vec2 v_uv;  // from fullscreen.vert, unused
layout(location = 0) out vec4 o;
void main() { o = colour; }
