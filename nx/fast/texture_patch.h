// One of the game's menu atlases carries a label the PC version replaces:
// the DDS loader's buffer is recognised at the loader's entry and rewritten
// in place before the loader reads it, so nothing downstream knows.
#pragma once

#include <cstdint>
#include <span>

namespace nx::fast {

// Where the translated game calls the patch: at the entry of its DDS texture
// loader, with X1 (the file's bytes) and the low 32 bits of X2 (their length).
inline constexpr uint64_t kDdsLoaderEntry = 0x700030b050;

// Leaves every other buffer untouched byte for byte; keeps no state.
void patch_recognised_dxt5_atlas(uint64_t buffer, uint32_t length);

// The recognised atlas's shape, for the tools that build or inspect one.
inline constexpr uint32_t kAtlasFileSize = 0x400080;
inline constexpr uint32_t kAtlasDigestOffset = 0x80080;
inline constexpr uint32_t kAtlasDigestBytes = 16384;
inline constexpr uint32_t kAtlasDigests[] = {0x2EBE9C17, 0x37CA186E, 0x648F1BF0, 0x8B3BD00E,
                                             0xD2C1C143};

// The label's tapered strokes, in units of 4 pixels, drawn in this order.
struct LabelStroke {
    float x0, y0, x1, y1, r0, r1;
};
std::span<const LabelStroke> exit_label_strokes();

// FNV-1a, 32 bits, one byte at a time.
uint32_t fnv1a_32(const uint8_t* bytes, uint64_t size);

} // namespace nx::fast
