/*
 * Swaps uniform ranges staged for a draw for smoothed palettes when their length, shader key and
 * vertex count are recognised, and leaves the remaining known sizes to the block functions. The
 * palette case returns the caller's own pointer as soon as a test fails, so the result can be
 * staged either way. Each substitution tells the observer first, so calls that change nothing are
 * seen too.
 */
#include "nx/skin/replay_ranges.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/shader/shader_record.h"
#include "nx/skin/destination_shadows.h"
#include "nx/skin/known_uniforms.h"
#include "nx/skin/palette_smoothing.h"
#include "nx/skin/skin_dispatch.h"
#include "nx/skin/skin_dispatch_hooks.h"

#include <atomic>
#include <cstring>
#include <string_view>

namespace nx::nvn::replay {

namespace {
constexpr std::string_view kTangentSkinKey = "01c7cddd0aab2b5c";
constexpr std::string_view kPlainSkinKey = "eb49fe48c6f84ebf";

// Word 0 of the dispatch's argument block (uniform slot 0): the vertex count.
bool argument_word(uint32_t& word) {
    const DispatchHostBinding arguments = dispatch_uniform_host(0);
    if (!arguments.host || arguments.size < 4) return false;
    const uint8_t* bytes = settled_range_bytes(arguments.host, 4);
    if (!bytes) return false;
    std::memcpy(&word, bytes, 4);
    return true;
}
} // namespace

// The store comes before the refresh, which reads it back: a set observer has to close the
// one-byte road, or bind_buffer_range_inline would go on uploading without calling it.
void set_range_call_observer(RangeCallObserver o) {
    detail::range_call_observer.store(o, std::memory_order_release);
    detail::refresh_program_range_road();
}

const void* substitute_known_uniforms_4160_1792(const void* source, uint64_t length,
                                                const ShaderRecord* shader) {
    observe_range_call("substitute_known_uniforms_4160_1792", source, length);
    if (!source || !shader || shader->key.size() != 16) return source;
    const std::string_view key = shader->key;
    uint32_t n = 0;
    if (length == kSkinAPaletteBytes && (key == kTangentSkinKey || key == kPlainSkinKey)) {
        if (!argument_word(n)) return source;
        const SkinDispatchHooks& h = skin_dispatch_hooks();
        // Without the hook the address handed on is 0.
        const uint64_t binding = h.compute_storage ? h.compute_storage(0).address : 0;
        return smooth_skin_palette_4160(source, length, n, binding);
    }
    if (length == kSkinBPaletteBytes && key == kTangentSkinKey) {
        // Three vertex counts go on. At 80 bytes a vertex, 360 of them need 28800 bytes, and
        // storage slot 1 must be bound with at least that many before they are read.
        if (!argument_word(n) || (n != 360 && n != 400 && n != 500)) return source;
        const uint64_t bytes = uint64_t{n} * 80;
        const DispatchHostBinding vertices = dispatch_storage_host(1);
        if (!vertices.host || vertices.size < bytes) return source;
        const uint8_t* src = settled_range_bytes(vertices.host, bytes);
        if (!src) return source;
        return smooth_skin_palette_1792(source, length, src, bytes, n, 80);
    }
    return source;
}

const void* substitute_known_uniforms_192(const void* source, uint64_t length,
                                          const ShaderRecord* shader) {
    observe_range_call("substitute_known_uniforms_192", source, length);
    return substitute_known_uniforms_192_block(source, length, shader);
}

const void* substitute_known_uniforms_1280_960(const void* source, uint64_t length,
                                               const ShaderRecord* shader) {
    observe_range_call("substitute_known_uniforms_1280_960", source, length);
    return substitute_known_uniforms_1280_960_block(source, length, shader);
}

bool compute_separate_enabled() {
    // Read at the first call and kept: a later change of the environment has no effect.
    static const bool on = nx::env::present("NX_COMPUTE_SEPARATE");
    return on;
}

} // namespace nx::nvn::replay
