// The front end's decoders of the game's state objects, on words whose every
// field is distinct, so a field read from the wrong bits shows.
#include "nx/fast/state_decoders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace nx::fast {
namespace {

template <typename Values> std::vector<uint32_t> words(const Values& v) {
    std::vector<uint32_t> w(sizeof v / 4);
    std::memcpy(w.data(), &v, sizeof v);
    return w;
}

TEST(StateDecoders, ReadEachFieldFromItsBits) {
    using W = std::vector<uint32_t>;
    EXPECT_EQ(words(decode_polygon(0x0001800D)), (W{1, 1, 1, 3}));
    EXPECT_EQ(words(decode_vertex_attribute(0x04A00602)), (W{0x25, 12, 2}));
    EXPECT_EQ(words(decode_depth_stencil(0x000000A5, 0x76543210)),
              (W{1, 0, 1, 10, 0, 4, 1, 5, 3, 7, 2, 6}));
    // Target 5, the four factors 0x11..0x44, colour equation 3, alpha 6.
    EXPECT_EQ(words(decode_blend(0x63000005, 0x44332211)), (W{5, 0x11, 0x22, 0x33, 0x44, 3, 6}));
    // Enables 0b10100101, alpha test 9, logic op 0xC3.
    EXPECT_EQ(words(decode_colour(0x09C3A500)), (W{1, 0, 1, 0, 0, 1, 0, 1, 9, 0xC3}));
    EXPECT_EQ(words(decode_channel_mask(0xFEDCBA98)), (W{8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST(StateDecoders, KeepFieldsWithinTheirWidths) {
    // All ones: each value is its field's mask.
    using W = std::vector<uint32_t>;
    EXPECT_EQ(words(decode_polygon(~0u)), (W{3, 1, 3, 15}));
    EXPECT_EQ(words(decode_vertex_attribute(~0u)), (W{1023, 16383, 31}));
    EXPECT_EQ(words(decode_blend(~0u, ~0u)), (W{7, 127, 127, 127, 127, 7, 7}));
}

TEST(StateDecoders, AMultisampleObjectThatIsAbsentIsDisabled) {
    const uint32_t on = 0x2, off = ~0x2u;
    EXPECT_EQ(decode_multisample(&on), 1u);
    EXPECT_EQ(decode_multisample(&off), 0u);
    EXPECT_EQ(decode_multisample(nullptr), 0u);
}

TEST(StateDecoders, DecodeAnArrayOfAttributes) {
    const uint32_t states[3] = {0x04A00602, 0, 0xFFFFFFFF};
    VertexAttributeValues out[3];
    decode_vertex_attributes(states, 3, out);
    EXPECT_EQ(out[0].format, 0x25u);
    EXPECT_EQ(out[1].stream, 0u);
    EXPECT_EQ(out[2].offset, 16383u);
}

TEST(StateDecoders, TheProbeFindsEachLayoutByItsWord) {
    for (uint32_t k = 0; k < kStateObjectCount; ++k)
        EXPECT_EQ(find_state_layout(kStateLayouts[k].name), &kStateLayouts[k]);
    EXPECT_EQ(find_state_layout("stencil"), nullptr);
}

} // namespace
} // namespace nx::fast
