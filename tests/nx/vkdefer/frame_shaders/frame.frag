#version 450
// Eight colours, the whole 128 bytes the software driver allows for push
// constants, so that every byte of the record's value area is read.
layout(push_constant) uniform Colours {
    vec4 colour[8];
} colours;
layout(location = 0) flat in int colour_index;
layout(location = 0) out vec4 result;

void main() {
    result = colours.colour[colour_index] + colours.colour[colour_index + 2] +
             colours.colour[colour_index + 4] + colours.colour[colour_index + 6];
}
