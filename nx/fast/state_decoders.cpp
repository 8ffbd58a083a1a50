/*
 * Turns packed state objects of one or two words into structs of plain 32-bit values. The work is
 * table-driven: a typed decoder picks its object's row in kStateLayouts, decode_state extracts the
 * fields in row order, and decode_as copies the resulting words over the struct. The field order
 * of a row must therefore match the member order of its struct.
 */
#include "nx/fast/state_decoders.h"

#include <cstring>

namespace nx::fast {

namespace {

// Takes the word last, unlike StateField's own member order, so that fields of word 0 can leave it
// out.
constexpr StateField bit(uint8_t shift, uint16_t mask, uint8_t word = 0) {
    return {word, shift, mask};
}
// Nibble k of word 1.
constexpr StateField nibble1(uint8_t k) {
    return {1, static_cast<uint8_t>(4 * k), 15};
}

template <typename Values> Values decode_as(StateObject object, uint32_t w0, uint32_t w1) {
    static_assert(sizeof(Values) % 4 == 0);
    // Sized for the longest row: DepthStencilValues fills it exactly with 12 values, 48 bytes. A
    // larger struct would make the memcpy below read past the end.
    uint32_t words[kMaxStateFields] = {};
    decode_state(state_layout(object), w0, w1, words);
    Values v;
    std::memcpy(&v, words, sizeof v);
    return v;
}

// Copying the bytes lets p have any alignment; k counts 4-byte words, not bytes.
uint32_t word_at(const void* p, uint32_t k = 0) {
    uint32_t w;
    std::memcpy(&w, static_cast<const uint8_t*>(p) + 4 * k, 4);
    return w;
}

} // namespace

// Rows are found by position, so they must stay in the order of StateObject. For example, polygon
// word 0x0D decodes to cull_face 1, front_face 1, polygon_mode 1 and offset_enables 0.
const StateLayout kStateLayouts[kStateObjectCount] = {
    {"polygon", 4, 4, {bit(0, 3), bit(2, 1), bit(3, 3), bit(15, 15)}},
    {"multisample", 4, 1, {bit(1, 1)}},
    {"blend",
     8,
     7,
     {bit(0, 7), bit(0, 127, 1), bit(8, 127, 1), bit(16, 127, 1), bit(24, 127, 1), bit(24, 7),
      bit(28, 7)}},
    {"colour",
     4,
     10,
     {bit(8, 1), bit(9, 1), bit(10, 1), bit(11, 1), bit(12, 1), bit(13, 1), bit(14, 1), bit(15, 1),
      bit(24, 15), bit(16, 255)}},
    {"channel-mask",
     4,
     8,
     {bit(0, 15), bit(4, 15), bit(8, 15), bit(12, 15), bit(16, 15), bit(20, 15), bit(24, 15),
      bit(28, 15)}},
    // Word 1 holds the two faces' function and operations; the record
    // groups them by kind, front face first.
    {"depth-stencil",
     8,
     12,
     {bit(0, 1), bit(1, 1), bit(2, 1), bit(4, 15), nibble1(0), nibble1(4), nibble1(1), nibble1(5),
      nibble1(3), nibble1(7), nibble1(2), nibble1(6)}},
    {"vertex-attribute", 4, 3, {bit(21, 1023), bit(7, 16383), bit(0, 31)}},
};

PolygonValues decode_polygon(uint32_t w) {
    return decode_as<PolygonValues>(StateObject::Polygon, w, 0);
}

uint32_t decode_multisample(const void* object) {
    if (!object) return 0;
    uint32_t v;
    // This layout has a single field, so one word is room enough for the output.
    decode_state(state_layout(StateObject::Multisample), word_at(object), 0, &v);
    return v;
}

BlendValues decode_blend(uint32_t w0, uint32_t w1) {
    return decode_as<BlendValues>(StateObject::Blend, w0, w1);
}

ColourValues decode_colour(uint32_t w) {
    return decode_as<ColourValues>(StateObject::Colour, w, 0);
}

ChannelMaskValues decode_channel_mask(uint32_t w) {
    return decode_as<ChannelMaskValues>(StateObject::ChannelMask, w, 0);
}

DepthStencilValues decode_depth_stencil(uint32_t w0, uint32_t w1) {
    return decode_as<DepthStencilValues>(StateObject::DepthStencil, w0, w1);
}

VertexAttributeValues decode_vertex_attribute(uint32_t w) {
    return decode_as<VertexAttributeValues>(StateObject::VertexAttribute, w, 0);
}

void decode_vertex_attributes(const void* states, uint32_t count, VertexAttributeValues* out) {
    for (uint32_t k = 0; k < count; ++k) out[k] = decode_vertex_attribute(word_at(states, k));
}

// The match is exact and case-sensitive, and name must not be null because strcmp reads it.
const StateLayout* find_state_layout(const char* name) {
    for (const StateLayout& layout : kStateLayouts)
        if (std::strcmp(layout.name, name) == 0) return &layout;
    return nullptr;
}

} // namespace nx::fast
