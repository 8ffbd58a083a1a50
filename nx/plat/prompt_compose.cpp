// Prompt art composition: the game's sheet is decoded once onto a canvas,
// each icon slot is redrawn there, and only the slots' blocks go back
// through the encoder, so everything around the icons stays the game's own
// bytes.
#include "nx/plat/prompt_compose.h"

#include "nx/plat/prompt_artwork.h"
#include "nx/plat/prompt_bc3.h"
#include "nx/plat/renderer_link.h"
#include "nx/settings/settings_bindings.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

namespace nx::plat {

namespace {

// Limits on what an atlas file may claim; atlas_violation rejects a file that goes past one of
// them.
constexpr uint32_t kAtlasMaxImages = 4096;
constexpr uint32_t kAtlasMaxName = 512;
constexpr uint32_t kAtlasMaxSide = 1024;
// One 1024x1024 BC3 picture: 256 x 256 blocks of 16 bytes is 1,048,576 bytes. Four of them make up
// kTutorialArtBytes.
constexpr size_t kTutorialPictureBytes = 1024 * 1024;
constexpr uint32_t kDeviceLayouts = 5;
constexpr uint32_t kActions = 27;
// One past the last button index, 15. button_image_name answers it with an empty name, so an
// action without a button finds no image.
constexpr uint32_t kNoButton = 16;

// What has been read from the asset folder, kept for reuse. The mutex guards the override and both
// lazy reads. An override that is set but empty still counts as set: no folder is used then, and
// nothing is read.
struct FileState {
    std::mutex mutex;
    std::optional<std::wstring> folder_override;
    bool atlas_loaded = false;
    PromptAtlas atlas;
    bool tutorial_read[kDeviceLayouts]{};
    std::vector<uint8_t> tutorial[kDeviceLayouts];
    PromptArtDecoder decoder = &decode_bc3_image;
};

FileState& files() {
    static FileState state;
    return state;
}

// Call with the mutex held. It does not lock by itself, because its callers already hold the mutex
// and std::mutex cannot be locked twice by one thread.
std::wstring folder_in_use() {
    FileState& f = files();
    return f.folder_override ? *f.folder_override : asset_folder();
}

// For log lines only: each non-ASCII character becomes '?', so the result must not be used to open
// a file.
std::string narrow(const std::wstring& path) {
    std::string out;
    for (wchar_t c : path) out.push_back(c < 128 ? static_cast<char>(c) : '?');
    return out;
}

// The whole file, or nothing when it cannot be opened; `present` tells the two
// apart.
std::vector<uint8_t> read_file(const std::wstring& path, bool& present) {
    present = false;
    std::vector<uint8_t> bytes;
    if (path.empty()) return bytes;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return bytes;
    // Set as soon as the file opens, so a refused size or a failed read gives present with no
    // bytes. Callers then report the file as malformed instead of treating it as absent.
    present = true;
    LARGE_INTEGER size{};
    // Nothing read here is larger than a few tens of MiB; refuse absurd sizes.
    if (GetFileSizeEx(h, &size) && size.QuadPart >= 0 && size.QuadPart < (int64_t{1} << 31)) {
        bytes.resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        // A short read counts as a failure too: the buffer is emptied so that no caller parses a
        // partly filled one. The size limit above keeps the cast to DWORD exact.
        if (!bytes.empty() &&
            (!ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) ||
             got != bytes.size()))
            bytes.clear();
    }
    CloseHandle(h);
    return bytes;
}

// Reads little-endian fields, never past the end.
struct Reader {
    const std::vector<uint8_t>& bytes;
    size_t at = 0;
    // Cannot wrap below zero, since take moves `at` only after checking that the bytes are there.
    size_t left() const { return bytes.size() - at; }
    bool take(void* out, size_t n) {
        if (left() < n) return false;
        std::memcpy(out, bytes.data() + at, n);
        at += n;
        return true;
    }
    // Builds the number byte by byte, lowest first: 34 12 in the file gives 0x1234 whatever the
    // alignment. When too few bytes are left, v keeps its old value.
    template <typename T> bool value(T& v) {
        uint8_t raw[sizeof(T)];
        if (!take(raw, sizeof raw)) return false;
        v = 0;
        for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(T{raw[i]} << (8 * i));
        return true;
    }
};

// Parses the file into atlas and returns nullptr, or the reason it was refused: a literal or text
// written into `why`, so `why` must outlive the result. Images read before the fault stay in
// atlas, and the caller has to clear them. Each entry is name length, name, width, height, byte
// size and pixels.
const char* atlas_violation(const std::vector<uint8_t>& bytes, PromptAtlas& atlas, char* why,
                            size_t why_size) {
    Reader r{bytes};
    char magic[8];
    if (!r.take(magic, 8) || std::memcmp(magic, "VORRIMG1", 8) != 0) return "not a prompt atlas";
    uint32_t count = 0;
    if (!r.value(count)) return "cut short in its header";
    if (count > kAtlasMaxImages) {
        std::snprintf(why, why_size, "%u images, more than %u", count, kAtlasMaxImages);
        return why;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t name_length = 0, w = 0, h = 0;
        uint32_t byte_size = 0;
        std::string name;
        if (!r.value(name_length)) return "cut short";
        if (name_length < 1 || name_length > kAtlasMaxName) {
            std::snprintf(why, why_size, "image %u has a name of %u bytes", i, name_length);
            return why;
        }
        name.resize(name_length);
        if (!r.take(name.data(), name_length)) return "cut short";
        // Where char is signed, bytes from 0x80 up are negative, so this one test rejects them
        // together with embedded zeros.
        for (char c : name)
            if (c <= 0) {
                std::snprintf(why, why_size, "image %u has a name that is not ASCII", i);
                return why;
            }
        if (!r.value(w) || !r.value(h) || !r.value(byte_size)) return "cut short";
        // With both sides at most 1024, the product below is at most 4,194,304 and cannot overflow
        // 32 bits.
        if (w < 1 || h < 1 || w > kAtlasMaxSide || h > kAtlasMaxSide) {
            std::snprintf(why, why_size, "image %u is %ux%u", i, w, h);
            return why;
        }
        // The stored size is redundant and must agree with the sides at four bytes a pixel: 64x32
        // needs exactly 8192.
        if (byte_size != uint32_t{w} * h * 4) {
            std::snprintf(why, why_size, "image %u is %ux%u but holds %u bytes", i, w, h,
                          byte_size);
            return why;
        }
        // Checked against what the file holds before anything is allocated.
        if (r.left() < byte_size) return "cut short";
        PromptImage image{w, h, std::vector<uint32_t>(size_t{w} * h)};
        // Cannot fail after the check above. The bytes go into the pixels unconverted, so the
        // file's byte order is the canvas's order in memory.
        r.take(image.pixels.data(), byte_size);
        // For a repeated name emplace keeps the first image and drops the later one without
        // complaint.
        atlas.emplace(std::move(name), std::move(image));
    }
    // Bytes after the last counted image are ignored.
    return nullptr;
}

// Only actions 0..15 have a pad button; higher ones give kNoButton instead of reading past the
// array.
uint32_t button_of(const PromptInputs& in, uint32_t action) {
    return action < 16 ? in.buttons[action] : kNoButton;
}

// 0 stands for no key: key_image_name has no picture for it, so the lookup finds nothing.
uint16_t key_of(const PromptInputs& in, uint32_t action) {
    return action < kActions ? in.keys[action] : 0;
}

// The pointer leads into the loaded atlas and stays valid until use_prompt_asset_folder clears it;
// do not keep it across that call.
const PromptImage* find_image(const std::string& name) {
    if (name.empty()) return nullptr;
    const PromptAtlas& atlas = load_prompt_atlas();
    const auto it = atlas.find(name);
    return it == atlas.end() ? nullptr : &it->second;
}

const PromptImage* slot_image(const PromptInputs& in, uint32_t action) {
    // The two patch slots are filled from the sheet's own pixels, so they never look up a key or a
    // button.
    if (action == 16 || action == 17) return nullptr;
    if (in.keyboard) return find_image(key_image_name(key_of(in, action)));
    return find_image(button_image_name(in.layout_kind, button_of(in, action)));
}

// The blocks covering the rectangle, clipped to the image.
void encode_blocks(const PromptCanvas& canvas, int x, int y, int w, int h, uint8_t* texels,
                   bool colour_only) {
    const int bw = static_cast<int>(canvas.width / 4), bh = static_cast<int>(canvas.height / 4);
    // The start rounds down and the end rounds up, so partly covered blocks are included: x 6 with
    // w 5 gives blocks 1 and 2, which are pixels 4..11. Pixels of such a block outside the
    // rectangle are compressed again as well.
    const int bx0 = std::max(0, x / 4), by0 = std::max(0, y / 4);
    const int bx1 = std::min(bw, (x + w + 3) / 4), by1 = std::min(bh, (y + h + 3) / 4);
    const auto* base = reinterpret_cast<const uint8_t*>(canvas.pixels.data());
    const size_t stride = size_t{canvas.width} * 4;
    for (int by = by0; by < by1; ++by)
        for (int bx = bx0; bx < bx1; ++bx) {
            uint8_t block[kBc3BlockBytes];
            // A block starts 4 rows below the previous block row and 16 bytes (4 pixels of 4
            // bytes) right of its neighbour. The stride lets the encoder step down the canvas
            // rows.
            encode_bc3_block(base + size_t(by) * 4 * stride + size_t(bx) * 16, stride, block);
            uint8_t* out = texels + (size_t(by) * size_t(bw) + size_t(bx)) * kBc3BlockBytes;
            // A BC3 block holds alpha in its first 8 bytes and colour in its last 8, so copying
            // only the second half keeps the alpha already in texels.
            if (colour_only)
                std::memcpy(out + 8, block + 8, 8);
            else
                std::memcpy(out, block, kBc3BlockBytes);
        }
}

// Copies `rows` x `columns` blocks from block (sx, sy) of `from` to (dx, dy)
// of `to`, both `bw` blocks wide and `bh` high.
void copy_blocks(const uint8_t* from, uint8_t* to, int bw, int bh, int sx, int sy, int dx, int dy,
                 int columns, int rows) {
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < columns; ++i) {
            // Checked per block, because a column past bw would otherwise land in the next row of
            // blocks instead of being clipped.
            if (sx + i >= bw || dx + i >= bw || sy + j >= bh || dy + j >= bh) continue;
            std::memcpy(to + (size_t(dy + j) * size_t(bw) + size_t(dx + i)) * kBc3BlockBytes,
                        from + (size_t(sy + j) * size_t(bw) + size_t(sx + i)) * kBc3BlockBytes,
                        kBc3BlockBytes);
        }
}

