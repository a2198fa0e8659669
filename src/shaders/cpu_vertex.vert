#version 450
// Draws from vertices made on the CPU: positions are already in clip space. With a blend partner
// the position moves between the partner's and this frame's; colours arrive as B, G, R, A bytes.
layout(location = 0) in vec4 in_pos;
layout(location = 1) in vec4 in_diffuse;
layout(location = 2) in vec4 in_specular;
layout(location = 3) in vec4 in_tc0;
layout(location = 4) in vec4 in_tc1;
layout(location = 5) in vec4 in_tc2;
layout(location = 6) in vec4 in_tc3;
layout(location = 7) in float in_fog;
layout(location = 8) in vec4 in_prev_pos;

// x blend factor t, y 1 with a paired partner vertex, z tint, w 1 with reversed depth.
layout(set = 1, binding = 0, std140) uniform Blend { vec4 blend; };

layout(location = 0) out vec4 v_diffuse;
layout(location = 1) out vec4 v_specular;
layout(location = 2) out vec4 v_tc0;
layout(location = 3) out vec4 v_tc1;
layout(location = 4) out vec4 v_tc2;
layout(location = 5) out vec4 v_tc3;
layout(location = 6) out float v_fog;

void main() {
  vec4 pos = in_pos;
  // Only vertices on the same side of the eye plane are blended.
  if (blend.y != 0.0 && blend.x < 1.0 && ((in_prev_pos.w > 0.0) == (in_pos.w > 0.0)))
    pos = mix(in_prev_pos, in_pos, blend.x);
  if (blend.w != 0.0) pos.z = pos.w - pos.z;
  gl_Position = pos;
  v_diffuse = blend.z != 0.0 ? vec4(1.0, 0.0, 1.0, 1.0) : in_diffuse.bgra;
  v_specular = in_specular.bgra;
  v_tc0 = in_tc0;
  v_tc1 = in_tc1;
  v_tc2 = in_tc2;
  v_tc3 = in_tc3;
  v_fog = in_fog;
}
