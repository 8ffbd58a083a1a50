#version 450
// The same block read at a dynamic index: unbounded.
layout(set = 0, binding = 4, std140) uniform vp_c3 { vec4 data[4096]; } c3;
void main() {
    gl_Position = c3.data[0] + c3.data[gl_VertexIndex];
}
