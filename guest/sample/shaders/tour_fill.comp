#version 450
// The renderer tour's compute step: its uniform block's colour (constant
// buffer 3) into its storage buffer, times a factor of 1 read from the
// support buffer, which a dispatch stages afresh every time.
layout(local_size_x = 1) in;
layout(set = 0, binding = 0, std140) uniform support_buffer_block {
    vec4 w[87];
} support_buffer;
layout(set = 0, binding = 4, std140) uniform cp_c3_block {
    vec4 colour;
} cp_c3;
layout(set = 1, binding = 0, std430) buffer cp_s0_block {
    vec4 w[];
} cp_s0;
void main() {
    // 1 whatever the support buffer holds: step(0, x) is 1 for x >= 0 and NaN.
    cp_s0.w[0] = cp_c3.colour * step(0.0, abs(support_buffer.w[12].x));
}