// Works in two passes. The first draws the icons on the decoded canvas, the second encodes the
// slots' blocks into a copy of the source. Both choose by the same tests (slot_image,
// keeps_shoulder, gets_face_tile); if they disagreed, a slot could be drawn but not written, or
// written without being drawn.
void compose_sheet(const PromptArtworkEntry& entry, PromptArtworkCache& cache,
                   const PromptInputs& in) {
    const uint32_t id = entry.artwork_id;
    PromptCanvas canvas;
    // Starting from the source keeps blocks that no slot touches byte for byte, and gives a usable
    // result if the decode fails.
    cache.replacement = cache.source;
    if (!files().decoder(cache.source.data(), cache.source.size(), entry.width, entry.height,
                         canvas))
        return; // the game's own texels stay
    uint8_t* out = cache.replacement.data();
    const int bw = static_cast<int>(entry.width / 4), bh = static_cast<int>(entry.height / 4);
    // Empty for artwork 12, so both loops do nothing there and only the extra square at the end is
    // redrawn.
    const std::vector<PromptSlot> slots = prompt_slots(id, in.keyboard);

    // Artwork 5's shoulder slots stay the game's on a PlayStation pad with the
    // previous-tab action on its own button.
    const auto keeps_shoulder = [&](const PromptSlot& s) {
        return id == 5 && s.action == 6 && in.playstation && !in.keyboard && button_of(in, 6) == 6;
    };
    // These slots take ready-made blocks: the first pass leaves the canvas alone and the second
    // copies the tile in, unless the atlas has an image for the button.
    const auto gets_face_tile = [&](const PromptSlot& s) {
        return id == 11 && in.playstation && !in.keyboard && button_of(in, s.action) <= 3;
    };

    for (const PromptSlot& s : slots) {
        // Fills the slot by nearest-pixel scaling from the 83x61 area at (329, 131) of the same
        // canvas, mirrored left to right for action 17. With width 48, column 0 reads x 329 for
        // action 16, but x 329 + 47 * 83 / 48 = 410 for action 17.
        if (id == 9 && (s.action == 16 || s.action == 17)) {
            for (int j = 0; j < s.height; ++j)
                for (int k = 0; k < s.width; ++k) {
                    const int kk = s.action == 16 ? k : s.width - 1 - k;
                    const int sx = 329 + kk * 83 / s.width, sy = 131 + j * 61 / s.height;
                    const int tx = s.x + k, ty = s.y + j;
                    if (tx < 0 || ty < 0 || tx >= int(canvas.width) || ty >= int(canvas.height) ||
                        sx >= int(canvas.width) || sy >= int(canvas.height))
                        continue;
                    canvas.pixels[size_t(ty) * canvas.width + size_t(tx)] = canvas.at(sx, sy);
                }
            continue;
        }
        // Order matters: an atlas image wins over all the fallbacks, even for a shoulder slot that
        // would otherwise stay. The empty branch leaves the decoded pixels as they are and stops
        // the slot from reaching the badge.
        if (const PromptImage* image = slot_image(in, s.action)) {
            draw_image_fit(canvas, *image, s.x, s.y, s.width, s.height);
        } else if (keeps_shoulder(s)) {
        } else if (in.keyboard) {
            draw_key_cap(canvas, short_key_label(key_of(in, s.action)), s.x, s.y, s.width,
                         s.height);
        } else if (id == 11 && in.playstation) {
            const uint32_t b = button_of(in, s.action);
            if (b <= 3) continue; // a face tile goes there
            // Artwork 11's slots are all 32x32, so adding 16 gives the centre.
            const float cx = float(s.x + 16), cy = float(s.y + 16);
            fill_disc(canvas, cx, cy, 12, kPromptLight);
            draw_button_symbol(canvas, b, true, cx, cy, 21, kPromptDark, kPromptLight);
        } else {
            draw_button_badge(canvas, button_of(in, s.action), in.playstation, s.x, s.y, s.width,
                              s.height);
        }
    }

    // Asks slot_image again with the same inputs, so it reaches the same choice as the drawing
    // pass.
    for (const PromptSlot& s : slots) {
        const bool no_image = slot_image(in, s.action) == nullptr;
        if (no_image && gets_face_tile(s)) {
            // The tile is 8x8 blocks stored row by row, already compressed; block (i, j) begins at
            // (j * 8 + i) * 16 bytes.
            const uint8_t* tile = playstation_face_tile(button_of(in, s.action)).data();
            for (int j = 0; j < 8; ++j)
                for (int i = 0; i < 8; ++i) {
                    const int bx = s.x / 4 + i, by = s.y / 4 + j;
                    if (bx >= bw || by >= bh) continue;
                    std::memcpy(out + (size_t(by) * size_t(bw) + size_t(bx)) * kBc3BlockBytes,
                                tile + size_t(j * 8 + i) * kBc3BlockBytes, kBc3BlockBytes);
                }
            continue;
        }
        if (no_image && keeps_shoulder(s)) {
            // The upper slot at y 464 needs nothing, as the output already holds its blocks. The
            // lower one at y 512 receives a copy of them: column 684 / 4 = 171, row 116 to row
            // 128, and 10 x 6 blocks for 40x24 pixels. Reading from the source keeps the copy
            // independent of what was written so far.
            if (s.y == 512)
                copy_blocks(cache.source.data(), out, bw, bh, 171, 464 / 4, 171, 512 / 4, 10, 6);
            continue;
        }
        encode_blocks(canvas, s.x, s.y, s.width, s.height, out, false);
    }

    // The square shows action 20 on a keyboard and action 0's button on a pad; the action stored
    // in kPromptExtraSquare is not consulted.
    if (id == 5 || id == 12) {
        const PromptSlot& q = kPromptExtraSquare;
        // Paints over the old icon first, so that it does not show around or through the new one.
        fill_rect(canvas, q.x, q.y, q.width, q.height, kPromptSquare);
        const PromptImage* image =
            in.keyboard ? find_image(key_image_name(key_of(in, 20)))
                        : find_image(button_image_name(in.layout_kind, button_of(in, 0)));
        if (image) {
            draw_image_fit(canvas, *image, q.x, q.y, q.width, q.height);
        } else if (in.keyboard) {
            const std::string label = short_key_label(key_of(in, 20));
            // A label of n letters is 6n - 1 units wide, and a unit is size / 7 pixels.
            const float u = 6.0f * float(label.size()) - 1.0f;
            // Limits the text to 34 pixels wide and size 23. "ENT" has u = 17, so the size is 238
            // / 17 = 14 and the text is 34 pixels wide, starting at 380 - 17 = 363. The max keeps
            // the division positive for an empty label, where u is -1.
            const float size = std::min(238.0f / std::max(u, 1.0f), 23.0f);
            draw_text(canvas, label, 380.0f - u * size / 14.0f, 624.0f - size / 2.0f, size,
                      0xFFFFFFFF);
        } else {
            // (380, 624) is the middle of the 40x40 square at (360, 604).
            draw_button_symbol(canvas, button_of(in, 0), in.playstation, 380, 624, 40, 0xFFFFFFFF,
                               kPromptSquare);
        }
        // Over a drawn fallback the game's alpha stays: only colour changes.
        encode_blocks(canvas, q.x, q.y, q.width, q.height, out, image == nullptr);
    }
}

} // namespace

