#version 450
// The sample's first picture: a textured quad placed by a uniform block.
layout(set = 0, binding = 4) uniform Placement { vec4 scale_offset; } placement;
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 0) out vec2 uv_out;
void main() {
    uv_out = uv;
    gl_Position = vec4(position * placement.scale_offset.xy + placement.scale_offset.zw, 0.0, 1.0);
}
