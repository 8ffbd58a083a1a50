#version 450
// The clear colour from the push constants; the Location is patched per slot.
layout(push_constant) uniform ClearColour {
    vec4 value;
} clear_colour;
layout(location = 0) out vec4 colour;
void main() {
    colour = clear_colour.value;
}