void add_prompt_slot(std::vector<PromptSlot>& slots, uint32_t action, int32_t x, int32_t y,
                     int32_t w, int32_t h) {
    slots.push_back(PromptSlot{action, x, y, w, h});
}

// Rectangles are in sheet pixels. Each position and size here is a multiple of 4, so a slot's
// blocks hold no pixel of its surroundings; keep new ones on that grid, or encode_blocks will
// recompress neighbouring art.
std::vector<PromptSlot> prompt_slots(uint32_t id, bool keyboard) {
    std::vector<PromptSlot> s;
    // Pairs the n-th action with the n-th x. The action iterator is not checked, so `actions` must
    // be at least as long as `xs`.
    const auto row = [&](std::initializer_list<uint32_t> actions, std::initializer_list<int32_t> xs,
                         int32_t y, int32_t w, int32_t h) {
        auto a = actions.begin();
        for (int32_t x : xs) add_prompt_slot(s, *a++, x, y, w, h);
    };
    switch (id) {
    case 5:
        add_prompt_slot(s, 6, 684, 464, 40, 24);
        add_prompt_slot(s, 6, 684, 512, 40, 24);
        add_prompt_slot(s, 10, 684, 352, 36, 40);
        add_prompt_slot(s, 10, 684, 404, 36, 36);
        add_prompt_slot(s, 2, 1384, 608, 52, 52);
        add_prompt_slot(s, 2, 1384, 680, 52, 52);
        break;
    case 6:
        add_prompt_slot(s, 3, 624, 136, 52, 56);
        add_prompt_slot(s, 2, 712, 184, 52, 56);
        break;
    case 7:
        for (int32_t y : {520, 564}) row({0, 2, 3, 1}, {488, 528, 568, 608}, y, 32, 32);
        add_prompt_slot(s, 7, 12, 360, 44, 24);
        add_prompt_slot(s, 7, 248, 280, 40, 24);
        add_prompt_slot(s, 10, 12, 400, 40, 36);
        add_prompt_slot(s, 10, 248, 324, 36, 36);
        add_prompt_slot(s, 0, 156, 400, 44, 48);
        break;
    case 8:
        row({2, 1, 2, 1, 0, 2, 3, 1, 1, 2}, {4, 44, 80, 120, 156, 196, 236, 276, 316, 356}, 140, 32,
            32);
        add_prompt_slot(s, 3, 588, 112, 36, 36);
        add_prompt_slot(s, 0, 628, 112, 36, 36);
        add_prompt_slot(s, 0, 692, 260, 32, 32);
        add_prompt_slot(s, 0, 732, 260, 32, 32);
        add_prompt_slot(s, 3, 692, 300, 32, 32);
        add_prompt_slot(s, 3, 732, 300, 32, 32);
        add_prompt_slot(s, 0, 668, 424, 32, 32);
        add_prompt_slot(s, 0, 668, 464, 32, 32);
        add_prompt_slot(s, 2, 720, 364, 32, 32);
        add_prompt_slot(s, 2, 720, 412, 32, 32);
        add_prompt_slot(s, 10, 252, 344, 40, 40);
        add_prompt_slot(s, 10, 416, 344, 40, 40);
        break;
    case 9:
        for (int32_t y : {180, 224}) row({0, 2, 3, 1}, {40, 80, 120, 160}, y, 32, 32);
        add_prompt_slot(s, 16, 316, 632, 48, 44);
        add_prompt_slot(s, 17, 316, 676, 48, 44);
        break;
    case 10:
        for (int32_t y : {100, 144}) row({0, 2, 3, 1}, {556, 596, 636, 676}, y, 32, 32);
        break;
    case 11:
        row({0, 2, 1, 3}, {212, 252, 288, 328}, 0, 32, 32);
        row({1, 0, 2, 3}, {212, 252, 288, 328}, 36, 32, 32);
        break;
    case 13:
        add_prompt_slot(s, 0, 644, 688, 36, 32);
        add_prompt_slot(s, 0, 644, 728, 36, 32);
        if (keyboard)
            for (int32_t y : {688, 728}) {
                add_prompt_slot(s, 6, 692, y, 28, 32);
                add_prompt_slot(s, 7, 736, y, 28, 32);
            }
        break;
    case 14:
        row({0, 1, 0, 1}, {276, 316, 356, 396}, 640, 32, 36);
        break;
    case 15:
        for (int32_t y : {216, 260}) {
            // Actions 20 and 21 have no pad button, so they appear only for the keyboard; pads
            // show 0 and 1 in the same two places.
            if (keyboard)
                row({20, 2, 3, 21}, {664, 704, 748, 788}, y, 36, 36);
            else
                row({0, 2, 3, 1}, {664, 704, 748, 788}, y, 36, 36);
        }
        break;
    default:
        break;
    }
    return s;
}

