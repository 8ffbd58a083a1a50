// The prompt drawing kit. Float-to-pixel conversion truncates toward zero
// throughout, so the drawn art is the same on every machine.
#include "nx/plat/prompt_canvas.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace nx::plat {

namespace {

// 5 columns x 7 rows, row after row, '1' = ink: '0'..'9', then 'A'..'Z'.
constexpr const char* kGlyphs[36] = {
    "01110100011001110101110011000101110", // 0
    "00100011000010000100001000010001110", // 1
    "01110100010000100010001000100011111", // 2
    "11110000010000101110000010000111110", // 3
    "00010001100101010010111110001000010", // 4
    "11111100001000011110000010000111110", // 5
    "01110100001000011110100011000101110", // 6
    "11111000010001000100010000100001000", // 7
    "01110100011000101110100011000101110", // 8
    "01110100011000101111000010000101110", // 9
    "01110100011000111111100011000110001", // A
    "11110100011000111110100011000111110", // B
    "01111100001000010000100001000001111", // C
    "11110100011000110001100011000111110", // D
    "11111100001000011110100001000011111", // E
    "11111100001000011110100001000010000", // F
    "01111100001000010111100011000101111", // G
    "10001100011000111111100011000110001", // H
    "11111001000010000100001000010011111", // I
    "00111000100001000010100101001001100", // J
    "10001100101010011000101001001010001", // K
    "10000100001000010000100001000011111", // L
    "10001110111010110101100011000110001", // M
    "10001110011100110101100111001110001", // N
    "01110100011000110001100011000101110", // O
    "11110100011000111110100001000010000", // P
    "01110100011000110001101011001001101", // Q
    "11110100011000111110101001001010001", // R
    "01111100001000001110000010000111110", // S
    "11111001000010000100001000010000100", // T
    "10001100011000110001100011000101110", // U
    "10001100011000110001100010101000100", // V
    "10001100011000110101101011101110001", // W
    "10001100010101000100010101000110001", // X
    "10001100010101000100001000010000100", // Y
    "11111000010001000100010001000011111", // Z
};

// Null means no glyph, which covers lower-case letters, spaces and punctuation; draw_text then
// leaves a blank but still advances. Letters follow the ten digits, so 'A' is entry 10 and 'Z'
// entry 35.
const char* glyph_of(char ch) {
    if (ch >= '0' && ch <= '9') return kGlyphs[ch - '0'];
    if (ch >= 'A' && ch <= 'Z') return kGlyphs[10 + (ch - 'A')];
    return nullptr;
}

// Drops the fraction toward zero, so 0.9 and -0.9 both give 0. The value must fit an int, since
// the cast is undefined otherwise.
int trunc_int(float v) {
    return static_cast<int>(v);
}

void put(PromptCanvas& c, int x, int y, uint32_t colour) {
    // The sign is tested before the casts, because a negative coordinate has no meaning as an
    // unsigned one.
    if (x < 0 || y < 0 || static_cast<uint32_t>(x) >= c.width ||
        static_cast<uint32_t>(y) >= c.height)
        return;
    // Overwrites without blending, alpha included, so whatever is drawn later simply replaces what
    // lies under it.
    c.pixels[size_t(y) * c.width + size_t(x)] = colour;
}

// Rows and columns from `from` up to below `to`, clipped.
void fill_span_rect(PromptCanvas& c, int x0, int x1, int y0, int y1, uint32_t colour) {
    // After clipping, a span from -3 to 2 paints columns 0 and 1, and one wholly outside ends up
    // with its start at or past its end, so the loops do not run. The upper limits are compared as
    // int64_t because one side is signed and the other unsigned.
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min<int64_t>(x1, c.width);
    y1 = std::min<int64_t>(y1, c.height);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) c.pixels[size_t(y) * c.width + size_t(x)] = colour;
}

// Inclusive on both ends, as the picture's coordinates are given.
void fill_box(PromptCanvas& c, int x0, int x1, int y0, int y1, uint32_t colour) {
    // The added 1 turns the inclusive end into the exclusive one fill_span_rect expects: 205 to
    // 256 paints 52 columns.
    fill_span_rect(c, x0, x1 + 1, y0, y1 + 1, colour);
}

