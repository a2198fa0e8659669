const ivec4 color_op[4] = ivec4[4](ivec4(0, 0, 0, 0), ivec4(0, 0, 0, 0), ivec4(0, 0, 0, 0), ivec4(0, 0, 0, 0));
const ivec4 alpha_op[4] = ivec4[4](ivec4(0, 0, 0, 0), ivec4(0, 0, 0, 0), ivec4(0, 0, 0, 0), ivec4(0, 0, 0, 0));
const ivec4 stage_misc[4] = ivec4[4](ivec4(0, 1, 0, 0), ivec4(0, 0, 0, 0), ivec4(0, 0, 0, 0), ivec4(0, 0, 0, 0));
const ivec4 ps_rgb_in[2] = ivec4[2](ivec4(67633152, 0, 0, 0), ivec4(0, 0, 0, 0));
const ivec4 ps_rgb_out[2] = ivec4[2](ivec4(192, 0, 0, 0), ivec4(0, 0, 0, 0));
const ivec4 ps_a_in[2] = ivec4[2](ivec4(337117184, 0, 0, 0), ivec4(0, 0, 0, 0));
const ivec4 ps_a_out[2] = ivec4[2](ivec4(192, 0, 0, 0), ivec4(0, 0, 0, 0));
const ivec4 ps_final = ivec4(0, 0, 1, 1);
const ivec4 fog_mode = ivec4(0, 0, 0, 0);
#define alpha_test ivec4(0, 0, u_alpha_test.z, 0)
