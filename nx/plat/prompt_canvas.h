// The small drawing kit the prompt art is composed with: straight RGBA8
// pixels on the CPU, filled shapes, a 5x7 font, a fitted image blit, the
// drawn fallbacks for missing icons and the fallback controller picture.
// Every primitive clips to the canvas.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace nx::plat {

// Pixels are the bytes R, G, B, A; read as a little-endian u32, 0xAABBGGRR.
struct PromptCanvas {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> pixels; // row-major, top row first

    PromptCanvas() = default;
    PromptCanvas(uint32_t w, uint32_t h) : width(w), height(h), pixels(size_t{w} * h, 0) {}
    uint32_t at(int x, int y) const { return pixels[size_t(y) * width + size_t(x)]; }
};

// An RGBA8 image to blit: width x height pixels, rows top to bottom.
struct PromptImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> pixels;
};

inline constexpr uint32_t kPromptLight = 0xFFF5F2F0;
inline constexpr uint32_t kPromptDark = 0xFF201B19;
inline constexpr uint32_t kPromptGrey = 0xFF594F4B;
inline constexpr uint32_t kPromptSquare = 0xFF3C3D3C;
inline constexpr uint32_t kPromptRing = 0xFF7819FF;
inline constexpr uint32_t kPromptStickCentre = 0xFF3C3431;
inline constexpr uint32_t kPromptAccent = 0xFFFF7B32;

using PromptPoint = std::pair<float, float>;

// The integer rectangle (x, y, w, h), clipped.
void fill_rect(PromptCanvas& c, int x, int y, int w, int h, uint32_t colour);
// Every pixel whose centre lies within r of (cx, cy).
void fill_disc(PromptCanvas& c, float cx, float cy, float r, uint32_t colour);
// Even-odd fill at pixel-row centres; a vertex on a row centre crosses once.
void fill_polygon(PromptCanvas& c, const std::vector<PromptPoint>& points, uint32_t colour);
void draw_thick_line(PromptCanvas& c, PromptPoint from, PromptPoint to, float width,
                     uint32_t colour);
// Digits and capitals in 5x7 cells of size / 7; other characters advance blank.
void draw_text(PromptCanvas& c, std::string_view text, float x, float y, float size,
               uint32_t colour);
// The drawn width of `length` characters at `size`.
inline float text_width(size_t length, float size) {
    return (6.0f * static_cast<float>(length) - 1.0f) * size / 7.0f;
}
// Clears the rectangle and draws the image fitted and centred in it, with an
// alpha-weighted bilinear filter; false (the rectangle cleared) without one.
bool draw_image_fit(PromptCanvas& c, const PromptImage& image, int x, int y, int w, int h);

void draw_key_cap(PromptCanvas& c, std::string_view label, int x, int y, int w, int h);
// Console button 0..15: PlayStation shapes for 0..3 with the flag, labels,
// the menu and view marks and the D-pad arrows.
void draw_button_symbol(PromptCanvas& c, uint32_t button, bool playstation, float x, float y,
                        float size, uint32_t colour, uint32_t inner);
void draw_button_badge(PromptCanvas& c, uint32_t button, bool playstation, int x, int y, int w,
                       int h);
// A 1024x1024 controller picture with a ring around control 0..12.
PromptCanvas draw_fallback_controller(uint32_t highlighted);

} // namespace nx::plat
