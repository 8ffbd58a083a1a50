#version 450
// The same transform read with a computed row index, through a copied
// pointer to the vector array.
layout(location = 0) in vec3 position;
layout(set = 0, binding = 4, std140) uniform vp_c3 { vec4 data[4096]; } c3;
layout(set = 0, binding = 5, std140) uniform vp_c4 { vec4 data[4096]; } c4;
void main() {
    vec4 p = vec4(position, 1.0);
    vec4 o;
    for (uint r = 0u; r < 4u; ++r) o[r] = dot(c3.data[r], p) + c4.data[r].x;
    gl_Position = o;
}
