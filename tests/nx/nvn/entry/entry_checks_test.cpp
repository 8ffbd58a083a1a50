// The entry checks of the native fast paths: each check against its own
// entries' stubs and others', out-of-range indices, the stencil catch-all,
// the compute chain's early stop, and 0 answers that must not be remembered.
#include "tests/nx/nvn/entry/bridge_fixture.h"

#include "nx/nvn/entry/entry_checks.h"
#include "nx/nvn/entry/entry_registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

namespace {

using nx::CPU;

// The tests below pick entries by position, so a name inserted in the middle shifts every index
// after it. Families are contiguous and in the order of their check's index: compute at 1 to 5,
// viewport at 7 to 10, blend and depth at 14 to 22. The last name must not be looked up before
// AZeroAnswerIsNotRemembered, which needs it to have no stub yet.
constexpr const char* kCheckedNames[] = {
    "nvnCommandBufferDrawElementsBaseVertex", // 0
    "nvnBufferGetAddress",
    "nvnCommandBufferBindProgram",
    "nvnCommandBufferBindUniformBuffer",
    "nvnCommandBufferBindStorageBuffer",
    "nvnCommandBufferDispatchCompute", // 5
    "nvnCommandBufferBindVertexBuffer",
    "nvnCommandBufferSetDepthRange",
    "nvnCommandBufferSetViewports",
    "nvnCommandBufferSetScissors",
    "nvnCommandBufferSetDepthRanges", // 10
    "nvnCommandBufferBindPolygonState",
    "nvnCommandBufferSetPolygonOffsetClamp",
    "nvnCommandBufferBindMultisampleState",
    "nvnCommandBufferBindBlendState",
    "nvnCommandBufferBindColorState", // 15
    "nvnCommandBufferBindChannelMaskState",
    "nvnCommandBufferSetBlendColor",
    "nvnCommandBufferBindDepthStencilState",
    "nvnCommandBufferSetStencilMask",
    "nvnCommandBufferSetStencilValueMask", // 20
    "nvnCommandBufferSetStencilRef",
    "nvnCommandBufferSetDepthBounds",
    "nvnCommandBufferSetDepthClamp",
    "nvnCommandBufferSetRasterizerDiscard",
    "nvnCommandBufferBindVertexAttribState", // 25
    "nvnCommandBufferBindVertexStreamState",
    "nvnDeviceGetTextureHandle",
    "nvnCommandBufferBindTexture",
    "nvnBufferMap",
    "nvnCommandBufferSetTexturePool", // 30
    "nvnCommandBufferSetSamplerPool",
    "nvnCommandBufferSetScissor",
    "nvnCommandBufferClearDepthStencil",
    "nvnCommandBufferDrawArrays",
};
constexpr int kCheckedCount = sizeof kCheckedNames / sizeof kCheckedNames[0];

// Distinct host functions: the checks compare functions, not names.
template <int I> void checked_entry(CPU& cpu) {
    // The body differs per instance, for example 0x1005 for entry 5, so a linker that merges
    // identical functions cannot give two entries the same address.
    cpu.x[0] = 0x1000 + I;
}
template <int... I> bool register_checked(std::integer_sequence<int, I...>) {
    // Static, so the table outlives this function: its address goes to the registry with each
    // entry.
    static const nx::nvn::HostEntryFunction functions[] = {&checked_entry<I>...};
    for (int i = 0; i < kCheckedCount; ++i)
        nx::nvn::register_graphics_entry(functions, kCheckedNames[i], functions[i]);
    return true;
}
// Initialising this constant registers the entries before main runs, so every test finds them. The
// sequence is built from the array's length, which gives one function per name.
const bool checked_registered = register_checked(std::make_integer_sequence<int, kCheckedCount>());

// The first lookup of a name takes the next free stub, so calling this can change the registry.
// Later lookups return the same address.
uint64_t stub(const char* name) {
    return nx::nvn::graphics_proc_address(name);
}

using Check = std::function<int(uint64_t)>;

// One check bound to its index, the entry it must accept and the exact answer. The test compares
// entry by pointer, so it has to come from kCheckedNames and not from an equal literal.
struct CheckCase {
    const char* what;
    Check check;
    const char* entry;
    int answer;
};

TEST(EntryChecks, EachCheckKnowsItsEntryAndNoOther) {
    using namespace nx::nvn;
    // Binds the index so that checks with and without one fit the same signature. Both values are
    // captured by copy, because the closure outlives this call.
    auto indexed = [](int (*f)(uint32_t, uint64_t), uint32_t i) {
        return Check([f, i](uint64_t t) { return f(i, t); });
    };
    // Most families answer 1 for a match. The blend and depth family answers its entry's position
    // plus one: index 4 expects kCheckedNames[18] and gives 5. Index 9 accepts any of the three
    // stencil entries and the answer says which, 6 to 8. The raster check ignores the slot in the
    // same way, so slot 0 gives 2 for depth clamp.
    const CheckCase cases[] = {
        {"draw elements base vertex", target_is_draw_elements_base_vertex, kCheckedNames[0], 1},
        {"compute 0", indexed(target_is_compute_entry, 0), kCheckedNames[1], 1},
        {"compute 4", indexed(target_is_compute_entry, 4), kCheckedNames[5], 1},
        {"bind vertex buffer", target_is_bind_vertex_buffer, kCheckedNames[6], 1},
        {"viewport 0", indexed(target_is_viewport_entry, 0), kCheckedNames[7], 1},
        {"viewport 3", indexed(target_is_viewport_entry, 3), kCheckedNames[10], 1},
        {"polygon 1", indexed(target_is_polygon_entry, 1), kCheckedNames[12], 1},
        {"polygon 2", indexed(target_is_polygon_entry, 2), kCheckedNames[13], 1},
        {"blend 0", indexed(target_is_blend_depth_entry, 0), kCheckedNames[14], 1},
        {"blend 4", indexed(target_is_blend_depth_entry, 4), kCheckedNames[18], 5},
        {"blend 8", indexed(target_is_blend_depth_entry, 8), kCheckedNames[22], 9},
        {"stencil mask at 9", indexed(target_is_blend_depth_entry, 9), kCheckedNames[19], 6},
        {"stencil value mask at 9", indexed(target_is_blend_depth_entry, 9), kCheckedNames[20], 7},
        {"stencil reference at 9", indexed(target_is_blend_depth_entry, 9), kCheckedNames[21], 8},
        {"raster depth clamp", indexed(classify_raster_toggle_target, 0), kCheckedNames[23], 2},
        {"raster discard", indexed(classify_raster_toggle_target, 3), kCheckedNames[24], 3},
        {"vertex state 1", indexed(target_is_vertex_state_entry, 1), kCheckedNames[26], 1},
        {"texture 0", indexed(target_is_texture_entry, 0), kCheckedNames[27], 1},
        {"texture 1", indexed(target_is_texture_entry, 1), kCheckedNames[28], 1},
        {"buffer map", target_is_buffer_map, kCheckedNames[29], 1},
        {"pool 1", indexed(target_is_pool_entry, 1), kCheckedNames[30], 1},
        {"pool 2", indexed(target_is_pool_entry, 2), kCheckedNames[31], 1},
        {"scissor", indexed(target_is_scissor_or_depth_clear, 0), kCheckedNames[32], 1},
        {"depth clear", indexed(target_is_scissor_or_depth_clear, 1), kCheckedNames[33], 1},
    };
    const uint64_t other = stub(nx::test::bridge::kMix);
    // This is index 1 of the blend and depth family, and the cases use only 0, 4, 8 and 9 of it.
    // Adding a case for index 1 would need a different neighbour.
    const uint64_t neighbour =
        stub(kCheckedNames[15]); // an entry no case above expects at its index
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.check(other), 0);
        EXPECT_EQ(c.check(0x7000001000), 0);
        EXPECT_EQ(c.check(neighbour), 0);
        for (int round = 0; round < 2; ++round) { // the second answer comes from the cache
            EXPECT_EQ(c.check(stub(c.entry)), c.answer);
            // A match also makes the entry the current call, so the name is checked along with the
            // answer in both rounds.
            EXPECT_STREQ(current_graphics_call_name(), c.entry);
            // Another entry made current meanwhile: the remembered answer makes its own
            // entry current again.
            if (c.entry == kCheckedNames[0])
                ASSERT_EQ(target_is_buffer_map(stub(kCheckedNames[29])), 1);
            else
                ASSERT_EQ(target_is_draw_elements_base_vertex(stub(kCheckedNames[0])), 1);
        }
        EXPECT_EQ(c.check(other), 0); // a remembered answer is for its own target only
    }
}

