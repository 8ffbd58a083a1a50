#include "nx/nvn/draw/material_switches.h"

#include "nx/core/env_switch.h"

#include <optional>
#include <string>

namespace nx::nvn {

uint32_t parse_draw_slow(const char* value) {
    if (!value) return 0;
    static constexpr char kLetters[] = "mehsu";
    constexpr uint32_t kAll = (1u << (sizeof kLetters - 1)) - 1;
    if (!*value) return kAll;
    uint32_t mask = 0;
    for (const char* c = value; *c; ++c) {
        uint32_t bit = 0;
        for (uint32_t i = 0; kLetters[i]; ++i)
            if (kLetters[i] == *c) bit = 1u << i;
        if (!bit) return kAll;
        mask |= bit;
    }
    return mask;
}

uint32_t draw_slow_mask() {
    static const uint32_t mask = [] {
        const std::optional<std::string> v = nx::env::value("NX_DRAW_SLOW");
        return parse_draw_slow(v ? v->c_str() : nullptr);
    }();
    return mask;
}

bool draw_slow_has(uint32_t bits) {
    return (draw_slow_mask() & bits) != 0;
}

bool snapshot_shape_switch() {
    static const bool on = nx::env::present("NX_SNAPSHOT_SHAPE");
    return on;
}

bool snapshot_memory_switch() {
    static const bool on = nx::env::on_unless_leading_zero("NX_SNAPSHOT_MEMORY");
    return on;
}

bool keep_textures_switch() {
    static const bool on = nx::env::present("NX_KEEP_TEXTURES");
    return on;
}

bool no_dedup_switch() {
    static const bool on = nx::env::present("NX_NO_DEDUP");
    return on;
}

bool uniform_static_extent_switch() {
    static const bool on = nx::env::present("NX_UNIFORM_STATIC_EXTENT") &&
                           nx::env::on_unless_leading_zero("NX_UNIFORM_STATIC_EXTENT");
    return on;
}

int material_plans_mode() {
    static const int mode = static_cast<int>(
        nx::env::decimal("VORELIN_VULKAN_MATERIAL_PLANS", 1, INT32_MIN, INT32_MAX));
    return mode;
}

} // namespace nx::nvn
