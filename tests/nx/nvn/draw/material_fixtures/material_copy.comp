#version 450
// Copies the first words each binding reads into the output, 16 words per
// binding: the support buffer's viewport scale, the constant data, a uniform
// block, a mapped and an unmapped storage slot, the driver constants'
// storage table entry of slot 0.
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform support_buffer_block { vec4 w[87]; } support_buffer;
layout(set = 0, binding = 1) uniform cp_c0_block { uvec4 w[256]; } cp_c0;
layout(set = 0, binding = 2) uniform cp_c1_block { uvec4 w[4]; } cp_c1;
layout(set = 0, binding = 3) uniform cp_c4_block { uvec4 w[4]; } cp_c4;
layout(set = 1, binding = 0) readonly buffer cp_s0_block { uint w[]; } cp_s0;
layout(set = 1, binding = 1) readonly buffer cp_s1_block { uint w[]; } cp_s1;
layout(set = 1, binding = 2) buffer cp_out_block { uint w[]; } cp_out;
void main() {
    vec4 scale = support_buffer.w[9];
    cp_out.w[0] = floatBitsToUint(scale.x);
    cp_out.w[1] = floatBitsToUint(scale.y);
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) {
            cp_out.w[16 + 4 * i + k] = cp_c1.w[i][k];
            cp_out.w[32 + 4 * i + k] = cp_c4.w[i][k];
            cp_out.w[80 + 4 * i + k] = cp_c0.w[49 + i][k];
        }
    }
    for (int i = 0; i < 16; ++i) {
        cp_out.w[48 + i] = cp_s0.w[i];
        cp_out.w[64 + i] = cp_s1.w[i == 15 ? 16383 : i];
    }
}
