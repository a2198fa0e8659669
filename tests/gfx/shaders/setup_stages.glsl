const ivec4 color_op[4] = ivec4[4](ivec4(4, 2, 0, 0), ivec4(0, 0, 0, 0), ivec4(0, 0, 0, 0), ivec4(0, 0, 0, 0));
const ivec4 alpha_op[4] = ivec4[4](ivec4(4, 2, 0, 0), ivec4(0, 0, 0, 0), ivec4(0, 0, 0, 0), ivec4(0, 0, 0, 0));
const ivec4 stage_misc[4] = ivec4[4](ivec4(0, 1, 0, 0), ivec4(0, 0, 0, 0), ivec4(0, 0, 0, 0), ivec4(0, 0, 0, 0));
const ivec4 ps_rgb_in[2] = ivec4[2](ivec4(0, 0, 0, 0), ivec4(0, 0, 0, 0));
const ivec4 ps_rgb_out[2] = ivec4[2](ivec4(0, 0, 0, 0), ivec4(0, 0, 0, 0));
const ivec4 ps_a_in[2] = ivec4[2](ivec4(0, 0, 0, 0), ivec4(0, 0, 0, 0));
const ivec4 ps_a_out[2] = ivec4[2](ivec4(0, 0, 0, 0), ivec4(0, 0, 0, 0));
const ivec4 ps_final = ivec4(0, 0, 0, 0);
const ivec4 fog_mode = ivec4(1, 3, 0, 0);
#define alpha_test ivec4(1, 516, u_alpha_test.z, 0)
