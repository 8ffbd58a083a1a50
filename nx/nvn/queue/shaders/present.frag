#version 450
// The frame into the letterbox rectangle of the (turned) output, with the
// optional edge filter and the premultiplied overlay on top.
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;

layout(set = 0, binding = 0) uniform sampler2D frame;
layout(set = 0, binding = 1) uniform Unused { vec4 reserved; } unused;
layout(set = 0, binding = 2) uniform sampler2D overlay;

layout(push_constant) uniform Push {
    vec4 matrix;      // two columns of the orientation
    vec4 translation; // xy; z, w unused by the output
    vec4 letterbox;   // offset xy, size zw
    vec4 crop;        // source rectangle in texture coordinates
    vec4 texel;       // 1/W, 1/H, edge filter, overlay
} pc;

float luma(vec3 c) {
    return dot(c, vec3(0.299, 0.587, 0.114));
}

vec3 sample_clamped(vec2 s, vec2 lo, vec2 hi) {
    return textureLod(frame, clamp(s, lo, hi), 0.0).rgb;
}

void main() {
    const mat2 m = mat2(pc.matrix.xy, pc.matrix.zw);
    const vec2 q = m * uv + pc.translation.xy;
    const vec2 p = (q - pc.letterbox.xy) / pc.letterbox.zw;
    vec3 c = vec3(0.0);
    const bool inside = all(greaterThanEqual(p, vec2(0.0))) && all(lessThanEqual(p, vec2(1.0)));
    if (inside) {
        const vec2 s = pc.crop.xy + p * pc.crop.zw;
        if (pc.texel.z < 0.5) {
            c = texture(frame, s).rgb;
        } else {
            const vec2 t = pc.texel.xy;
            const vec2 lo = pc.crop.xy + 0.5 * t;
            const vec2 hi = pc.crop.xy + pc.crop.zw - 0.5 * t;
            const vec3 centre = sample_clamped(s, lo, hi);
            const float nw = luma(sample_clamped(s + vec2(-t.x, -t.y), lo, hi));
            const float ne = luma(sample_clamped(s + vec2(t.x, -t.y), lo, hi));
            const float sw = luma(sample_clamped(s + vec2(-t.x, t.y), lo, hi));
            const float se = luma(sample_clamped(s + vec2(t.x, t.y), lo, hi));
            const float m_ = luma(centre);
            const float lmin = min(m_, min(min(nw, ne), min(sw, se)));
            const float lmax = max(m_, max(max(nw, ne), max(sw, se)));
            if (lmax - lmin < max(1.0 / 32.0, lmax / 8.0)) {
                c = centre;
            } else {
                vec2 dir = vec2(-((nw + ne) - (sw + se)), (nw + sw) - (ne + se));
                const float reduce = max((nw + ne + sw + se) / 32.0, 1.0 / 128.0);
                dir = clamp(dir / (min(abs(dir.x), abs(dir.y)) + reduce), vec2(-8.0), vec2(8.0)) *
                      t;
                const vec3 a = 0.5 * (sample_clamped(s - dir / 6.0, lo, hi) +
                                      sample_clamped(s + dir / 6.0, lo, hi));
                const vec3 b = 0.5 * a + 0.25 * (sample_clamped(s - dir / 2.0, lo, hi) +
                                                 sample_clamped(s + dir / 2.0, lo, hi));
                const float lb = luma(b);
                c = lb < lmin || lb > lmax ? a : b;
            }
        }
    }
    if (pc.texel.w > 0.5 && inside) {
        const vec4 o = texture(overlay, p);
        c = o.rgb + c * (1.0 - o.a);
    }
    colour = vec4(c, 1.0);
}
