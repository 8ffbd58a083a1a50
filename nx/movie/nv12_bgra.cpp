#include "nx/movie/nv12_bgra.h"

#include <cstddef>

namespace nx::movie {

namespace {

inline uint8_t clamp_channel(int32_t value) {
    return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

// The chroma terms are shared by the two pixels of a pair; only luma differs.
struct Chroma {
    int32_t b, g, r;
};

inline Chroma chroma_terms(int32_t u, int32_t v) {
    return {516 * u - 70688, -100 * u - 208 * v + 34784, 409 * v - 56992};
}

inline void store_pixel(uint8_t* out, int32_t y, const Chroma& c) {
    const int32_t luma = 298 * y;
    out[0] = clamp_channel((luma + c.b) >> 8);
    out[1] = clamp_channel((luma + c.g) >> 8);
    out[2] = clamp_channel((luma + c.r) >> 8);
    out[3] = 255;
}

} // namespace

uint32_t bt601_pixel(uint8_t y, uint8_t u, uint8_t v) {
    uint8_t out[4];
    store_pixel(out, y, chroma_terms(u, v));
    return uint32_t{out[0]} | uint32_t{out[1]} << 8 | uint32_t{out[2]} << 16 |
           uint32_t{out[3]} << 24;
}

void nv12_to_bgra(const uint8_t* nv12, uint8_t* bgra, uint32_t width, uint32_t height) {
    const uint8_t* chroma_plane = nv12 + size_t{width} * height;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* luma = nv12 + size_t{y} * width;
        const uint8_t* chroma = chroma_plane + size_t{y / 2} * width;
        uint8_t* out = bgra + size_t{y} * width * 4;
        for (uint32_t x = 0; x + 1 < width; x += 2) {
            const Chroma c = chroma_terms(chroma[x], chroma[x + 1]);
            store_pixel(out + size_t{x} * 4, luma[x], c);
            store_pixel(out + size_t{x} * 4 + 4, luma[x + 1], c);
        }
    }
}

} // namespace nx::movie
