#version 450
layout(location = 0) in vec4 in_pos;
layout(location = 1) in vec4 in_colour;
layout(location = 0) out vec4 v_colour;
void main() {
  v_colour = in_colour;
  gl_Position = in_pos;
}