std::wstring asset_folder() {
    // Room for the longest path Windows allows, so long install paths are not cut off.
    std::vector<wchar_t> path(32768);
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // 0 means failure, and a result that fills the buffer means the path was truncated; neither
    // gives a usable folder.
    if (n == 0 || n >= path.size()) return {};
    std::wstring folder(path.data(), n);
    const size_t slash = folder.find_last_of(L"\\/");
    // Keeps the trailing separator, so "C:\Games\game.exe" becomes "C:\Games\" before the folder
    // name is added.
    folder.resize(slash == std::wstring::npos ? 0 : slash + 1);
    return folder + L"VorlAssets";
}

PromptAtlas read_prompt_atlas(const std::wstring& path) {
    PromptAtlas atlas;
    bool present = false;
    const std::vector<uint8_t> bytes = read_file(path, present);
    // A missing file is normal and is not logged; the icons are then drawn instead.
    if (!present) return atlas;
    char why[128];
    if (const char* violation = atlas_violation(bytes, atlas, why, sizeof why)) {
        // Images parsed before the violation are already in the map, and a broken file must not be
        // used in part.
        atlas.clear();
        render_log("prompts: %s ignored: %s", narrow(path).c_str(), violation);
    }
    return atlas;
}

const PromptAtlas& load_prompt_atlas() {
    FileState& f = files();
    std::lock_guard lock(f.mutex);
    if (!f.atlas_loaded) {
        // Set before the read, so a missing or malformed file is not tried again until the folder
        // changes.
        f.atlas_loaded = true;
        const std::wstring folder = folder_in_use();
        if (!folder.empty()) f.atlas = read_prompt_atlas(folder + L"\\prompts.rgba");
    }
    return f.atlas;
}

