// The state-object readers in the run's mode (ctest runs this executable with
// VORELIN_VULKAN_NATIVE_STATE_GETTERS unset, 0 and 2): the same records in
// every mode; mode 0 runs the guest getters and moves no counter, mode 1
// leaves the guest code alone, mode 2 runs both.
#include "guest/guest_driver.h"
#include "nx/nvn/entry/driver_switches.h"
#include "nx/nvn/entry/native_getters.h"
#include "nx/nvn/entry/state_getters.h"
#include "tests/nx/nvn/entry/driver_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using nx::fixture::guest_driver_getter_runs;
using nx::nvn::GetterFamily;
using nx::test::driver::BridgedScope;

uint64_t at(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// Guest getter runs and verified calls of `kind` a reader made.
struct Moves {
    uint64_t runs;
    uint64_t compared;
};
template <typename Reader> Moves moves(uint32_t kind, Reader reader) {
    const uint64_t runs = guest_driver_getter_runs();
    const uint64_t compared = nx::nvn::native_getter_count(GetterFamily::packed_state, kind);
    reader();
    return {guest_driver_getter_runs() - runs,
            nx::nvn::native_getter_count(GetterFamily::packed_state, kind) - compared};
}

uint64_t expected_runs(uint64_t calls) {
    return nx::nvn::native_state_getter_mode() == 1 ? 0 : calls;
}
uint64_t expected_compared(uint64_t calls) {
    return nx::nvn::native_state_getter_mode() == 2 ? calls : 0;
}

TEST(StateGetters, ColorState) {
    BridgedScope call;
    alignas(4) const uint8_t state[4] = {0, 0xA5, 0x0C, 0x37};
    nx::nvn::ColorStateRecord record;
    const Moves m = moves(7, [&] { nx::nvn::read_color_state(call.cpu, at(state), record); });
    const uint8_t enables[8] = {1, 0, 1, 0, 0, 1, 0, 1};
    EXPECT_EQ(std::memcmp(record.blend_enable, enables, 8), 0);
    EXPECT_EQ(record.alpha_test, 7u);
    EXPECT_EQ(record.logic_op, 0x0Cu);
    EXPECT_EQ(m.runs, expected_runs(10));
    EXPECT_EQ(m.compared, expected_compared(8));
}

TEST(StateGetters, DepthStencilStateInterleavesTheFaces) {
    BridgedScope call;
    alignas(8) uint32_t state[2] = {0x57, 0x3CA1 | (0x7B52u << 16)};
    nx::nvn::DepthStencilRecord record;
    const Moves m =
        moves(16, [&] { nx::nvn::read_depth_stencil_state(call.cpu, at(state), record); });
    EXPECT_EQ(record.depth_test, 1);
    EXPECT_EQ(record.depth_write, 1);
    EXPECT_EQ(record.stencil_test, 1);
    EXPECT_EQ(record.zero, 0);
    EXPECT_EQ(record.depth_func, 5u);
    const uint32_t func[2] = {1, 2}, fail[2] = {0xA, 5}, depth_fail[2] = {3, 7},
                   pass[2] = {0xC, 0xB};
    for (int side = 0; side < 2; ++side) {
        EXPECT_EQ(record.stencil_func[side], func[side]) << side;
        EXPECT_EQ(record.fail_op[side], fail[side]) << side;
        EXPECT_EQ(record.depth_fail_op[side], depth_fail[side]) << side;
        EXPECT_EQ(record.pass_op[side], pass[side]) << side;
    }
    EXPECT_EQ(m.runs, expected_runs(8));
    EXPECT_EQ(m.compared, expected_compared(2));
}

TEST(StateGetters, VertexAttribsAtMostThirtyTwo) {
    BridgedScope call;
    alignas(4) uint32_t states[40];
    for (uint32_t i = 0; i < 40; ++i) states[i] = ((0x20 + i) << 21) | ((0x10 * i) << 7) | (i & 31);
    states[1] = (0x3FFu << 21) | (0x3FFFu << 7) | 31;
    nx::nvn::VertexAttribStates record;
    std::memset(&record, 0xEE, sizeof record);
    const Moves m =
        moves(0, [&] { nx::nvn::read_vertex_attrib_states(call.cpu, at(states), 40, record); });
    EXPECT_EQ(record.attribs[0].format, 0x20u);
    EXPECT_EQ(record.attribs[1].format, 0x3FFu);
    EXPECT_EQ(record.attribs[1].offset, 0x3FFFu);
    EXPECT_EQ(record.attribs[1].stream, 31u);
    EXPECT_EQ(record.attribs[31].format, 0x20u + 31);
    EXPECT_EQ(record.attribs[31].offset, 0x10u * 31);
    EXPECT_EQ(record.attribs[31].stream, 31u);
    EXPECT_EQ(m.runs, expected_runs(64));
    EXPECT_EQ(m.compared, expected_compared(32));
    nx::nvn::read_vertex_attrib_states(call.cpu, at(states), 2, record);
    EXPECT_EQ(record.attribs[2].format, 0u); // the rest is cleared
}

TEST(StateGetters, AnotherDriverBuildRunsTheGuestFunction) {
    BridgedScope call;
    alignas(8) uint32_t state[2] = {0x57, 0};
    // The depth-func getter's neighbour in the table is the write-enable getter:
    // offered under the wrong kind, the native path declines and the guest code answers.
    const uint64_t runs = guest_driver_getter_runs();
    EXPECT_EQ(nx::nvn::call_state_getter(call.cpu, 13, 0x7005426530, {at(state)}), 1u);
    EXPECT_EQ(guest_driver_getter_runs() - runs, 1u);
}

TEST(StateGetters, SwitchFallbacks) {
    // Unset builder switches take the texture builder's mode.
    EXPECT_EQ(nx::nvn::native_sampler_builder_mode(), nx::nvn::native_texture_builder_mode());
    EXPECT_EQ(nx::nvn::native_window_builder_mode(), nx::nvn::native_texture_builder_mode());
    EXPECT_EQ(nx::nvn::compound_view_mode(), nx::nvn::native_texture_view_mode());
}

} // namespace
