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

// switch NX_DRAW_SLOW [off]: Letters of "mehsu" turning off one shortcut each: m list storage kept,
// e the set cache, h the texture handle cache, s the kept pipeline state, u uniform caching; empty
// or any other letter: all. Present at all: no descriptor buffers, no block-draw batching.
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

// switch NX_SNAPSHOT_SHAPE [off]: Present: a pool slot whose snapshot texture differs in shape
// resolves to the snapshot.
bool snapshot_shape_switch() {
    static const bool on = nx::env::present("NX_SNAPSHOT_SHAPE");
    return on;
}

// switch NX_SNAPSHOT_MEMORY [on]: 0...: a difference in storage alone no longer makes a pool slot
// resolve to its snapshot texture.
bool snapshot_memory_switch() {
    static const bool on = nx::env::on_unless_leading_zero("NX_SNAPSHOT_MEMORY");
    return on;
}

// switch NX_KEEP_TEXTURES [off]: Present: textures registered in pools are kept, and every
// publisher lookup falls back to the pools' history.
bool keep_textures_switch() {
    static const bool on = nx::env::present("NX_KEEP_TEXTURES");
    return on;
}

// switch NX_NO_DEDUP [off]: Present: no upload reuse: identical guest ranges upload again, absent
// uniform blocks get fresh zeroed uploads, watched geometry is off; also turns off block-draw
// batching.
bool no_dedup_switch() {
    static const bool on = nx::env::present("NX_NO_DEDUP");
    return on;
}

// switch NX_UNIFORM_STATIC_EXTENT [off]: Set, not beginning with 0: uniform blocks are staged at
// the size the shader can read, found in its SPIR-V.
bool uniform_static_extent_switch() {
    static const bool on = nx::env::present("NX_UNIFORM_STATIC_EXTENT") &&
                           nx::env::on_unless_leading_zero("NX_UNIFORM_STATIC_EXTENT");
    return on;
}

// switch VORELIN_VULKAN_MATERIAL_PLANS [1]: 0: every binding is computed from the reflection at
// each draw; 1: material plans; 2: plans checked against that computation (a difference ends the
// process).
int material_plans_mode() {
    static const int mode = static_cast<int>(
        nx::env::decimal("VORELIN_VULKAN_MATERIAL_PLANS", 1, INT32_MIN, INT32_MAX));
    return mode;
}

} // namespace nx::nvn
