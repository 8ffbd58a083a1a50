// The motion fan-outs as the program links them: the fast paths' handler
// table installed by their registering unit, reached after both smoothing
// instances have refused, with the guest's memory left as it was (the
// handlers' own work is background_instances_test's).
#include "nx/fast/instance_hooks.h"
#include "nx/pace/actor_smoother.h"
#include "nx/pace/pace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace nx::pace;

uint64_t address_of(std::vector<uint8_t>& bytes, size_t offset) {
    return reinterpret_cast<uint64_t>(bytes.data() + offset);
}

TEST(MotionFanOut, EveryHookLeavesGuestMemoryAloneWhenNothingIsAnInstance) {
    // No character is built: both smoothing instances refuse every call.
    std::vector<uint8_t> guest(4096);
    for (size_t i = 0; i < guest.size(); ++i) guest[i] = uint8_t(i * 7 + 3);
    const std::vector<uint8_t> before = guest;
    const uint64_t mesh = address_of(guest, 0), matrix = address_of(guest, 0x400),
                   key = address_of(guest, 0x800), base = address_of(guest, 0xc00);

    motion_hooks_object_reset(mesh);
    motion_hooks_palette(mesh, 2, matrix, 3);
    motion_hooks_rigid(mesh, 1, matrix);
    motion_hooks_model(matrix);
    motion_hooks_constants(matrix, key, 0x40);
    motion_hooks_draw(key, base);
    EXPECT_EQ(motion_hooks_flush(), 0);
    EXPECT_EQ(motion_hooks_query(matrix, 64), 0);
    EXPECT_EQ(nx::fast::instance_state_view().background_published, 0)
        << "bytes that are no rigid object publish nothing";
    EXPECT_EQ(guest, before) << "a hook whose handlers all refuse leaves guest memory alone";
}

} // namespace