struct Labels {
    const char* plain;
    const char* playstation;
};
// Indexed by button number. The first four rows are read only without the PlayStation flag, as
// draw_button_symbol draws shapes for those buttons otherwise.
constexpr Labels kButtonLabels[10] = {{"B", "B"},   {"A", "A"},   {"Y", "Y"},   {"X", "X"},
                                      {"L3", "L3"}, {"R3", "R3"}, {"LB", "L1"}, {"RB", "R1"},
                                      {"LT", "L2"}, {"RT", "R2"}};

uint8_t channel(uint32_t pixel, int i) {
    return static_cast<uint8_t>(pixel >> (8 * i));
}

// Adding 0.5 before the truncating cast rounds to nearest, so 127.5 gives 128. The clamp comes
// after the addition, which keeps 255 from reaching 255.5 and beyond.
uint32_t clamp_byte(float v) {
    return static_cast<uint32_t>(std::clamp(v + 0.5f, 0.0f, 255.0f));
}

} // namespace

void fill_rect(PromptCanvas& c, int x, int y, int w, int h, uint32_t colour) {
    // The inset rectangles of key caps and badges can shrink to zero or below in a small box; they
    // then draw nothing.
    if (w <= 0 || h <= 0) return;
    fill_span_rect(c, x, x + w, y, y + h, colour);
}

void fill_disc(PromptCanvas& c, float cx, float cy, float r, uint32_t colour) {
    // The bounds only pick candidate pixels; the centre test below decides. With cy 10 and r 2,
    // rows 8 to 12 are visited, but row 12 has its centre 2.5 away and stays empty. Truncating a
    // negative bound up to 0 loses only pixels off the canvas.
    const int y0 = trunc_int(cy - r), y1 = trunc_int(cy + r);
    const int x0 = trunc_int(cx - r), x1 = trunc_int(cx + r);
    for (int j = y0; j <= y1; ++j) {
        const float dy = static_cast<float>(j) + 0.5f - cy;
        for (int k = x0; k <= x1; ++k) {
            const float dx = static_cast<float>(k) + 0.5f - cx;
            if (dx * dx + dy * dy <= r * r) put(c, k, j, colour);
        }
    }
}

void fill_polygon(PromptCanvas& c, const std::vector<PromptPoint>& p, uint32_t colour) {
    // Fewer than three points enclose nothing, and the read of p[0] below needs at least one.
    if (p.size() < 3) return;
    float min_y = p[0].second, max_y = p[0].second;
    for (const PromptPoint& q : p) {
        min_y = std::min(min_y, q.second);
        max_y = std::max(max_y, q.second);
    }
    std::vector<float> crossings;
    for (int i = trunc_int(min_y); i <= trunc_int(max_y); ++i) {
        if (i < 0 || static_cast<uint32_t>(i) >= c.height) continue;
        const float yc = static_cast<float>(i) + 0.5f;
        crossings.clear();
        for (size_t j = 0; j < p.size(); ++j) {
            // Each edge runs from the previous vertex to this one; vertex 0 pairs with the last,
            // which closes the outline without repeating a point.
            const PromptPoint& a = p[j == 0 ? p.size() - 1 : j - 1];
            const PromptPoint& b = p[j];
            // Half-open: an end on the row centre counts on one side only.
            if ((yc < a.second) == (yc < b.second)) continue;
            // The x where the edge meets the row centre. The divisor cannot be zero, because a
            // horizontal edge has both ends on the same side and was skipped above.
            crossings.push_back(a.first +
                                (yc - a.second) * (b.first - a.first) / (b.second - a.second));
        }
        std::sort(crossings.begin(), crossings.end());
        // Sorted crossings pair up as entry and exit. A span starts at the first whole x not left
        // of the entry and stops before the exit, so 2.3 to 5.0 paints columns 3 and 4, and two
        // shapes sharing an edge do not both paint its pixels.
        for (size_t k = 0; k + 1 < crossings.size(); k += 2)
            for (int x = static_cast<int>(std::ceil(crossings[k]));
                 static_cast<float>(x) < crossings[k + 1]; ++x)
                put(c, x, i, colour);
    }
}