TEST(EntryChecks, IndicesOutsideAChecksRangeAnswerZero) {
    using namespace nx::nvn;
    // Position 19 is 14 + 5, hence index 5 of the blend and depth family.
    const uint64_t any = stub(kCheckedNames[19]); // stencil mask: matches index 5 and 9
    // The valid index comes first as a control: the same target gives 6 here, so the 0 at index 10
    // can only come from the index.
    EXPECT_EQ(target_is_blend_depth_entry(5, any), 6);
    EXPECT_EQ(target_is_blend_depth_entry(10, any), 0);
    // From here on each target is one that its family accepts at a valid index, so a check that
    // clamped or wrapped the index could answer 1 instead of 0.
    EXPECT_EQ(target_is_compute_entry(5, stub(kCheckedNames[1])), 0);
    EXPECT_EQ(target_is_viewport_entry(4, stub(kCheckedNames[7])), 0);
    EXPECT_EQ(target_is_polygon_entry(3, stub(kCheckedNames[11])), 0);
    EXPECT_EQ(classify_raster_toggle_target(4, stub(kCheckedNames[23])), 0);
    EXPECT_EQ(target_is_vertex_state_entry(2, stub(kCheckedNames[25])), 0);
    EXPECT_EQ(target_is_texture_entry(2, stub(kCheckedNames[27])), 0);
    // Pool indices start at 1, so both 0 and 3 are outside the range.
    EXPECT_EQ(target_is_pool_entry(0, stub(kCheckedNames[30])), 0);
    EXPECT_EQ(target_is_pool_entry(3, stub(kCheckedNames[31])), 0);
    EXPECT_EQ(target_is_scissor_or_depth_clear(2, stub(kCheckedNames[32])), 0);
    // The blend state is no stencil entry, so the catch-all index refuses it.
    EXPECT_EQ(target_is_blend_depth_entry(9, stub(kCheckedNames[14])), 0);
}

