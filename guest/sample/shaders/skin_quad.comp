#version 450
// The sample's skinning dispatch, in the game's plain skinning layout: each
// source vertex (position, normal, weights, joint indices) through its
// weighted palette matrices (three rows of an affine transform) into a
// 32-byte destination vertex of position and normal.
layout(local_size_x = 64) in;
layout(set = 0, binding = 4, std140) uniform cp_c3_block {
    uint count;
} arguments;
struct SourceVertex {
    vec4 position;
    vec4 normal;
    vec4 weights;
    uvec4 joints;
};
struct PaletteMatrix {
    vec4 rows[3];
    vec4 unused;
};
struct SkinnedVertex {
    vec4 position;
    vec4 normal;
};
layout(set = 1, binding = 0, std430) readonly buffer cp_s1_block {
    SourceVertex v[];
} source;
layout(set = 1, binding = 1, std430) readonly buffer cp_s0_block {
    PaletteMatrix m[];
} palette;
layout(set = 1, binding = 2, std430) writeonly buffer cp_s2_block {
    SkinnedVertex v[];
} destination;
void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= arguments.count) return;
    SourceVertex s = source.v[i];
    vec4 p = vec4(s.position.xyz, 1.0);
    vec3 position = vec3(0.0), normal = vec3(0.0);
    for (int k = 0; k < 4; ++k) {
        PaletteMatrix m = palette.m[s.joints[k]];
        position += s.weights[k] * vec3(dot(m.rows[0], p), dot(m.rows[1], p), dot(m.rows[2], p));
        normal += s.weights[k] * vec3(dot(m.rows[0].xyz, s.normal.xyz),
                                      dot(m.rows[1].xyz, s.normal.xyz),
                                      dot(m.rows[2].xyz, s.normal.xyz));
    }
    destination.v[i].position = vec4(position, 1.0);
    destination.v[i].normal = vec4(normal, 0.0);
}