const std::vector<uint8_t>& tutorial_art_file(uint32_t device_layout) {
    // Indexed by device layout, so the order must follow the layout numbers.
    static constexpr const wchar_t* kFolders[kDeviceLayouts] = {L"KeyboardMouse", L"Xbox", L"PS5",
                                                                L"Switch", L"PS4"};
    FileState& f = files();
    // An unknown layout uses the Xbox pictures, and shares their cache entry.
    const uint32_t layout = device_layout < kDeviceLayouts ? device_layout : 1;
    std::lock_guard lock(f.mutex);
    if (!f.tutorial_read[layout]) {
        // Read once, whatever came of it: a missing file is not retried.
        f.tutorial_read[layout] = true;
        const std::wstring folder = folder_in_use();
        if (!folder.empty()) {
            const std::wstring path =
                folder + L"\\Tutorials\\" + kFolders[layout] + L"\\tutorial.bc3";
            bool present = false;
            std::vector<uint8_t> bytes = read_file(path, present);
            // Only the exact size is accepted, because the pictures are later cut out by fixed
            // offsets. An absent file stays silent; one of the wrong size is logged.
            if (bytes.size() == kTutorialArtBytes)
                f.tutorial[layout] = std::move(bytes);
            else if (present)
                render_log("prompts: %s ignored: %zu bytes, not %zu", narrow(path).c_str(),
                           bytes.size(), kTutorialArtBytes);
        }
    }
    return f.tutorial[layout];
}

