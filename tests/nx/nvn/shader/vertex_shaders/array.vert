#version 450
// Three locations from 1.
layout(location = 1) in vec4 arr[3];
void main() { gl_Position = arr[0] + arr[1] + arr[2]; }
