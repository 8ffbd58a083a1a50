#version 450
// A rigid object placed by its model transform in the vertex stage's first
// uniform block (constant buffer 3), uploaded transposed as the game's are:
// each row gives one coordinate.
layout(set = 0, binding = 4, std140) uniform vp_c3 { vec4 data[4]; } c3;
layout(location = 0) in vec4 position;
layout(location = 0) out vec4 v_color;
void main() {
    vec4 p = vec4(position.xyz, 1.0);
    gl_Position = vec4(dot(c3.data[0], p), dot(c3.data[1], p), dot(c3.data[2], p),
                       dot(c3.data[3], p));
    v_color = vec4(1.0, 0.0, 0.0, 1.0);
}
