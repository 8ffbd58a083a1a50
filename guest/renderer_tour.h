// The renderer tour: a guest fixture that the sample's presentation runs once
// per frame when it is linked (the soak test links it; the program does not).
// Each frame it goes where the sample's single picture never goes: textures
// re-initialised and sampled before anything was uploaded into them (BC1 and
// ASTC, in an unmapped part of a virtual pool), texel writes of 3-, 6- and
// 12-byte formats and of compressed blocks (ASTC decoded on the CPU here,
// BC1), a cube map uploaded and registered in a fresh pool slot (its slot
// copy made, and the copy of 192 frames before released), a texture pool
// finalised and initialised again, copies between two depth formats and from
// an integer to a float colour format, a texture in a virtual pool, and a
// uniform block staged at every draw. Every sampled texture and the uniform
// colour fill one 8x8 cell of a 64x64 RGBA8 target, which the test reads
// back after every frame. A second target is made again at another size
// every few frames, in another block, as the game's rebuild makes its
// targets at a change of resolution; every frame clears it and draws its
// left half.
#pragma once

#include <cstdint>

namespace nx::tour {

// The tour's guest functions: its set-up, after the sample's first frame, and
// one frame, before each of the sample's presents.
inline constexpr uint64_t kTourSetup = 0x7000001000;
inline constexpr uint64_t kTourFrame = 0x7000001080;

// The target the cells are drawn into (an NVN texture object's address).
inline constexpr uint64_t kTarget = 0x1000E01000;
inline constexpr uint32_t kTargetSize = 64;
inline constexpr uint32_t kCellSize = 8;

// The target made again at another size: the size of a frame (counted from
// 0), its clear and the colour of its left half (the staged uniform's).
inline constexpr uint64_t kResizedTarget = 0x1000E03200;
inline constexpr uint32_t kResizePeriod = 8;
struct TargetSize {
    uint32_t width, height;
};
inline constexpr TargetSize kResizedSizes[2] = {{128, 72}, {192, 108}};
constexpr TargetSize resized_size(uint64_t frame) {
    return kResizedSizes[(frame / kResizePeriod) % 2];
}
inline constexpr uint8_t kResizedClear[4] = {0, 0, 255, 255};
inline constexpr uint8_t kResizedDrawn[4] = {51, 102, 153, 255};

struct Cell {
    const char* name;
    uint32_t column, row; // in cells, row 0 at the top
    bool checked;         // whether the colour below is what it must show
    uint8_t rgba[4];
};

// Unchecked cells show what the renderer makes of a texture nobody wrote.
inline constexpr Cell kCells[] = {
    {"BC1 before any upload", 0, 0, false, {0, 0, 0, 0}},
    {"ASTC before any upload", 1, 0, false, {0, 0, 0, 0}},
    // Drivers without 24- and 48-bit images (lavapipe) show the dummy here.
    {"RGB8 texel write", 2, 0, false, {255, 128, 0, 255}},
    {"RGB16 texel write", 3, 0, false, {255, 0, 128, 255}},
    {"RGB32F texel write", 4, 0, true, {0, 255, 64, 255}},
    {"ASTC texel write (decoded on the CPU)", 5, 0, true, {255, 0, 0, 255}},
    {"BC1 texel write", 6, 0, true, {255, 0, 0, 255}},
    {"integer to float copy", 7, 0, true, {10, 20, 30, 255}},
    {"texture in a virtual pool", 0, 1, true, {40, 80, 160, 255}},
    {"texture pool initialised again", 1, 1, true, {200, 100, 50, 255}},
    {"staged uniform", 2, 1, true, {51, 102, 153, 255}},
    {"nothing drawn", 7, 7, true, {0, 0, 0, 255}},
};

// Frames the tour has run, and its NVN calls that did not answer as they
// must (both 0 before its set-up).
uint64_t tour_frames();
uint64_t tour_failures();

} // namespace nx::tour
