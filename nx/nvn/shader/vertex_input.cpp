#include "nx/nvn/shader/vertex_input.h"

#include <algorithm>

namespace nx::nvn {

namespace {

// Locations a shader can read; Vulkan's own limit is far below.
constexpr uint32_t max_locations = 64;

} // namespace

void vertex_input_descriptions(const GuestVertexState& state, const ShaderRecord* vertex,
                               std::vector<VkVertexInputAttributeDescription>& attributes,
                               std::vector<VkVertexInputBindingDescription>& bindings) {
    if (!vertex) return;
    // Every location once: two inputs sharing a location by component, or an
    // array spanning several, must not give a location twice or none.
    bool covered[max_locations] = {};
    for (const ShaderInterfaceVar& input : vertex->reflection.inputs) {
        if (input.location < 0) continue;
        const uint64_t first = uint64_t(input.location);
        const uint64_t end =
            std::min<uint64_t>(first + std::max<uint32_t>(input.array_length, 1), max_locations);
        for (uint64_t l = first; l < end; ++l) covered[l] = true;
    }
    const uint32_t attribute_count = std::min<uint32_t>(state.attribute_count, 16);
    uint32_t used = 0; // bit b: stream b feeds an attribute
    bool fallback = false;
    for (uint32_t l = 0; l < max_locations; ++l) {
        if (!covered[l]) continue;
        if (l < attribute_count) {
            const GuestVertexAttribute& a = state.attributes[l];
            if (a.format != 0 && a.binding < fallback_vertex_binding) {
                attributes.push_back({l, a.binding, VkFormat(a.format), a.offset});
                used |= 1u << a.binding;
                continue;
            }
        }
        attributes.push_back({l, fallback_vertex_binding, VK_FORMAT_R32G32B32A32_SFLOAT, 0});
        fallback = true;
    }
    for (uint32_t b = 0; b < fallback_vertex_binding; ++b) {
        if (!(used & (1u << b))) continue;
        const GuestVertexStream& s = state.streams[b];
        bindings.push_back({b, s.stride, VkVertexInputRate(s.input_rate)});
    }
    if (fallback) bindings.push_back({fallback_vertex_binding, 0, VK_VERTEX_INPUT_RATE_INSTANCE});
}

} // namespace nx::nvn
