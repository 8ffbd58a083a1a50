#version 450
// Positions from the vertex buffer, moved by the uniform block's offset; the
// instance picks the colour the fragment shader reads from push constants.
layout(location = 0) in vec2 position;
layout(set = 0, binding = 0) uniform Placement {
    vec2 offset;
} placement;
layout(location = 0) flat out int colour_index;

void main() {
    gl_Position = vec4(position + placement.offset, 0.0, 1.0);
    colour_index = gl_InstanceIndex;
}
