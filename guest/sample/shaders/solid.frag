#version 450
// A solid yellow the sample loads but never draws with: the replacement a
// fragment-shader swap can name.
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;
void main() {
    colour = vec4(1.0, 1.0, 0.0, 1.0);
}