void draw_thick_line(PromptCanvas& c, PromptPoint from, PromptPoint to, float width,
                     uint32_t colour) {
    const float dx = to.first - from.first, dy = to.second - from.second;
    // One step more than the whole pixels along the longer axis, so neighbouring discs lie less
    // than a pixel apart and leave no gaps. The added 1 also keeps the division by n valid for a
    // line of zero length.
    const int n = trunc_int(std::max(std::fabs(dx), std::fabs(dy))) + 1;
    for (int i = 0; i <= n; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(n);
        // Stamping discs gives round ends that reach half the width past both end points.
        fill_disc(c, from.first + dx * t, from.second + dy * t, width / 2.0f, colour);
    }
}

void draw_text(PromptCanvas& c, std::string_view text, float x, float y, float size,
               uint32_t colour) {
    const float cell = size / 7.0f;
    for (char ch : text) {
        if (const char* glyph = glyph_of(ch)) {
            for (int r = 0; r < 7; ++r)
                for (int q = 0; q < 5; ++q) {
                    if (glyph[r * 5 + q] != '1') continue;
                    // Edges are truncated separately, so cells of one glyph can differ by a pixel:
                    // at size 16 a cell is about 2.29 wide, and from x 219 the first column covers
                    // two pixels and the fourth three. Cells narrower than a pixel can vanish.
                    const float left = x + static_cast<float>(q) * cell;
                    const float top = y + static_cast<float>(r) * cell;
                    fill_span_rect(c, trunc_int(left), trunc_int(left + cell), trunc_int(top),
                                   trunc_int(top + cell), colour);
                }
        }
        // Five cells of glyph and one of spacing. text_width leaves out the spacing after the last
        // character, hence its 6n - 1.
        x += 6.0f * cell;
    }
}

