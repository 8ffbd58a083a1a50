#version 450
// The sample's first picture: one texture, whose handle the resources record
// places in constant buffer 2.
layout(set = 2, binding = 0) uniform sampler2D picture;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;
void main() {
    colour = texture(picture, uv);
}
