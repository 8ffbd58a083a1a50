#version 450
// The sample's picture placed by its model transform in the vertex stage's
// first uniform block (constant buffer 3), uploaded transposed as the game's
// are, so each row gives one coordinate. The frame binds the identity: the
// corners land where the plain picture's do.
layout(set = 0, binding = 4, std140) uniform vp_c3 { vec4 data[4096]; } c3;
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 0) out vec2 uv_out;
void main() {
    vec4 p = vec4(position, 0.0, 1.0);
    uv_out = uv;
    gl_Position = vec4(dot(c3.data[0], p), dot(c3.data[1], p), dot(c3.data[2], p),
                       dot(c3.data[3], p));
}
