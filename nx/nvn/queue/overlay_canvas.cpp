/*
 * Turns the frame's overlay items into one pixel buffer, skipping the work when their hash matches
 * the canvas already drawn. A redraw starts from a transparent canvas and blends the items in list
 * order, so later ones cover earlier ones. Text passes through a cache of coverage bitmaps, which
 * GDI fills on a miss and the blend then tints with the item's colour. Canvas, cache and item list
 * are function-local statics allocated once and not freed here, and nothing in this code locks
 * them.
 */
#include "nx/nvn/queue/overlay_canvas.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace nx::nvn {
namespace {

constexpr size_t kTextCacheLimit = 2048;
// Together with the 4 pixels of margin added in rasterise, this makes the widest bitmap 1920, the
// canvas width; longer text is cut off at the bitmap's edge.
constexpr int32_t kMaxTextWidth = 1916;

std::unordered_map<std::string, OverlayCoverage>& text_cache() {
    static auto* const cache = new std::unordered_map<std::string, OverlayCoverage>;
    return *cache;
}

OverlayCanvas& canvas() {
    static auto* const instance = new OverlayCanvas;
    return *instance;
}

// Drops the fraction and raises small sizes to 8: 3.0 and 8.9 both give 8, 9.7 gives 9.
int32_t text_size(float height) {
    const int32_t size = static_cast<int32_t>(height);
    return size < 9 ? 8 : size;
}

std::wstring wide_from_utf8(const std::string& text) {
    if (text.empty()) return {};
    // The first call only measures. The length is passed explicitly, so the count includes no
    // terminator.
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

OverlayCoverage rasterise(int32_t size, const std::wstring& text) {
    OverlayCoverage out;
    if (text.empty()) return out;
    HDC dc = CreateCompatibleDC(nullptr);
    if (!dc) return out;
    // A negative height asks GDI for that character height rather than a cell height including
    // internal leading.
    HFONT font = CreateFontW(-size, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY,
                             DEFAULT_PITCH, L"Segoe UI");
    HGDIOBJ old_font = font ? SelectObject(dc, font) : nullptr;
    SIZE measured{};
    GetTextExtentPoint32W(dc, text.data(), static_cast<int>(text.size()), &measured);
    const int32_t width = std::min<int32_t>(std::max<int32_t>(measured.cx, 0), kMaxTextWidth) + 4;
    // The second operand keeps the bitmap usable even if measuring yields zero: size 8 still gets
    // 16 rows.
    const int32_t height = std::max<int32_t>(measured.cy + 4, size + 8);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height; // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap && bits) {
        HGDIOBJ old_bitmap = SelectObject(dc, bitmap);
        const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
        std::memset(bits, 0, pixels * 4);
        SetTextColor(dc, RGB(255, 255, 255));
        SetBkMode(dc, TRANSPARENT);
        TextOutW(dc, 0, 0, text.data(), static_cast<int>(text.size()));
        // GDI may batch drawing calls; the flush completes them before the bits are read directly
        // from memory.
        GdiFlush();
        out.width = static_cast<uint32_t>(width);
        out.height = static_cast<uint32_t>(height);
        out.coverage.resize(pixels);
        const uint8_t* p = static_cast<const uint8_t*>(bits);
        // White text on black makes the colour bytes the coverage itself. The fourth byte is
        // skipped because GDI text output does not supply alpha there.
        for (size_t i = 0; i < pixels; ++i)
            out.coverage[i] = std::max({p[4 * i], p[4 * i + 1], p[4 * i + 2]});
        // The bitmap, and later the font, must be out of the DC before being deleted, so the old
        // objects go back first.
        SelectObject(dc, old_bitmap);
    }
    if (bitmap) DeleteObject(bitmap);
    if (old_font) SelectObject(dc, old_font);
    if (font) DeleteObject(font);
    DeleteDC(dc);
    return out;
}

// Blends a straight colour onto a premultiplied channel. For src 255, a 128, dst 100: 128 + 49 =
// 177. The two terms cannot sum above 255.
uint8_t over(uint32_t src, uint32_t a, uint8_t dst) {
    return static_cast<uint8_t>(src * a / 255 + dst * (255 - a) / 255);
}

// Edges round outwards to whole pixels: x 10.2 with width 5 covers columns 10 to 15. Clamping
// leaves an empty range for a rectangle wholly off the canvas.
void draw_rect(std::vector<uint8_t>& px, const OverlayItem& item, bool first) {
    const int64_t x0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(item.x)));
    const int64_t x1 =
        std::min<int64_t>(kOverlayWidth, static_cast<int64_t>(std::ceil(item.x + item.width)));
    const int64_t y0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(item.y)));
    const int64_t y1 =
        std::min<int64_t>(kOverlayHeight, static_cast<int64_t>(std::ceil(item.y + item.height)));
    const uint32_t r = item.colour >> 24, g = (item.colour >> 16) & 0xFF,
                   b = (item.colour >> 8) & 0xFF, a = item.colour & 0xFF;
    for (int64_t y = y0; y < y1; ++y)
        for (int64_t x = x0; x < x1; ++x) {
            uint8_t* p = &px[(static_cast<size_t>(y) * kOverlayWidth + static_cast<size_t>(x)) * 4];
            // A shortcut with the same result as blending: under the first item the canvas is
            // still zero, and an opaque colour keeps nothing of what lies below.
            if (first || a == 255) {
                p[0] = static_cast<uint8_t>(r * a / 255);
                p[1] = static_cast<uint8_t>(g * a / 255);
                p[2] = static_cast<uint8_t>(b * a / 255);
                p[3] = static_cast<uint8_t>(a);
            } else {
                p[0] = over(r, a, p[0]);
                p[1] = over(g, a, p[1]);
                p[2] = over(b, a, p[2]);
                p[3] = static_cast<uint8_t>(a + p[3] * (255 - a) / 255);
            }
        }
}