bool draw_image_fit(PromptCanvas& c, const PromptImage& image, int x, int y, int w, int h) {
    fill_rect(c, x, y, w, h, 0);
    const uint32_t iw = image.width, ih = image.height;
    // tap indexes the pixels unchecked, so a vector shorter than width times height is refused
    // here; a longer one is accepted.
    if (iw == 0 || ih == 0 || image.pixels.size() < size_t{iw} * ih || w <= 0 || h <= 0)
        return false;
    // The smaller ratio keeps the proportions. A 128x64 image in a 64x64 box gets s = 0.5, so it
    // is drawn 64x32 with 16 cleared rows above and below. The minimum of 1 stops a very thin
    // image from vanishing and keeps tw and th valid as divisors.
    const float s = std::min(static_cast<float>(w) / static_cast<float>(iw),
                             static_cast<float>(h) / static_cast<float>(ih));
    const int tw = std::max(1, trunc_int(s * static_cast<float>(iw)));
    const int th = std::max(1, trunc_int(s * static_cast<float>(ih)));
    const int ox = x + (w - tw) / 2, oy = y + (h - th) / 2;
    // Coordinates past the border repeat the edge pixel. They are signed because the filter asks
    // for -1 at the top and left.
    const auto tap = [&](int64_t tx, int64_t ty) {
        tx = std::clamp<int64_t>(tx, 0, iw - 1);
        ty = std::clamp<int64_t>(ty, 0, ih - 1);
        return image.pixels[size_t(ty) * iw + size_t(tx)];
    };
    for (int j = 0; j < th; ++j) {
        // Maps pixel centre to pixel centre. For 2 source rows drawn as 4, row 0 samples at 2 *
        // 0.5 / 4 - 0.5 = -0.25.
        const float sy =
            static_cast<float>(ih) * (static_cast<float>(j) + 0.5f) / static_cast<float>(th) - 0.5f;
        // Needs floor, not truncation: -0.25 must give row -1 with fraction 0.75, or the weights
        // would go negative.
        const float fy0 = std::floor(sy);
        const float fy = sy - fy0;
        for (int k = 0; k < tw; ++k) {
            const float sx =
                static_cast<float>(iw) * (static_cast<float>(k) + 0.5f) / static_cast<float>(tw) -
                0.5f;
            const float fx0 = std::floor(sx);
            const float fx = sx - fx0;
            const int64_t tx = static_cast<int64_t>(fx0), ty = static_cast<int64_t>(fy0);
            const uint32_t taps[4] = {tap(tx, ty), tap(tx + 1, ty), tap(tx, ty + 1),
                                      tap(tx + 1, ty + 1)};
            const float weights[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
            float a = 0, sums[3] = {0, 0, 0};
            for (int t = 0; t < 4; ++t) {
                // Colour counts in proportion to its alpha, so the hidden colour of clear pixels
                // does not bleed into edges. Halfway between opaque red and clear black, a is
                // 127.5 and the red sum divided by a is still 255: full red at alpha 128, not dark
                // red.
                const float wa = weights[t] * static_cast<float>(channel(taps[t], 3));
                a += wa;
                for (int ch = 0; ch < 3; ++ch)
                    sums[ch] += wa * static_cast<float>(channel(taps[t], ch));
            }
            // Also keeps the divisions below from dividing by zero.
            if (a <= 0) continue; // stays cleared
            const uint32_t pixel = clamp_byte(sums[0] / a) | clamp_byte(sums[1] / a) << 8 |
                                   clamp_byte(sums[2] / a) << 16 | clamp_byte(a) << 24;
            put(c, ox + k, oy + j, pixel);
        }
    }
    return true;
}

void draw_key_cap(PromptCanvas& c, std::string_view label, int x, int y, int w, int h) {
    fill_rect(c, x, y, w, h, 0);
    // The dark face is inset one pixel further than the light one, which leaves a one-pixel light
    // outline.
    fill_rect(c, x + 1, y + 2, w - 2, h - 4, kPromptLight);
    fill_rect(c, x + 2, y + 3, w - 4, h - 6, kPromptDark);
    // The label's width in font cells, 17 for three characters. An empty label would give -1, so
    // the floor of 1 protects the division.
    const int u = std::max(1, 6 * static_cast<int>(label.size()) - 1);
    // The largest text size that fits both ways: text_width solved for the size with w - 5
    // available, and 60% of the height. Three characters on a 40x30 cap give min(14.4, 18) = 14.4.
    const float m = std::min(static_cast<float>(w - 5) * 7.0f / static_cast<float>(u),
                             0.6f * static_cast<float>(h));
    draw_text(c, label, static_cast<float>(x) + (static_cast<float>(w) - u * m / 7.0f) / 2.0f,
              static_cast<float>(y) + (static_cast<float>(h) - m) / 2.0f, m, kPromptLight);
}

void draw_button_symbol(PromptCanvas& c, uint32_t b, bool playstation, float x, float y, float s,
                        uint32_t colour, uint32_t inner) {
    // The stroke never gets thinner than a pixel. g is half the extent of a shape, so shapes span
    // 0.78 of s.
    const float d = std::max(0.085f * s, 1.0f);
    const float g = 0.39f * s;
    const auto stroke = [&](float x0, float y0, float x1, float y1) {
        draw_thick_line(c, {x0, y0}, {x1, y1}, d, colour);
    };
    if (playstation && b <= 3) {
        switch (b) {
        case 0:
            fill_disc(c, x, y, g, colour);
            // The ring is a full disc with its middle painted over, so inner must match the
            // background behind the symbol. No other shape uses it.
            fill_disc(c, x, y, g - d, inner);
            break;
        case 1:
            stroke(x - g, y - g, x + g, y + g);
            stroke(x - g, y + g, x + g, y - g);
            break;
        case 2:
            stroke(x, y - g, x - g, y + g);
            stroke(x - g, y + g, x + g, y + g);
            stroke(x + g, y + g, x, y - g);
            break;
        default:
            stroke(x - g, y - g, x + g, y - g);
            stroke(x + g, y - g, x + g, y + g);
            stroke(x + g, y + g, x - g, y + g);
            stroke(x - g, y + g, x - g, y - g);
            break;
        }
        return;
    }
    if (b <= 9) {
        const std::string_view label =
            playstation ? kButtonLabels[b].playstation : kButtonLabels[b].plain;
        // Two characters need the smaller factor: 11 cells at 0.62 come to about 0.97 of s, while
        // a single character at 0.8 is about 0.57 wide.
        const float size = s * (label.size() == 1 ? 0.8f : 0.62f);
        draw_text(c, label, x - text_width(label.size(), size) / 2.0f, y - size / 2.0f, size,
                  colour);
    } else if (b == 10) {
        for (float dy : {-0.65f * g, 0.0f, 0.65f * g}) stroke(x - g, y + dy, x + g, y + dy);
    } else if (b == 11) {
        // Two opposite corner brackets, top left and bottom right, with arms 1.2 g long.
        stroke(x - g, y - g, x + 0.2f * g, y - g);
        stroke(x - g, y - g, x - g, y + 0.2f * g);
        stroke(x - 0.2f * g, y + g, x + g, y + g);
        stroke(x + g, y - 0.2f * g, x + g, y + g);
    } else if (b <= 15) {
        // Left, up, right, down for buttons 12 to 15, with y growing downward. (px, py) is the
        // direction turned a quarter, so the tip lies g ahead and the base 0.6 g behind, 0.65 g to
        // either side. Numbers above 15 draw nothing.
        static constexpr float kDirections[4][2] = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}};
        const float ux = kDirections[b - 12][0], uy = kDirections[b - 12][1];
        const float px = -uy, py = ux;
        fill_polygon(c,
                     {{x + g * ux, y + g * uy},
                      {x - 0.6f * g * ux + 0.65f * g * px, y - 0.6f * g * uy + 0.65f * g * py},
                      {x - 0.6f * g * ux - 0.65f * g * px, y - 0.6f * g * uy - 0.65f * g * py}},
                     colour);
    }
}