// Codes are Windows virtual-key codes, plus 256 and 257 above their range. An empty result means
// there is no picture, and the caller draws a key cap.
std::string key_image_name(uint32_t code) {
    std::string k;
    if ((code >= 'A' && code <= 'Z') || (code >= '0' && code <= '9')) {
        // For letters and digits the key code equals the ASCII character, so 'A' gives
        // "Keyboard_Mouse/White/T_A_Key_White.png".
        k = std::string(1, static_cast<char>(code));
    } else if (code >= 112 && code <= 123) {
        // F1 is 112, so code 116 gives 116 - 111 = 5, "F5".
        k = "F" + std::to_string(code - 111);
    } else {
        switch (code) {
        case 1:
            k = "Mouse_Left";
            break;
        case 2:
            k = "Mouse_Right";
            break;
        case 4:
            k = "Mouse_Middle";
            break;
        case 8:
            k = "BackSpace";
            break;
        case 9:
            k = "Tab";
            break;
        case 13:
            k = "Enter";
            break;
        case 16:
            k = "Shift";
            break;
        case 17:
            k = "Crtl";
            break;
        case 18:
            k = "Alt";
            break;
        case 27:
            k = "Esc";
            break;
        case 32:
            k = "Space";
            break;
        case 33:
            k = "PageUp";
            break;
        case 34:
            k = "PageDown";
            break;
        case 35:
            k = "End";
            break;
        case 36:
            k = "Home";
            break;
        case 37:
            k = "Left";
            break;
        case 38:
            k = "Up";
            break;
        case 39:
            k = "Right";
            break;
        case 40:
            k = "Down";
            break;
        case 45:
            k = "Insert";
            break;
        case 46:
            k = "Del";
            break;
        case 256:
            k = "Mouse_Scroll_Up_Key_Dark";
            break;
        case 257:
            k = "Mouse_Scroll_Down_Key_Dark";
            break;
        default:
            return {};
        }
    }
    return "Keyboard_Mouse/White/T_" + k + "_Key_White.png";
}

