#version 450
// Position and colour, with one texture the vertex stage samples: a draw
// that reads a pass's output before its fragments do.
layout(set = 2, binding = 0) uniform sampler2D vp_t_tcb_8;
layout(location = 0) in vec4 position;
layout(location = 1) in vec4 color;
layout(location = 0) out vec4 v_color;
void main() {
    gl_Position = position;
    v_color = color + 0.0 * textureLod(vp_t_tcb_8, vec2(0.5), 0.0);
}
