// The prompt drawing kit and its BC3 encoder: shapes by their pixel rules,
// the font by its measures, and the encoder bit for bit against a reference
// written here from the block rules.
#include "nx/plat/prompt_bc3.h"
#include "nx/plat/prompt_canvas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>

namespace nx::plat {
namespace {

// Checks the prompt drawing functions and the BC3 encoder by exact pixels and bytes. The canvas
// tests draw in one opaque colour, then probe single pixels or use ink_box to find the extent and
// number of pixels of that colour. The encoder tests feed blocks to encode_bc3_block and compare
// them with reference_block, or send a small canvas through encoding and decoding. Pixels hold red
// in the lowest byte and alpha in the highest, so this colour is opaque red. Random input comes
// from a fixed seed, so a failing block number can be reproduced.
constexpr uint32_t kInk = 0xFF0000FF;

struct Box {
    // The start values make the first match set all four edges. With no match x1 stays below x0
    // and count stays 0.
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1; // inclusive
    int count = 0;
};

// Matches the exact value only, so a pixel of the same colour with another alpha is not counted.
Box ink_box(const PromptCanvas& c, uint32_t colour) {
    Box b;
    for (uint32_t y = 0; y < c.height; ++y)
        for (uint32_t x = 0; x < c.width; ++x)
            if (c.at(int(x), int(y)) == colour) {
                b.x0 = std::min(b.x0, int(x));
                b.y0 = std::min(b.y0, int(y));
                b.x1 = std::max(b.x1, int(x));
                b.y1 = std::max(b.y1, int(y));
                ++b.count;
            }
    return b;
}

TEST(PromptCanvas, TextMeasuresAndBlankCharacters) {
    PromptCanvas c(64, 32);
    // Height 14 is seven cells of 2 pixels. Each character advances six cells and the last gap is
    // not counted, so the ink covers columns 10 to 43.
    draw_text(c, "SPC", 10, 4, 14, kInk);
    const Box b = ink_box(c, kInk);
    EXPECT_EQ(b.x0, 10);
    EXPECT_EQ(b.x1 - b.x0 + 1, 34) << "(6 x 3 - 1) cells of 2";
    EXPECT_EQ(b.y1 - b.y0 + 1, 14);
    EXPECT_EQ(text_width(3, 14), 34.0f);

    PromptCanvas tab(64, 32), t(64, 32);
    draw_text(tab, "Tab", 3, 3, 21, kInk);
    draw_text(t, "T", 3, 3, 21, kInk);
    EXPECT_EQ(tab.pixels, t.pixels) << "lower case draws nothing";
    PromptCanvas advanced(64, 32), direct(64, 32);
    // At height 7 a cell is one pixel, so the blank "a" moves the "1" from column 3 to column 9.
    draw_text(advanced, "a1", 3, 3, 7, kInk);
    draw_text(direct, "1", 9, 3, 7, kInk);
    EXPECT_EQ(advanced.pixels, direct.pixels) << "a blank character still advances";
}

TEST(PromptCanvas, PolygonVerticesOnRowCentres) {
    // A diamond whose four vertices lie on row centres: every row fills
    // exactly its columns from ceil(x0) to below x1.
    PromptCanvas c(24, 16);
    fill_polygon(c, {{10, 2.5f}, {15, 7.5f}, {10, 12.5f}, {5, 7.5f}}, kInk);
    for (int y = 0; y < 16; ++y) {
        // Distance of the row's centre from the middle of the diamond. Row 4 has t = 3 and fills
        // columns 8 to 11; rows 2 and 12 have t = 5 and an empty span, 10 up to below 10.
        const float t = std::fabs(float(y) + 0.5f - 7.5f);
        for (int x = 0; x < 24; ++x) {
            const bool inside =
                y >= 2 && y <= 12 && float(x) >= std::ceil(5 + t) && float(x) < 15 - t;
            ASSERT_EQ(c.at(x, y) == kInk, inside) << x << "," << y;
        }
    }
    EXPECT_EQ(ink_box(c, kInk).x1, 14);
    // A concave dent touching a row centre from above keeps both sides.
    PromptCanvas v(24, 16);
    // The dent's tip lies on the centre of row 7, so the spans 2 to 12 and 12 to 22 meet there and
    // must both be filled. One row higher the edges are at about 10.2 and 13.8, which leaves
    // column 12 open.
    fill_polygon(v, {{2, 2}, {12, 7.5f}, {22, 2}, {22, 12}, {2, 12}}, kInk);
    for (int x = 2; x < 22; ++x) EXPECT_EQ(v.at(x, 7), kInk) << x;
    EXPECT_EQ(v.at(12, 6), 0u);
}

TEST(PromptCanvas, DiscsLinesAndClipping) {
    PromptCanvas line(32, 32), disc(32, 32);
    // A thickness of 7 corresponds to the disc's radius of 3.5.
    draw_thick_line(line, {12.3f, 9.8f}, {12.3f, 9.8f}, 7, kInk);
    fill_disc(disc, 12.3f, 9.8f, 3.5f, kInk);
    EXPECT_EQ(line.pixels, disc.pixels) << "length 0 is one disc";
    // The area is about 38.5 pixels, so 30 leaves room for the rounding at the rim.
    EXPECT_GT(ink_box(disc, kInk).count, 30);

    PromptCanvas edge(8, 8);
    fill_disc(edge, -1, -1, 4, kInk);
    fill_disc(edge, 9, 9, 4, kInk);
    draw_thick_line(edge, {-20, 4}, {30, 4}, 2, kInk);
    // The lower edge at 0.4 stays above the centre of row 0, so this shape fills no row although
    // it covers the canvas's whole width.
    fill_polygon(edge, {{-10, -10}, {20, -10}, {20, 0.4f}, {-10, 0.4f}}, kInk);
    fill_rect(edge, -3, 6, 100, 100, kInk);
    EXPECT_EQ(edge.at(0, 0), kInk);
    EXPECT_EQ(edge.at(7, 7), kInk);
    EXPECT_EQ(edge.at(4, 4), kInk);
    // The line covers heights 3 to 5 and the rectangle starts at row 6, so row 2 must stay empty
    // here.
    EXPECT_EQ(edge.at(4, 2), 0u);
    // Shapes reaching past the edges must leave the canvas at its 8 x 8 pixels.
    EXPECT_EQ(edge.pixels.size(), 64u);
}

TEST(PromptCanvas, ImageFit) {
    PromptCanvas c(16, 16);
    std::fill(c.pixels.begin(), c.pixels.end(), kInk);
    PromptImage clear{4, 4, std::vector<uint32_t>(16, 0x00FFFFFF)};
    // The 4 x 4 image is doubled and fills the 8 x 8 rectangle, replacing what was there instead
    // of blending over it.
    EXPECT_TRUE(draw_image_fit(c, clear, 2, 2, 8, 8));
    EXPECT_EQ(c.at(5, 5), 0u) << "transparent stays transparent";
    EXPECT_EQ(c.at(1, 1), kInk) << "outside the rectangle";
    EXPECT_EQ(ink_box(c, kInk).count, 256 - 64);

    // Straight alpha: a transparent black tap weakens alpha, never the colour.
    PromptImage half{2, 1, {0xFF0000FF, 0x00000000}};
    PromptCanvas f(16, 16);
    // The scale is the smaller of 8 / 2 and 8 / 1, so the image becomes 8 x 4 and sits in rows 2
    // to 5. The rows above and below it are cleared.
    EXPECT_TRUE(draw_image_fit(f, half, 0, 0, 8, 8));
    EXPECT_EQ(f.at(0, 1), 0u) << "an 8x4 target centred: rows 0 and 1 cleared";
    EXPECT_EQ(f.at(0, 2), 0xFF0000FFu);
    for (int x = 0; x < 8; ++x) {
        const uint32_t p = f.at(x, 3);
        if (p == 0) continue;
        // Columns between the red and the clear pixel may have any alpha, but the colour bits must
        // stay pure red; mixing in the black would darken them.
        EXPECT_EQ(p & 0xFFFFFF, 0x0000FFu) << x;
    }
    EXPECT_EQ(f.at(7, 3), 0u);
    EXPECT_EQ(f.at(0, 6), 0u);
    // An image with no pixels is refused.
    EXPECT_FALSE(draw_image_fit(f, PromptImage{}, 0, 0, 8, 8));
}

TEST(PromptCanvas, KeyCapAndBadge) {
    PromptCanvas c(64, 64);
    std::fill(c.pixels.begin(), c.pixels.end(), kInk);
    draw_key_cap(c, "ESC", 4, 4, 40, 24);
    EXPECT_EQ(c.at(4, 4), 0u);
    EXPECT_EQ(c.at(5, 6), kPromptLight);
    EXPECT_EQ(c.at(6, 7), kPromptDark);
    // The cap covers columns 4 to 43, so column 44 is the first one it must leave alone.
    EXPECT_EQ(c.at(4 + 40, 4), kInk);
    Box label = ink_box(c, kPromptLight);
    // The straight border parts make up 2 * 38 + 2 * 20 = 116 pixels; only label pixels can bring
    // the count above that.
    EXPECT_GT(label.count, 2 * (40 - 2) + 2 * (24 - 4)) << "a label inside the border";

    PromptCanvas b(64, 64);
    draw_button_badge(b, 6, false, 0, 0, 40, 24); // a bar with "LB"
    EXPECT_EQ(b.at(0, 1), kPromptLight);
    EXPECT_EQ(b.at(2, 3), kPromptDark);
    PromptCanvas d(64, 64);
    draw_button_badge(d, 1, true, 0, 0, 32, 32); // a disc with a cross
    EXPECT_EQ(d.at(0, 0), 0u);
    EXPECT_EQ(d.at(16, 1), kPromptLight);
    EXPECT_EQ(d.at(16, 16), kPromptLight) << "the cross's centre";
    // Between the rim and the cross the disc must show its dark fill.
    EXPECT_EQ(d.at(16, 8), kPromptDark);
}

TEST(PromptCanvas, FallbackControllerProbes) {
    // Control 12 is the highlighted one, so both sticks can be probed without a ring around them.
    const PromptCanvas c = draw_fallback_controller(12);
    EXPECT_EQ(c.width, 1024u);
    EXPECT_EQ(c.at(300, 355), kPromptStickCentre);
    EXPECT_EQ(c.at(441, 355), kPromptStickCentre);
    EXPECT_EQ(c.at(370, 200), kPromptLight) << "the body";
    EXPECT_EQ(c.at(370, 250), kPromptGrey) << "the touch pad";
    EXPECT_EQ(c.at(370, 222), kPromptAccent);
    EXPECT_EQ(c.at(0, 0), 0u);
    struct Probe {
        uint32_t control;
        int cx, cy, radius;
    };
    // Each probe gives a control's expected ring by centre and radius, in canvas pixels.
    for (const Probe& p : {Probe{12, 229, 292, 40}, Probe{4, 300, 355, 40}, Probe{0, 541, 292, 27},
                           Probe{9, 509, 182, 29}}) {
        const PromptCanvas h = draw_fallback_controller(p.control);
        // Tests the ring right, left, below and above its centre, in that order.
        for (int q = 0; q < 4; ++q) {
            const int x = p.cx + (q == 0 ? p.radius : q == 1 ? -p.radius : 0);
            const int y = p.cy + (q == 2 ? p.radius : q == 3 ? -p.radius : 0);
            EXPECT_EQ(h.at(x, y), kPromptRing) << p.control << " " << q;
        }
        // No ring pixel may lie more than 5 outside the radius: for control 12, columns 184 to
        // 274.
        const Box ring = ink_box(h, kPromptRing);
        EXPECT_GE(ring.x0, p.cx - p.radius - 5);
        EXPECT_LE(ring.x1, p.cx + p.radius + 5);
        EXPECT_GE(ring.y0, p.cy - p.radius - 5);
        EXPECT_LE(ring.y1, p.cy + p.radius + 5);
    }
}

// The block rules written out once more, declaratively: the nearest palette
// value, with the lowest index among equals for alpha; for colour index 0
// unless another is strictly nearer, then the first nearest of 3, 2, 1.
std::array<uint8_t, 16> reference_block(const std::array<std::array<uint8_t, 4>, 16>& px) {
    std::array<uint8_t, 16> out{};
    // Lowest and highest value of each channel on its own; the endpoints built from them need not
    // be a colour that occurs in the block.
    int lo[4] = {255, 255, 255, 255}, hi[4] = {0, 0, 0, 0};
    for (const auto& p : px)
        for (int ch = 0; ch < 4; ++ch) {
            lo[ch] = std::min<int>(lo[ch], p[ch]);
            hi[ch] = std::max<int>(hi[ch], p[ch]);
        }
    int pal[8];
    pal[0] = hi[3];
    pal[1] = lo[3];
    // A larger first endpoint selects six steps between the two: 255 and 0 give (6 * 255) / 7 =
    // 218 for index 2. Equal endpoints select four steps plus fixed 0 and 255.
    if (lo[3] < hi[3]) {
        const int w[6][2] = {{6, 1}, {5, 2}, {4, 3}, {3, 4}, {2, 5}, {1, 6}};
        for (int i = 0; i < 6; ++i) pal[2 + i] = (w[i][0] * hi[3] + w[i][1] * lo[3]) / 7;
    } else {
        const int w[4][2] = {{4, 1}, {3, 2}, {2, 3}, {1, 4}};
        for (int i = 0; i < 4; ++i) pal[2 + i] = (w[i][0] * hi[3] + w[i][1] * lo[3]) / 5;
        pal[6] = 0;
        pal[7] = 255;
    }
    out[0] = uint8_t(hi[3]);
    out[1] = uint8_t(lo[3]);
    std::array<int, 16> aidx{};
    for (int p = 0; p < 16; ++p) {
        int best_d = 1000;
        for (int i = 0; i < 8; ++i) best_d = std::min(best_d, std::abs(px[p][3] - pal[i]));
        for (int i = 0; i < 8; ++i)
            if (std::abs(px[p][3] - pal[i]) == best_d) {
                aidx[p] = i;
                break;
            }
    }
    // Three bits per pixel, lowest first, run on across byte borders. Pixel 5 starts at bit 15, so
    // it takes the top bit of out[3] and the two lowest of out[4].
    for (int p = 0; p < 16; ++p)
        for (int bit = 0; bit < 3; ++bit)
            if (aidx[p] >> bit & 1) out[2 + (3 * p + bit) / 8] |= uint8_t(1 << ((3 * p + bit) % 8));

    // Rounds to the nearest level: 128 in 31 levels is (3968 + 127) / 255 = 16.
    auto q = [](int v, int levels) { return (v * levels + 127) / 255; };
    const int e0 = q(hi[0], 31) << 11 | q(hi[1], 63) << 5 | q(hi[2], 31);
    const int e1 = q(lo[0], 31) << 11 | q(lo[1], 63) << 5 | q(lo[2], 31);
    const int c0 = std::max(e0, e1), c1 = std::min(e0, e1);
    // The encoder's model of the decoder's palette rounds its expansion down.
    auto expand = [](int c, int rgb[3]) {
        // Five-bit 16 becomes 16 * 255 / 31 = 131 here, where rounding to nearest would give 132.
        // That one step can change which palette entry is nearest.
        rgb[0] = ((c >> 11) & 31) * 255 / 31;
        rgb[1] = ((c >> 5) & 63) * 255 / 63;
        rgb[2] = (c & 31) * 255 / 31;
    };
    int col[4][3];
    expand(c0, col[0]);
    expand(c1, col[1]);
    for (int ch = 0; ch < 3; ++ch) {
        col[2][ch] = (2 * col[0][ch] + col[1][ch]) / 3;
        col[3][ch] = (col[0][ch] + 2 * col[1][ch]) / 3;
    }
    // Both colour endpoints are stored low byte first.
    out[8] = uint8_t(c0);
    out[9] = uint8_t(c0 >> 8);
    out[10] = uint8_t(c1);
    out[11] = uint8_t(c1 >> 8);
    for (int p = 0; p < 16; ++p) {
        int d[4];
        for (int i = 0; i < 4; ++i) {
            d[i] = 0;
            for (int ch = 0; ch < 3; ++ch)
                d[i] += (px[p][ch] - col[i][ch]) * (px[p][ch] - col[i][ch]);
        }
        const int nearest = std::min({d[0], d[1], d[2], d[3]});
        int idx = 0;
        // With distances 9, 4, 4, 7 the indices 1 and 2 tie, and 2 is taken.
        if (d[0] != nearest) idx = d[3] == nearest ? 3 : d[2] == nearest ? 2 : 1;
        // One byte per row of four pixels, two bits each from the low end: pixel 6 goes to bits 4
        // and 5 of out[13].
        out[12 + p / 4] |= uint8_t(idx << (2 * (p % 4)));
    }
    return out;
}

TEST(PromptBc3, FlatOpaqueBlock) {
    std::array<uint32_t, 16> px;
    px.fill(0xFF3C7A19);
    uint8_t out[16];
    encode_bc3_block(reinterpret_cast<const uint8_t*>(px.data()), 16, out);
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out[1], 255);
    for (int i = 2; i < 8; ++i) EXPECT_EQ(out[i], 0) << i;
    // One colour gives two equal endpoints even though 565 can't hold it exactly. All palette
    // entries then tie, so each index is 0.
    EXPECT_EQ(out[8] | out[9] << 8, out[10] | out[11] << 8);
    for (int i = 12; i < 16; ++i) EXPECT_EQ(out[i], 0) << i;
}

TEST(PromptBc3, RandomBlocksMatchTheReference) {
    std::mt19937 rng(1234);
    for (int n = 0; n < 10000; ++n) {
        std::array<std::array<uint8_t, 4>, 16> px;
        // Kinds: any bytes, a few repeated values (ties), one alpha for all.
        const int kind = n % 3;
        std::array<uint8_t, 4> few[3];
        for (auto& f : few)
            for (auto& v : f) v = uint8_t(rng());
        const uint8_t flat_alpha = uint8_t(rng());
        for (auto& p : px) {
            // In kind 1 each channel picks its source separately, so the three base values mix
            // into more than three colours while values still repeat.
            for (int ch = 0; ch < 4; ++ch) p[ch] = kind == 1 ? few[rng() % 3][ch] : uint8_t(rng());
            // One alpha for the whole block makes its endpoints equal and reaches the encoder's
            // other alpha mode.
            if (kind == 2) p[3] = flat_alpha;
        }
        // Laid out in a wider image, so the stride is used.
        std::array<uint8_t, 4 * 4 * 12> image{};
        // Rows are 48 bytes apart and the block starts at byte 16, so pixel 5 lands at 48 + 16 + 4
        // = 68. The bytes around it stay 0 and would spoil the result if the stride were ignored.
        for (int p = 0; p < 16; ++p)
            std::memcpy(&image[(p / 4) * 48 + 16 + (p % 4) * 4], &px[p], 4);
        uint8_t out[16];
        encode_bc3_block(image.data() + 16, 48, out);
        const auto want = reference_block(px);
        ASSERT_EQ(std::memcmp(out, want.data(), 16), 0) << "block " << n;
    }
}

TEST(PromptBc3, ImageBlocksInRowOrderAndDecodeBack) {
    // Colours exact in 565 decode back exactly; each block keeps its place.
    PromptCanvas c(8, 8);
    const uint32_t colours[4] = {0xFF0000FF, 0xFF00FF00, 0x80FF0000, 0x00000000};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) c.pixels[y * 8 + x] = colours[(y / 4) * 2 + x / 4];
    const std::vector<uint8_t> bc3 = encode_bc3_image(c);
    // Four blocks of 16 bytes.
    ASSERT_EQ(bc3.size(), 64u);
    EXPECT_EQ(bc3[16 * 2], 0x80) << "block (0, 1) holds the half-alpha blue";
    PromptCanvas back;
    ASSERT_TRUE(decode_bc3_image(bc3.data(), bc3.size(), 8, 8, back));
    EXPECT_EQ(back.pixels, c.pixels);
    // One byte less than the four blocks need must be refused.
    EXPECT_FALSE(decode_bc3_image(bc3.data(), 63, 8, 8, back));
}

} // namespace
} // namespace nx::plat