// The tables share one index, which follows a button's place on the pad and not its letter: 0 is
// the right-hand face button, so Circle, A on Switch and B on Xbox. Keep the three in step.
std::string button_image_name(uint32_t layout_kind, uint32_t button) {
    static constexpr const char* kP[16] = {"Circle_Color", "Cross_Color", "Triangle_Color",
                                           "Square_Color", "L3",          "R3",
                                           "L1",           "R1",          "L2",
                                           "R2",           "Options",     "Share",
                                           "Dpad_Left",    "Dpad_UP",     "Dpad_Right",
                                           "Dpad_Down"};
    static constexpr const char* kS[16] = {
        "A",  "B",  "X",    "Y",     "L_2D",      "R_2D",    "LB",         "RB",
        "LT", "RT", "Plus", "Minus", "Dpad_Left", "Dpad_Up", "Dpad_Right", "Dpad_Down"};
    static constexpr const char* kX[16] = {"B_Color",
                                           "A_Color",
                                           "Y_Color",
                                           "X_Color",
                                           "Left_Stick_Click",
                                           "Right_Stick_Click",
                                           "LB",
                                           "RB",
                                           "LT",
                                           "RT",
                                           "X",
                                           "Share",
                                           "Dpad_Left",
                                           "Dpad_Up",
                                           "Dpad_Right",
                                           "Dpad_Down"};
    // Catches kNoButton before the tables are indexed.
    if (button >= 16) return {};
    switch (layout_kind) {
    case 2:
        return std::string("P5Gamepad/Default/T_P5_") + kP[button] + ".png";
    case 4:
        return std::string("P4Gamepad/Default/T_P4_") + kP[button] + ".png";
    case 3:
        return std::string("SGamepad/Default/T_S_") + kS[button] + ".png";
    // Kinds without a case of their own use the Xbox names.
    default:
        return std::string("XGamepad/Default/T_X_") + kX[button] + ".png";
    }
}

