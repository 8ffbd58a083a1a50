/*
 * Runs the extent analysis on a shader's first request and returns the stored result afterwards,
 * unless the switches turn it off.
 */
#include "nx/nvn/draw/uniform_extents.h"

#include "nx/nvn/draw/material_switches.h"

#include <unordered_map>

namespace nx::nvn {

bool uniform_static_extent_enabled() {
    return uniform_static_extent_switch() && !draw_slow_has(kDrawSlowUniforms);
}

const UniformExtents* uniform_static_extent(const ShaderRecord& shader) {
    if (!uniform_static_extent_enabled()) return nullptr;
    // Replay only (serialised); records live for the process.
    static auto* const computed = new std::unordered_map<const ShaderRecord*, UniformExtents>;
    // Keyed by the record's address; returned pointers survive later inserts because unordered_map
    // does not move its elements.
    auto it = computed->find(&shader);
    if (it == computed->end())
        it = computed->emplace(&shader, analyze_uniform_static_extents(shader)).first;
    return &it->second;
}

} // namespace nx::nvn
