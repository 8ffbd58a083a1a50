// BC3 by bounding box: the endpoints are the block's per-channel extremes,
// so flat icon art keeps its exact colours and every result is reproducible.
#include "nx/plat/prompt_bc3.h"

#include <algorithm>
#include <cstring>

namespace nx::plat {

namespace {

uint32_t to565(uint32_t r, uint32_t g, uint32_t b) {
    return (r * 31 + 127) / 255 << 11 | (g * 63 + 127) / 255 << 5 | (b * 31 + 127) / 255;
}

void expand565(uint32_t c, uint32_t out[3]) {
    out[0] = ((c >> 11) & 31) * 2156535u >> 18;
    out[1] = ((c >> 5) & 63) * 4244475u >> 20;
    out[2] = (c & 31) * 2156535u >> 18;
}

// What a decoder reads: the bits replicated into the low end.
void replicate565(uint32_t c, uint32_t out[3]) {
    const uint32_t r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
    out[0] = r << 3 | r >> 2;
    out[1] = g << 2 | g >> 4;
    out[2] = b << 3 | b >> 2;
}

void put_bits(uint8_t* bytes, uint64_t bits, size_t count) {
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
}

} // namespace

void encode_bc3_block(const uint8_t* pixels, size_t stride, uint8_t out[16]) {
    uint8_t px[16][4];
    for (int y = 0; y < 4; ++y) std::memcpy(px[y * 4], pixels + y * stride, 16);
    uint32_t lo[4] = {255, 255, 255, 255}, hi[4] = {0, 0, 0, 0};
    for (const auto& p : px)
        for (int ch = 0; ch < 4; ++ch) {
            lo[ch] = std::min<uint32_t>(lo[ch], p[ch]);
            hi[ch] = std::max<uint32_t>(hi[ch], p[ch]);
        }

    // Alpha: endpoint 0 the maximum, so a flat block reads in the 6-value mode.
    const uint32_t amax = hi[3], amin = lo[3];
    uint32_t palette[8] = {amax, amin};
    if (amin < amax) {
        for (uint32_t i = 1; i <= 6; ++i) palette[i + 1] = ((7 - i) * amax + i * amin) / 7;
    } else {
        for (uint32_t i = 1; i <= 4; ++i) palette[i + 1] = ((5 - i) * amax + i * amin) / 5;
        palette[6] = 0;
        palette[7] = 255;
    }
    uint64_t alpha_bits = 0;
    for (int p = 0; p < 16; ++p) {
        uint32_t best = 7, best_d = ~0u;
        for (int i = 7; i >= 0; --i) {
            const int32_t diff = static_cast<int32_t>(px[p][3]) - static_cast<int32_t>(palette[i]);
            const uint32_t d = static_cast<uint32_t>(diff < 0 ? -diff : diff);
            if (d <= best_d) { // the later test wins a tie
                best_d = d;
                best = static_cast<uint32_t>(i);
            }
        }
        alpha_bits |= uint64_t{best} << (3 * p);
    }
    out[0] = static_cast<uint8_t>(amax);
    out[1] = static_cast<uint8_t>(amin);
    put_bits(out + 2, alpha_bits, 6);

    const uint32_t c0 = to565(hi[0], hi[1], hi[2]);
    const uint32_t c1 = to565(lo[0], lo[1], lo[2]);
    // Channel-wise larger, so c0 >= c1 and the block decodes in 4-colour mode.
    uint32_t colours[4][3];
    expand565(c0, colours[0]);
    expand565(c1, colours[1]);
    for (int ch = 0; ch < 3; ++ch) {
        colours[2][ch] = (2 * colours[0][ch] + colours[1][ch]) / 3;
        colours[3][ch] = (colours[0][ch] + 2 * colours[1][ch]) / 3;
    }
    uint32_t colour_bits = 0;
    for (int p = 0; p < 16; ++p) {
        const auto distance = [&](int i) {
            uint32_t d = 0;
            for (int ch = 0; ch < 3; ++ch) {
                const int32_t diff =
                    static_cast<int32_t>(px[p][ch]) - static_cast<int32_t>(colours[i][ch]);
                d += static_cast<uint32_t>(diff * diff);
            }
            return d;
        };
        uint32_t best = 0, best_d = distance(0);
        for (int i : {3, 2, 1}) {
            const uint32_t d = distance(i);
            if (d < best_d) {
                best_d = d;
                best = static_cast<uint32_t>(i);
            }
        }
        colour_bits |= best << (2 * p);
    }
    put_bits(out + 8, c0, 2);
    put_bits(out + 10, c1, 2);
    put_bits(out + 12, colour_bits, 4);
}

std::vector<uint8_t> encode_bc3_image(const PromptCanvas& canvas) {
    const uint32_t bw = canvas.width / 4, bh = canvas.height / 4;
    std::vector<uint8_t> out(size_t{bw} * bh * kBc3BlockBytes);
    const auto* base = reinterpret_cast<const uint8_t*>(canvas.pixels.data());
    const size_t stride = size_t{canvas.width} * 4;
    for (uint32_t by = 0; by < bh; ++by)
        for (uint32_t bx = 0; bx < bw; ++bx)
            encode_bc3_block(base + size_t{by} * 4 * stride + size_t{bx} * 16, stride,
                             out.data() + (size_t{by} * bw + bx) * kBc3BlockBytes);
    return out;
}

bool decode_bc3_image(const uint8_t* texels, size_t size, uint32_t width, uint32_t height,
                      PromptCanvas& out) {
    if (!texels || width % 4 || height % 4 || size != size_t{width} * height) return false;
    out = PromptCanvas(width, height);
    const uint32_t bw = width / 4;
    for (uint32_t by = 0; by < height / 4; ++by)
        for (uint32_t bx = 0; bx < bw; ++bx) {
            const uint8_t* b = texels + (size_t{by} * bw + bx) * kBc3BlockBytes;
            uint32_t a[8] = {b[0], b[1]};
            if (a[0] > a[1]) {
                for (uint32_t i = 1; i <= 6; ++i) a[i + 1] = ((7 - i) * a[0] + i * a[1]) / 7;
            } else {
                for (uint32_t i = 1; i <= 4; ++i) a[i + 1] = ((5 - i) * a[0] + i * a[1]) / 5;
                a[6] = 0;
                a[7] = 255;
            }
            uint64_t abits = 0;
            for (int i = 0; i < 6; ++i) abits |= uint64_t{b[2 + i]} << (8 * i);
            const uint32_t c0 = b[8] | b[9] << 8, c1 = b[10] | b[11] << 8;
            uint32_t col[4][3];
            replicate565(c0, col[0]);
            replicate565(c1, col[1]);
            // BC3's colour half always reads in 4-colour mode.
            for (int ch = 0; ch < 3; ++ch) {
                col[2][ch] = (2 * col[0][ch] + col[1][ch]) / 3;
                col[3][ch] = (col[0][ch] + 2 * col[1][ch]) / 3;
            }
            const uint32_t cbits = b[12] | b[13] << 8 | b[14] << 16 | uint32_t{b[15]} << 24;
            for (int p = 0; p < 16; ++p) {
                const uint32_t* c = col[cbits >> (2 * p) & 3];
                const uint32_t alpha = a[abits >> (3 * p) & 7];
                out.pixels[size_t(by * 4 + p / 4) * width + bx * 4 + p % 4] =
                    c[0] | c[1] << 8 | c[2] << 16 | alpha << 24;
            }
        }
    return true;
}

} // namespace nx::plat