void draw_text(std::vector<uint8_t>& px, const OverlayItem& item) {
    // The reference points into the cache, which a later lookup may clear, so it is used up within
    // this call.
    const OverlayCoverage& bitmap = overlay_text_coverage(text_size(item.height), item.text);
    const int64_t left = static_cast<int64_t>(std::floor(item.x));
    const int64_t top = static_cast<int64_t>(std::floor(item.y));
    const uint32_t r = item.colour >> 24, g = (item.colour >> 16) & 0xFF,
                   b = (item.colour >> 8) & 0xFF, alpha = item.colour & 0xFF;
    for (uint32_t by = 0; by < bitmap.height; ++by)
        for (uint32_t bx = 0; bx < bitmap.width; ++bx) {
            const uint32_t c = bitmap.coverage[size_t{by} * bitmap.width + bx];
            const int64_t x = left + bx, y = top + by;
            if (c == 0 || x < 0 || y < 0 || x >= kOverlayWidth || y >= kOverlayHeight) continue;
            uint8_t* p = &px[(static_cast<size_t>(y) * kOverlayWidth + static_cast<size_t>(x)) * 4];
            // Coverage scales the item's alpha: alpha 128 at coverage 128 gives 64.
            const uint32_t a = alpha * c / 255;
            p[0] = over(r, a, p[0]);
            p[1] = over(g, a, p[1]);
            p[2] = over(b, a, p[2]);
            p[3] = static_cast<uint8_t>(a + p[3] * (255 - a) / 255);
        }
}

} // namespace

std::vector<OverlayItem>& overlay_items() {
    static auto* const items = new std::vector<OverlayItem>;
    return *items;
}

uint64_t hash_overlay_items(const std::vector<OverlayItem>& items) {
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&](const void* data, size_t size) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    };
    for (const OverlayItem& item : items) {
        // Packing the fields into a plain byte array keeps struct padding out of the hash.
        uint8_t fixed[20];
        std::memcpy(fixed, &item.x, 4);
        std::memcpy(fixed + 4, &item.y, 4);
        std::memcpy(fixed + 8, &item.width, 4);
        std::memcpy(fixed + 12, &item.height, 4);
        std::memcpy(fixed + 16, &item.colour, 4);
        mix(fixed, sizeof fixed);
        mix(item.text.data(), item.text.size());
    }
    return h;
}

bool update_overlay_canvas(const std::vector<OverlayItem>& items) {
    OverlayCanvas& c = canvas();
    const uint64_t hash = hash_overlay_items(items);
    // The emptiness test forces the first draw whatever the hash; an empty item list then still
    // yields a full transparent canvas.
    if (hash == c.hash && !c.pixels.empty()) return false;
    c.hash = hash;
    c.pixels.assign(kOverlayBytes, 0);
    for (size_t i = 0; i < items.size(); ++i) {
        const OverlayItem& item = items[i];
        if (item.is_text)
            draw_text(c.pixels, item);
        else
            draw_rect(c.pixels, item, i == 0);
    }
    ++c.generation;
    return true;
}

const OverlayCanvas& overlay_canvas() {
    return canvas();
}

// The size is normalised first, so 3.0 and 8.5 share the prefix "8:" and therefore one bitmap.
std::string overlay_text_key(float size, const std::string& text) {
    return std::to_string(text_size(size)) + ":" + text;
}

const OverlayCoverage& overlay_text_coverage(int32_t size, const std::string& text) {
    auto& cache = text_cache();
    const std::string key = overlay_text_key(static_cast<float>(size), text);
    auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    OverlayCoverage bitmap = rasterise(text_size(static_cast<float>(size)), wide_from_utf8(text));
    // Checked before inserting, so the cache can reach 2049 entries; the next miss then drops them
    // all, ending every reference handed out earlier.
    if (cache.size() > kTextCacheLimit) cache.clear();
    return cache.emplace(key, std::move(bitmap)).first->second;
}

size_t overlay_text_cache_size() {
    return text_cache().size();
}

} // namespace nx::nvn