// Short forms matter because the extra square shrinks its text to fit: fewer letters are drawn
// larger. Other keys use the name the settings give.
std::string short_key_label(uint32_t code) {
    switch (code) {
    case 1:
        return "LMB";
    case 2:
        return "RMB";
    case 4:
        return "MMB";
    case 8:
        return "BKSP";
    case 9:
        return "TAB";
    case 13:
        return "ENT";
    case 16:
        return "SHFT";
    case 17:
        return "CTRL";
    case 27:
        return "ESC";
    case 32:
        return "SPC";
    case 37:
        return "LEFT";
    case 38:
        return "UP";
    case 39:
        return "RGHT";
    case 40:
        return "DOWN";
    case 256:
        return "WU";
    case 257:
        return "WD";
    default:
        return nx::settings::key_name(code);
    }
}

const std::vector<uint8_t>& playstation_face_tile(uint32_t button) {
    // Our own art: the light face of a button with its dark PlayStation
    // symbol, made once from the drawing kit.
    static const auto tiles = [] {
        std::array<std::vector<uint8_t>, 4> t;
        for (uint32_t b = 0; b < 4; ++b) {
            PromptCanvas c(32, 32);
            // A light disc of radius 15 under a dark one of 13.5 leaves a light rim 1.5 pixels
            // wide, and the symbol is drawn light on the dark face.
            fill_disc(c, 16, 16, 15, kPromptLight);
            fill_disc(c, 16, 16, 13.5f, kPromptDark);
            draw_button_symbol(c, b, true, 16, 16, 21, kPromptLight, kPromptDark);
            // 32x32 pixels give 64 blocks or 1024 bytes, the amount compose_sheet copies for a
            // tile.
            t[b] = encode_bc3_image(c);
        }
        return t;
    }();
    // The mask keeps the index within the four tiles, so 5 would give tile 1.
    return tiles[button & 3];
}

void set_prompt_art_decoder(PromptArtDecoder decoder) {
    // Null restores the built-in decoder. Sheets already composed keep their texels until the
    // input generation changes.
    files().decoder = decoder ? decoder : &decode_bc3_image;
}

void use_prompt_asset_folder(const std::wstring& folder) {
    FileState& f = files();
    std::lock_guard lock(f.mutex);
    f.folder_override = folder;
    // Clearing the flags makes the next request read from the new folder. Composed art is cached
    // by input generation and is not dropped here.
    f.atlas_loaded = false;
    f.atlas.clear();
    for (uint32_t i = 0; i < kDeviceLayouts; ++i) {
        f.tutorial_read[i] = false;
        f.tutorial[i].clear();
    }
}

// Returns the cached texels while the input generation stands still. The reference is to the cache
// itself, so its contents change when the art is composed again.
const std::vector<uint8_t>& prompt_artwork_replacement(uint32_t e) {
    static const std::vector<uint8_t> kNone;
    const PromptArtworkEntry* entry = prompt_artwork_entry(e);
    if (!entry) return kNone;
    PromptArtworkCache& cache = prompt_artwork_cache(e);
    const PromptInputs& in = prompt_inputs();
    // The emptiness test covers a cache that was never filled, whose generation could already
    // match.
    if (cache.generation == in.generation && !cache.replacement.empty()) return cache.replacement;

    const uint32_t id = entry->artwork_id;
    if (id >= 1 && id <= 4) {
        const std::vector<uint8_t>& file = tutorial_art_file(in.device_layout);
        if (file.size() == kTutorialArtBytes) {
            // Pictures lie one after another from artwork 1, so artwork 3 starts at 2 * 1,048,576
            // = 2,097,152.
            const auto* first = file.data() + (id - 1) * kTutorialPictureBytes;
            cache.replacement.assign(first, first + kTutorialPictureBytes);
        } else {
            // One value per tutorial picture: artwork 3 passes 5.
            static constexpr uint32_t kHighlight[4] = {12, 6, 5, 7};
            cache.replacement = encode_bc3_image(draw_fallback_controller(kHighlight[id - 1]));
        }
    } else {
        compose_sheet(*entry, cache, in);
    }
    // Stamped whatever way the texels were made, so a sheet that failed to decode is not tried
    // again until the inputs change.
    cache.generation = in.generation;
    return cache.replacement;
}

} // namespace nx::plat
