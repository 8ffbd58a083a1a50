#version 450
// The renderer tour's uniform cell: its colour from the fragment stage's
// first uniform block (constant buffer 3), staged at every draw.
layout(set = 0, binding = 22, std140) uniform fp_c3_block {
    vec4 colour;
} fp_c3;
layout(location = 0) out vec4 colour;
void main() {
    colour = fp_c3.colour;
}
