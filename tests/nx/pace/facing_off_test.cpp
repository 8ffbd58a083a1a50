// The facing switches, in a run with player 1's facing and the companion's
// translation turned off: player 1 still moves smoothly but is never turned,
// and the companion is left alone entirely, apart from the draw its uniform
// bind records for the query that follows.
#include "nx/pace/actor_smoother.h"
#include "nx/pace/thread_state.h"

#include "actor_fixture.h"
#include "nx/pace/clock.h"
#include "render_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace nx::pace;
using fixture::ActorWorld;

const float* guest_floats(uint64_t address) {
    return reinterpret_cast<const float*>(static_cast<uintptr_t>(address));
}

TEST(FacingOff, PlayerOneIsMovedButNotTurned) {
    // The case depends on how the run's switches are set, so it stops here under other settings
    // instead of failing later on the matrices.
    ASSERT_TRUE(c02_smoother().enabled());
    ASSERT_FALSE(c02_smoother().facing_enabled());
    fixture::set_high_frame_rate(true);
    ActorWorld world;
    ActorWorld::set_pause(false);
    const fixture::Character p1 = world.build_player();
    const fixture::RenderSet r = fixture::build_render(world, p1);
    c02_smoother().reset();
    fixture::feed_to_next_tick();
    fixture::feed_to_next_tick();
    ASSERT_EQ(ActorWorld::write_position(p1, 4, 8, -12, false), kPublicationAdvanced);
    ActorWorld::write_yaw(p1, 0.9, false);
    // The yaw write arrives, but with facing off it must not be recorded as a turn.
    EXPECT_FALSE(c02_smoother().state().yaw.changed);
    fixture::draw(p1, r, 0.9);
    const float at[3] = {4, 8, -12};
    for (int slot = 0; slot < 3; ++slot)
        for (uint32_t m = 0; m < r.count; ++m) {
            float want[16];
            fixture::palette_matrix(static_cast<int>(m), at, want);
            // The step was from the origin to (4, 8, -12), and on the frame of the tick the model
            // is still shown at its old place. The whole step therefore comes off the translation,
            // which sits in elements 3, 7 and 11.
            want[3] -= 4;
            want[7] -= 8;
            want[11] += 12;
            // Compared byte for byte, so that even a slight rotation in the other elements would
            // show.
            ASSERT_EQ(
                std::memcmp(want, guest_floats(r.palettes[slot] + 64 * uint64_t{m}), sizeof want),
                0)
                << "slot " << slot << " matrix " << m;
        }
}

TEST(FacingOff, TheCompanionOffIsNotTurnedEither) {
    ASSERT_FALSE(c04_smoother().enabled());
    ASSERT_FALSE(c04_smoother().facing_enabled());
    fixture::set_high_frame_rate(true);
    ActorWorld world;
    ActorWorld::set_pause(false);
    const fixture::Character comp = world.build_companion();
    fixture::feed_to_next_tick();
    // With the companion off, a yaw write must neither open a lifetime nor give the yaw an owner.
    ActorWorld::write_yaw(comp, 0.9, true);
    EXPECT_EQ(c04_smoother().state().lifetime.active, 0);
    EXPECT_EQ(c04_smoother().state().yaw.owner, 0u);

    motion_hooks_draw(0x7100004000, 0x7100100000);
    // The draw is noted in the calling thread's records for c04, although that smoother is
    // disabled.
    const UploadThreadRecords& mine = pace_thread_state().uploads[ActorSmoother::kC04];
    EXPECT_EQ(mine.draw_key, 0x7100004000u);
    EXPECT_EQ(mine.draw_base, 0x7100100000u);
    EXPECT_EQ(mine.draw_armed, 1);
}

} // namespace
