#version 450
// One storage image of the view type IMAGE, written at COORD.
layout(local_size_x = 1) in;
layout(set = 0, binding = 0, r32ui) uniform writeonly IMAGE target;
void main() {
    imageStore(target, COORD, uvec4(7u));
}
