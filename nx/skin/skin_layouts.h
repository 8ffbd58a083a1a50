// The vertex and matrix layouts CPU skinning reads and writes: the game's
// source and destination storage buffers and its palette, and the host
// palette the kernels read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nx::nvn::replay {

// Source vertex of the program with tangent.
struct SkinInputVertex80 {
    float position[4];
    float normal[4];  // w never read
    float tangent[4]; // w never read
    float weights[4];
    uint32_t joints[4];
};
static_assert(sizeof(SkinInputVertex80) == 80 && offsetof(SkinInputVertex80, joints) == 64);

// Source vertex of the program without tangent.
struct SkinInputVertex64 {
    float position[4];
    float normal[4];
    float weights[4];
    uint32_t joints[4];
};
static_assert(sizeof(SkinInputVertex64) == 64 && offsetof(SkinInputVertex64, weights) == 32);

struct SkinOutputVertex48 {
    float position[4];
    float normal[4];
    float tangent[4];
};
static_assert(sizeof(SkinOutputVertex48) == 48);

struct SkinOutputVertex32 {
    float position[4];
    float normal[4];
};
static_assert(sizeof(SkinOutputVertex32) == 32);

// The game's 3x4 joint matrix: three rows, then 16 bytes skinning never reads.
struct PaletteMatrix {
    float rows[3][4];
    float unused[4];
};
static_assert(sizeof(PaletteMatrix) == 64);

// The kernels' form: column c is (row 0 [c], row 1 [c], row 2 [c], 0).
struct alignas(16) SkinMatrix {
    float columns[4][4];
};
static_assert(sizeof(SkinMatrix) == 64);

// A host palette as the kernels see it.
struct SkinPalette {
    const SkinMatrix* matrices = nullptr;
    uint32_t count = 0;
};

// The rejection words a failed skin reports (their indices in the dispatch's
// rejection counters).
constexpr int32_t kSkinPaletteValue = 11;
constexpr int32_t kSkinJointIndex = 12;
constexpr int32_t kSkinVertexValue = 13;

// |x| <= 2^30; infinities and NaN fail.
constexpr uint32_t kSkinValueBoundBits = 0x4e800000u;
// The one NaN the game's data uses for "no tangent" or "no position".
constexpr uint32_t kSkinCanonicalNanBits = 0xffc00000u;
// What a skinned canonical-NaN lane holds afterwards.
constexpr uint32_t kSkinCanonicalOutputBits = 0x7fffffffu;

// Bits 6 to 15 of MXCSR while skinning: round to nearest, flush-to-zero,
// denormals-are-zero, every exception masked. The other bits (the sticky
// flags) stay the caller's.
constexpr uint32_t kSkinMxcsrBits = 0x9fc0u;
constexpr uint32_t kSkinMxcsrMask = 0xffc0u;
constexpr uint32_t skin_mxcsr(uint32_t caller) {
    return (caller & ~kSkinMxcsrMask) | kSkinMxcsrBits;
}

} // namespace nx::nvn::replay
