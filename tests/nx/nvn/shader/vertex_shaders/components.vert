#version 450
// One location read as two halves.
layout(location = 2, component = 0) in vec2 p;
layout(location = 2, component = 2) in vec2 q;
void main() { gl_Position = vec4(p, q); }
