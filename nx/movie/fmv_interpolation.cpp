#include "nx/movie/fmv_interpolation.h"

#include "nx/core/env_switch.h"
#include "nx/movie/nv12_bgra.h"

#include <cstddef>

namespace nx::movie {

FmvInterpolation& fmv_interpolation() {
    // Used by codec, movie and replay threads until the process ends.
    static FmvInterpolation* const state = new FmvInterpolation;
    return *state;
}

SamplePosition sample_position(uint32_t i, uint32_t width, uint32_t height) {
    // Each of k1 and k2 takes every value 1..16 once, so the samples spread
    // over rows and columns alike, all inside the picture (k / 36 < 1/2).
    const uint64_t k1 = (7 * i) % 16 + 1;
    const uint64_t k2 = (5 * i) % 16 + 1;
    return {static_cast<uint32_t>(width * k2 / 36), static_cast<uint32_t>(height * k1 / 36)};
}

void nv12_samples(const uint8_t* nv12, uint32_t width, uint32_t height,
                  uint32_t samples[kFrameSamples]) {
    const uint8_t* chroma = nv12 + size_t{width} * height;
    for (uint32_t i = 0; i < kFrameSamples; ++i) {
        const SamplePosition p = sample_position(i, width, height);
        const uint8_t y = nv12[size_t{2 * p.cy} * width + 2 * p.cx];
        const uint8_t* uv = chroma + size_t{p.cy} * width + 2 * p.cx;
        samples[i] = bt601_pixel(y, uv[0], uv[1]);
    }
}

// switch VORELIN_TRACE_INTERPOLATION [off]: Present (any value): a line per recognised movie
// picture and per interpolated picture shown.
bool interpolation_trace_on() {
    static const bool on = nx::env::present("VORELIN_TRACE_INTERPOLATION");
    return on;
}

} // namespace nx::movie
