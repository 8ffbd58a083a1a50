#version 450
// c[0] to c[5] by constant indices: 96 bytes.
layout(set = 0, binding = 4, std140) uniform vp_c3 { vec4 data[4096]; } c3;
void main() {
    gl_Position = c3.data[0] + c3.data[1] + c3.data[2] + c3.data[3] + c3.data[4] + c3.data[5].x;
}
