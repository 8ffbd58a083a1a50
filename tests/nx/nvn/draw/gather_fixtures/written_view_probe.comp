#version 450
// Reads texel (0, 0) of one written 2D view, through a nearest sampler or
// as a storage image (eight-bit colour, or the 32-bit unsigned format of
// the compatibility road's storage dummy), into the buffer. Built once for
// each kind.
layout(local_size_x = 1) in;
layout(set = 0, binding = 1) buffer Result {
    vec4 value;
} result;
#if defined(STORAGE)
layout(set = 0, binding = 0, rgba8) uniform readonly image2D view;
vec4 fetch() { return imageLoad(view, ivec2(0, 0)); }
#elif defined(STORAGE_UINT)
layout(set = 0, binding = 0, r32ui) uniform readonly uimage2D view;
vec4 fetch() { return vec4(imageLoad(view, ivec2(0, 0))); }
#else
layout(set = 0, binding = 0) uniform sampler2D view;
vec4 fetch() { return textureLod(view, vec2(0.25, 0.25), 0.0); }
#endif
void main() {
    result.value = fetch();
}
