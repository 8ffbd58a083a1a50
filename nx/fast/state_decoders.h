// The game's NVN state objects as the engine front end reads them: each
// object is a word or two whose bit fields the front end turns into the
// values its record operations take. One table holds every layout, so the
// replacements and the probe decode from the same description.
#pragma once

#include <cstdint>

namespace nx::fast {

enum class StateObject : uint32_t {
    Polygon,
    Multisample,
    Blend,
    Colour,
    ChannelMask,
    DepthStencil,
    VertexAttribute,
    Count
};
inline constexpr uint32_t kStateObjectCount = static_cast<uint32_t>(StateObject::Count);

// One decoded value: (word >> shift) & mask of word 0 or 1 of the object.
struct StateField {
    uint8_t word;
    uint8_t shift;
    uint16_t mask;
};

inline constexpr uint32_t kMaxStateFields = 12;

struct StateLayout {
    const char* name; // the probe's word for it
    uint32_t bytes;   // 4 or 8
    uint32_t count;   // values decoded
    StateField fields[kMaxStateFields];
};

// The layouts, indexed by StateObject.
extern const StateLayout kStateLayouts[kStateObjectCount];

inline const StateLayout& state_layout(StateObject object) {
    return kStateLayouts[static_cast<uint32_t>(object)];
}

// Decodes an object's words into `out` (layout.count values).
inline void decode_state(const StateLayout& layout, uint32_t w0, uint32_t w1, uint32_t* out) {
    const uint32_t w[2] = {w0, w1};
    for (uint32_t k = 0; k < layout.count; ++k) {
        const StateField& f = layout.fields[k];
        out[k] = (w[f.word] >> f.shift) & f.mask;
    }
}

// The descriptors of the record operations, one per decoded object.
struct PolygonValues {
    uint32_t cull_face, front_face, polygon_mode, offset_enables;
};
struct BlendValues {
    uint32_t target, src_colour, dst_colour, src_alpha, dst_alpha, colour_equation, alpha_equation;
};
struct ColourValues {
    uint32_t blend_enable[8];
    uint32_t alpha_test, logic_op;
};
struct ChannelMaskValues {
    uint32_t mask[8];
};
struct DepthStencilValues {
    uint32_t depth_test, depth_write, stencil_test, depth_func;
    uint32_t stencil_func[2], fail_op[2], depth_fail_op[2], pass_op[2]; // front, back
};
struct VertexAttributeValues {
    uint32_t format, offset, stream;
};
static_assert(sizeof(PolygonValues) == 16 && sizeof(BlendValues) == 28);
static_assert(sizeof(ColourValues) == 40 && sizeof(ChannelMaskValues) == 32);
static_assert(sizeof(DepthStencilValues) == 48 && sizeof(VertexAttributeValues) == 12);

PolygonValues decode_polygon(uint32_t w);
// A null multisample object reads as disabled.
uint32_t decode_multisample(const void* object);
BlendValues decode_blend(uint32_t w0, uint32_t w1);
ColourValues decode_colour(uint32_t w);
ChannelMaskValues decode_channel_mask(uint32_t w);
DepthStencilValues decode_depth_stencil(uint32_t w0, uint32_t w1);
VertexAttributeValues decode_vertex_attribute(uint32_t w);

// The first `count` attributes of a guest array of 4-byte attribute states.
void decode_vertex_attributes(const void* states, uint32_t count, VertexAttributeValues* out);

// The table's layout for a probe word ("polygon", "blend", ...), or null.
const StateLayout* find_state_layout(const char* name);

} // namespace nx::fast
