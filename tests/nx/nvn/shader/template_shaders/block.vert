#version 450
// A block draw's vertex shader as the translator writes one: the per-draw
// transform is the first four vectors of the uniform block at set 0,
// binding 4 (constant buffer 3).
layout(location = 0) in vec3 position;
layout(set = 0, binding = 4, std140) uniform vp_c3 { vec4 data[4096]; } c3;
layout(location = 0) out vec4 colour;
void main() {
    vec4 p = vec4(position, 1.0);
    gl_Position = vec4(dot(c3.data[0], p), dot(c3.data[1], p), dot(c3.data[2], p),
                       dot(c3.data[3], p));
    // Each block's own colour, from its translation.
    colour = vec4(fract(abs(c3.data[0].w) * 7.0), fract(abs(c3.data[1].w) * 5.0),
                  0.5 + 0.5 * position.x, 1.0);
}
