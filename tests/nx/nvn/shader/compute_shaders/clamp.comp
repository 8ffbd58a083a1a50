#version 450
// A dynamic index into a set-0 uniform block of 4,096 entries.
layout(local_size_x = 1) in;
layout(set = 0, binding = 5, std140) uniform Block { vec4 arr[4096]; } block;
layout(set = 0, binding = 0, std430) buffer Io { uint index; uint pad[3]; vec4 value; } io;
void main() {
    io.value = block.arr[io.index];
}
