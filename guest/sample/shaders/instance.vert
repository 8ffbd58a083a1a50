#version 450
// The sample's background instance: a square placed by its model transform in
// the vertex stage's first uniform block (constant buffer 3), uploaded
// transposed as the game's are, so each of its rows gives one coordinate.
layout(set = 0, binding = 4, std140) uniform vp_c3 { vec4 data[4096]; } c3;
layout(location = 0) in vec2 position;
layout(location = 0) out vec2 uv;
void main() {
    vec4 p = vec4(position, 0.0, 1.0);
    uv = vec2(0.0);
    gl_Position = vec4(dot(c3.data[0], p), dot(c3.data[1], p), dot(c3.data[2], p),
                       dot(c3.data[3], p));
}
