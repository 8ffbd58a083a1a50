// Seeded skin inputs for the kernel tests and benchmark: both layouts, with
// the values that trip arithmetic (signed zeros, denormals, the largest
// accepted magnitude, huge matrices under a zero weight, NaN in the unread w
// lanes, the last joint index, repeated tail joints).
#pragma once

#include "nx/skin/skin_layouts.h"
#include "nx/skin/skin_reference.h"

#include <cstdint>
#include <vector>

namespace nx::test {

struct SkinTable {
    bool tangents = false;
    uint32_t n = 0;
    std::vector<nx::nvn::replay::PaletteMatrix> palette;
    std::vector<uint8_t> src;   // n source records
    std::vector<uint8_t> prior; // n output records
    size_t in_stride() const { return tangents ? 80 : 64; }
    size_t out_stride() const { return tangents ? 48 : 32; }
    uint32_t m() const { return static_cast<uint32_t>(palette.size()); }
    float* position(uint32_t v) { return reinterpret_cast<float*>(src.data() + v * in_stride()); }
    float* normal(uint32_t v) { return position(v) + 4; }
    float* tangent(uint32_t v) { return position(v) + 8; }
    float* weights(uint32_t v) { return position(v) + (tangents ? 12 : 8); }
    uint32_t* joints(uint32_t v) {
        return reinterpret_cast<uint32_t*>(position(v) + (tangents ? 16 : 12));
    }
};

// special: whether the awkward values are mixed in. repeat_run: 0 for a
// third of the vertices repeating their tail joints at random; otherwise
// they repeat in runs of that many vertices, every third run, as on meshes.
SkinTable make_skin_table(bool tangents, uint32_t n, uint32_t m, uint32_t seed, bool special = true,
                          uint32_t repeat_run = 0);

// The host palette of a table (every value is in bounds).
std::vector<nx::nvn::replay::SkinMatrix> converted_palette(const SkinTable& table);

// The reference's bytes: validation, then skin_vertices_scalar into a copy of
// the prior contents, followed by guard bytes of 0xA5.
std::vector<uint8_t> reference_output(const SkinTable& table, size_t guard);

float float_of(uint32_t bits);
uint32_t bits_of(float value);

} // namespace nx::test