void draw_button_badge(PromptCanvas& c, uint32_t b, bool playstation, int x, int y, int w, int h) {
    fill_rect(c, x, y, w, h, 0);
    const float cx = static_cast<float>(x) + static_cast<float>(w) / 2.0f;
    const float cy = static_cast<float>(y) + static_cast<float>(h) / 2.0f;
    float size;
    // Buttons 4 to 9 carry two-character labels and get a wide plate if the box is at least as
    // wide as it is high; everything else gets a round badge sized by the shorter side.
    if (w < h || b < 4 || b > 9) {
        const float u = static_cast<float>(std::min(w, h));
        fill_disc(c, cx, cy, 0.48f * u, kPromptLight);
        fill_disc(c, cx, cy, std::max(0.48f * u - 1.5f, 0.0f), kPromptDark);
        size = 0.7f * u;
    } else {
        fill_rect(c, x, y + 1, w, h - 2, kPromptLight);
        fill_rect(c, x + 2, y + 3, w - 4, h - 6, kPromptDark);
        // draw_button_symbol scales two-character labels by 0.62, so the text ends up at most
        // about 0.83 of the width and 0.67 of the height.
        size = std::min(0.85f * static_cast<float>(w), 1.08f * static_cast<float>(h));
    }
    draw_button_symbol(c, b, playstation, cx, cy, size, kPromptLight, kPromptDark);
}

