/*
 * Fills a TextureViewRecord by calling four guest driver getters in turn, each of which writes
 * 32-bit answers into scratch memory for the host to copy out. Scratch is asked for again before
 * each call, and its address is passed to the getter as plain integers, 4 bytes apart for each
 * value. Answers are copied only when bit 0 of the result is set, so a refused property keeps the
 * zero it started with.
 */
#include "nx/nvn/resources/texture_view.h"

#include "nx/nvn/resources/driver_getters.h"

#include <algorithm>
#include <cstring>

namespace nx::nvn {

namespace {

constexpr uint32_t kLevels = 0, kLayers = 1, kSwizzle = 2, kFormat = 3;

uint32_t u32_at(const uint8_t* p, size_t offset) {
    uint32_t v;
    std::memcpy(&v, p + offset, 4);
    return v;
}

// The getters return an NVN boolean: only bit 0 says the values are there,
// whatever the rest of the register holds.
bool answered(uint64_t result) {
    return (result & 1) != 0;
}

} // namespace

TextureViewRecord read_texture_view(CPU& cpu, uint64_t view) {
    TextureViewRecord r{};
    if (!view) return r;
    uint8_t local[16];
    uint8_t* out = driver_scratch(cpu, sizeof(local), local);
    uint64_t o = reinterpret_cast<uint64_t>(out);
    if (answered(call_texture_view_getter(cpu, kLevels, {view, o, o + 4}))) {
        r.base_level = u32_at(out, 0);
        r.level_count = u32_at(out, 4);
    }
    out = driver_scratch(cpu, sizeof(local), local);
    o = reinterpret_cast<uint64_t>(out);
    if (answered(call_texture_view_getter(cpu, kLayers, {view, o, o + 4}))) {
        r.first_layer = u32_at(out, 0);
        r.layer_count = u32_at(out, 4);
    }
    out = driver_scratch(cpu, sizeof(local), local);
    o = reinterpret_cast<uint64_t>(out);
    // A getter that leaves a component alone leaves the identity swizzle.
    const uint32_t identity[4] = {2, 3, 4, 5};
    std::memcpy(out, identity, sizeof identity);
    if (answered(call_texture_view_getter(cpu, kSwizzle, {view, o, o + 4, o + 8, o + 12}))) {
        // Selectors are packed lowest byte first and capped at 5, so the identity 2, 3, 4, 5
        // becomes 0x05040302 and a stray 9 is stored as 5.
        for (uint32_t c = 0; c < 4; ++c)
            r.swizzle |= std::min<uint32_t>(u32_at(out, 4 * c), 5) << (8 * c);
    }
    out = driver_scratch(cpu, sizeof(local), local);
    o = reinterpret_cast<uint64_t>(out);
    if (answered(call_texture_view_getter(cpu, kFormat, {view, o}))) r.format = u32_at(out, 0);
    return r;
}

} // namespace nx::nvn
