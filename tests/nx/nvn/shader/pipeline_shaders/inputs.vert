#version 450
// Three inputs, so that a key can leave one without a stream.
layout(location = 0) in vec4 position;
layout(location = 1) in vec4 color;
layout(location = 2) in vec4 extra;
layout(location = 0) out vec4 v_color;
void main() {
    gl_Position = position + extra;
    v_color = color;
}
