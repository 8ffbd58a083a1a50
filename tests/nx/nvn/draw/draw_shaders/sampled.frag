#version 450
// The vertex colour, with one sampled texture the draw must gather.
layout(set = 2, binding = 0) uniform sampler2D fp_t_tcb_8;
layout(location = 0) in vec4 v_color;
layout(location = 0) out vec4 out_color;
void main() {
    out_color = v_color + 0.0 * texture(fp_t_tcb_8, vec2(0.5));
}
