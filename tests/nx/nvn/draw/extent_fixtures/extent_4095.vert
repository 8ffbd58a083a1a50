#version 450
// A block of 4,095 vectors is not the translator's shape: no extent.
layout(set = 0, binding = 4, std140) uniform vp_c3 { vec4 data[4095]; } c3;
void main() {
    gl_Position = c3.data[1];
}
