// The host overlay's canvas: the items the picker drew this frame (text and
// rectangles), rasterised into 1920x1080 premultiplied RGBA. The canvas is
// redrawn only when the items changed, and text is rasterised by GDI once per
// size and text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nx::nvn {

inline constexpr uint32_t kOverlayWidth = 1920;
inline constexpr uint32_t kOverlayHeight = 1080;
inline constexpr uint64_t kOverlayBytes = uint64_t{kOverlayWidth} * kOverlayHeight * 4;

struct OverlayItem {
    float x = 0, y = 0;   // top-left, canvas pixels
    float width = 0;      // 0 for text
    float height = 0;     // or the text size
    uint32_t colour = 0;  // 0xRRGGBBAA
    std::string text;     // empty for a rectangle
    bool is_text = false; // from the text callback (its text may be empty)
};

struct OverlayCanvas {
    std::vector<uint8_t> pixels; // R, G, B, A rows of 7,680 bytes; empty until first drawn
    uint64_t hash = 0;           // of the items that produced it
    uint64_t generation = 0;     // raised at every redraw
};

struct OverlayCoverage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> coverage; // one byte per pixel, row-major
};

// This frame's items, in callback order; emptied by the pass before the
// picker draws.
std::vector<OverlayItem>& overlay_items();

// FNV-1a 64 over each item's x, y, width, height and colour (20 bytes), then
// its text.
uint64_t hash_overlay_items(const std::vector<OverlayItem>& items);

// Redraws the canvas from the items unless they hash as the canvas already
// does; true when it was redrawn.
bool update_overlay_canvas(const std::vector<OverlayItem>& items);
const OverlayCanvas& overlay_canvas();

// The cached coverage of the text at that size (below 9 drawn at 8), with its
// key ("<size>:<text>").
const OverlayCoverage& overlay_text_coverage(int32_t size, const std::string& text);
std::string overlay_text_key(float size, const std::string& text);
size_t overlay_text_cache_size();

} // namespace nx::nvn
