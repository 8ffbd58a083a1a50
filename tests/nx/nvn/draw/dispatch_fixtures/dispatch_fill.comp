#version 450
// Every invocation writes its index plus 0x100 into storage slot 0, so the
// words written show how many groups ran.
layout(local_size_x = 16) in;
layout(set = 1, binding = 0) buffer cp_s0_block { uint w[]; } cp_s0;
void main() {
    cp_s0.w[gl_GlobalInvocationID.x] = gl_GlobalInvocationID.x + 0x100u;
}
