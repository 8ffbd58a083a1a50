#version 450
// The sample's story movie: its texture holds each pixel's bytes as B, G, R,
// A (the movie's conversion writes them so), read through an RGBA8 view.
layout(set = 2, binding = 0) uniform sampler2D movie;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;
void main() {
    colour = texture(movie, uv).bgra;
}