PromptCanvas draw_fallback_controller(uint32_t highlighted) {
    // Drawing order matters from here on, since each shape replaces the pixels beneath it.
    // Coordinates are canvas pixels.
    PromptCanvas c(1024, 1024);
    fill_polygon(c,
                 {{186, 222},
                  {250, 195},
                  {490, 195},
                  {554, 222},
                  {610, 464},
                  {584, 504},
                  {545, 496},
                  {471, 391},
                  {269, 391},
                  {195, 496},
                  {156, 504},
                  {130, 464}},
                 kPromptLight);
    fill_polygon(c,
                 {{227, 235},
                  {290, 215},
                  {450, 215},
                  {513, 235},
                  {478, 361},
                  {440, 407},
                  {300, 407},
                  {262, 361}},
                 kPromptDark);
    fill_polygon(c, {{289, 226}, {451, 226}, {441, 293}, {299, 293}}, kPromptGrey);
    draw_thick_line(c, {285, 222}, {455, 222}, 5, kPromptAccent);
    fill_polygon(c, {{194, 215}, {261, 197}, {273, 214}, {196, 241}}, kPromptDark);
    fill_polygon(c, {{479, 197}, {546, 215}, {544, 241}, {467, 214}}, kPromptDark);
    fill_box(c, 205, 256, 168, 197, kPromptGrey);
    fill_box(c, 483, 534, 168, 197, kPromptGrey);
    draw_text(c, "L2", 219, 175, 16, kPromptLight);
    draw_text(c, "R2", 497, 175, 16, kPromptLight);
    draw_text(c, "L1", 207, 210, 16, kPromptLight);
    draw_text(c, "R1", 494, 210, 16, kPromptLight);
    for (float sx : {300.0f, 441.0f}) {
        fill_disc(c, sx, 355, 39, kPromptGrey);
        fill_disc(c, sx, 355, 32, kPromptDark);
        fill_disc(c, sx, 355, 24, kPromptStickCentre);
    }
    // Both grey bars come before both dark ones, so the dark bars merge in the middle and the
    // two-pixel grey edge follows only the outline of the cross.
    fill_box(c, 199, 258, 280, 303, kPromptGrey);
    fill_box(c, 217, 240, 262, 321, kPromptGrey);
    fill_box(c, 201, 256, 282, 301, kPromptDark);
    fill_box(c, 219, 238, 264, 319, kPromptDark);
    // In button order: right, bottom, top, left, which the loop passes on as the circle, cross,
    // triangle and square.
    static constexpr float kFace[4][2] = {{541, 292}, {512, 320}, {512, 264}, {483, 292}};
    for (uint32_t b = 0; b < 4; ++b) {
        fill_disc(c, kFace[b][0], kFace[b][1], 20, kPromptGrey);
        fill_disc(c, kFace[b][0], kFace[b][1], 17, kPromptDark);
        draw_button_symbol(c, b, true, kFace[b][0], kFace[b][1], 25, kPromptLight, kPromptDark);
    }
    fill_disc(c, 333, 307, 13, kPromptGrey);
    fill_disc(c, 407, 307, 13, kPromptGrey);
    // These marks have the proportions draw_button_symbol gives buttons 11 and 10 at size 14: the
    // stroke is 0.085 * 14 = 1.19 and g is 0.39 * 14 = 5.46, so the left edge is 333 - 5.46 =
    // 327.54.
    const float w = 1.19f;
    draw_thick_line(c, {327.54f, 301.54f}, {334.09f, 301.54f}, w, kPromptLight);
    draw_thick_line(c, {327.54f, 301.54f}, {327.54f, 308.09f}, w, kPromptLight);
    draw_thick_line(c, {331.91f, 312.46f}, {338.46f, 312.46f}, w, kPromptLight);
    draw_thick_line(c, {338.46f, 305.91f}, {338.46f, 312.46f}, w, kPromptLight);
    for (float ly : {303.45f, 307.0f, 310.55f})
        draw_thick_line(c, {401.54f, ly}, {412.46f, ly}, w, kPromptLight);

    struct Ring {
        float x, y, radius;
    };
    // Indexed by the highlighted control and tied to the coordinates above: the first four centres
    // repeat kFace, so moving a control means moving its ring too. Entry 12 circles the whole
    // D-pad rather than one arrow.
    static constexpr Ring kRings[13] = {
        {541, 292, 27}, {512, 320, 27}, {512, 264, 27}, {483, 292, 27}, {300, 355, 40},
        {441, 355, 40}, {231, 220, 32}, {509, 220, 32}, {231, 182, 29}, {509, 182, 29},
        {407, 307, 27}, {333, 307, 27}, {229, 292, 40}};
    // A value of 13 or more gives the plain picture with no ring.
    if (highlighted < 13) {
        const Ring& r = kRings[highlighted];
        // One disc of radius 4 every two degrees. On the widest ring, radius 40, their centres are
        // about 1.4 pixels apart, so the ring has no gaps.
        for (int i = 0; i < 180; ++i) {
            const double angle = 2.0 * i * std::numbers::pi / 180.0;
            fill_disc(c, r.x + r.radius * static_cast<float>(std::cos(angle)),
                      r.y + r.radius * static_cast<float>(std::sin(angle)), 4, kPromptRing);
        }
    }
    return c;
}

} // namespace nx::plat