TEST(EntryChecks, ComputeChainStopsAtTheFirstMismatch) {
    using namespace nx::nvn;
    uint64_t targets[5];
    // Positions 1 to 5 hold the compute entries in the order the chain expects them.
    for (int i = 0; i < 5; ++i) targets[i] = stub(kCheckedNames[1 + i]);
    EXPECT_EQ(targets_are_compute_entries(targets), 1);
    // Every match becomes current in turn, so after a full pass the fifth entry is left.
    EXPECT_STREQ(current_graphics_call_name(), kCheckedNames[5]);

    // Only the second target is wrong; the three after it would still match. The current name was
    // the fifth entry before this call, so finding the first one afterwards shows that the chain
    // started again and then stopped.
    targets[1] = stub(nx::test::bridge::kMix);
    EXPECT_EQ(targets_are_compute_entries(targets), 0);
    // Only the first target was checked: later matches would have become current.
    EXPECT_STREQ(current_graphics_call_name(), kCheckedNames[1]);
}

TEST(EntryChecks, AZeroAnswerIsNotRemembered) {
    using namespace nx::nvn;
    // Stubs are handed out in order, so with n in use the next one starts n strides past the base.
    // No new name may be looked up between this line and the lookup below, or the address would go
    // to that name.
    const uint64_t next =
        kGraphicsStubBase + kGraphicsStubStride * graphics_entry_registry().stub_count();
    // Asks about the address while no entry has it yet.
    EXPECT_EQ(target_is_draw_arrays(next), 0);
    ASSERT_EQ(graphics_proc_address("nvnCommandBufferDrawArrays"), next);
    // Same address, now with an entry behind it. Had the earlier 0 been cached for this target,
    // the check would go on refusing a valid entry.
    EXPECT_EQ(target_is_draw_arrays(next), 1);
}

} // namespace
