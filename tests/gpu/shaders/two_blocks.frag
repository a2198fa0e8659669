#version 450
// Two 3 KiB uniform blocks: the result picks one element of each.
layout(set = 3, binding = 0) uniform A { vec4 a[192]; };
layout(set = 3, binding = 1) uniform B { vec4 b[192]; };
layout(location = 0) in vec2 v_uv;  // from fullscreen.vert, unused
layout(location = 0) out vec4 o;
void main() { o = vec4(a[191].x, b[0].y, b[100].z, a[7].w); }
