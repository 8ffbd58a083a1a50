#version 450
// Declares more workgroup memory than the device allows; the control section
// says 100 bytes are used.
layout(local_size_x = 16) in;
layout(set = 0, binding = 0, std430) buffer Result { uint values[16]; } result;
shared uint s[12288];
void main() {
    uint i = gl_LocalInvocationIndex;
    s[i] = i * 3u + 1u;
    barrier();
    result.values[i] = s[(i + 1u) % 16u];
}
