#version 450
// The sample's first picture: the rectangle's corners in clip space (y up)
// with their texture coordinates.
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 0) out vec2 uv_out;
void main() {
    uv_out = uv;
    gl_Position = vec4(position, 0.0, 1.0);
}
