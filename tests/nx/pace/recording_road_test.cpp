// The owned-range question on the graphics layer's own road, as the program
// links it: a uniform bind of stage 0, index 0 is recorded through the
// command-buffer entry, whose claim asks the motion fan-out the fast paths
// installed, and the bind's QA counter line tells owned from unqualified.
#include "actor_fixture.h"
#include "render_fixture.h"
#include "tests/nx/nvn/cmd/recording_fixture.h"
#include "tests/support/child_process.h"

#include "nx/nvn/cmd/bind_entries.h"
#include "nx/nvn/cmd/bind_snapshot_hooks.h"
#include "nx/pace/actor_smoother.h"
#include "nx/pace/pace.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace nx::pace;
using fixture::ActorWorld;

constexpr uint64_t kKey = 0x7100004000;
constexpr uint64_t kOffset = 0x80;

uint32_t recorded_mask(uint64_t address) {
    namespace nvn = nx::nvn;
    const nvn::CmdListRef list = nvn::test::record_one(
        &nvn::CommandBufferBindUniformBuffer, nvn::test::registers({0, 0, 0, address, 64}));
    return list->commands.at(0).mask;
}

// The child: player 1's corrected rigid matrix followed to its bind, which is
// then recorded once in the smoothing frame and once in a normal frame.
TEST(RecordingRoadTest, DISABLED_OwnedThenUnqualifiedChild) {
    ASSERT_EQ(nx::nvn::bind_snapshot_hooks().motion_claims, &motion_hooks_query)
        << "the fast paths' unit installs the fan-out's query";
    ActorWorld world;
    fixture::set_high_frame_rate(true);
    ActorWorld::set_pause(false);
    const fixture::Character c = world.build_player();
    const fixture::RenderSet r = fixture::build_render(world, c);
    const uint64_t constants = world.allocate(64);
    const uint64_t block = world.allocate(0x1000);
    fixture::feed_to_next_tick();
    fixture::feed_to_next_tick();
    ASSERT_EQ(ActorWorld::write_position(c, 4, 8, -12, false), kPublicationAdvanced);
    fixture::draw(c, r);
    motion_hooks_model(r.rigid);
    float m[16], t[16];
    std::memcpy(m, reinterpret_cast<const void*>(r.rigid), sizeof m);
    for (int row = 0; row < 4; ++row)
        for (int k = 0; k < 4; ++k) t[4 * row + k] = m[4 * k + row];
    std::memcpy(reinterpret_cast<void*>(constants), t, sizeof t);
    motion_hooks_constants(constants, kKey, kOffset);
    motion_hooks_draw(kKey, block);

    const uint64_t owned_before = c02_smoother().state().counters.recorded_owned;
    EXPECT_EQ(recorded_mask(block + kOffset), nx::nvn::kBindMotionClaimed);
    EXPECT_EQ(c02_smoother().state().counters.recorded_owned, owned_before + 1);
    fixture::feed_frame_30();
    EXPECT_EQ(recorded_mask(block + kOffset), 0u) << "outside smoothing nothing is owned";
    fixture::set_high_frame_rate(true);
}

TEST(RecordingRoadTest, ABindIsCountedOwnedInSmoothingAndUnqualifiedOutside) {
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    options.environment = {{L"VORELIN_C02_TRANSLATION_QA", L"1"}};
    const nx::test::ChildResult r =
        nx::test::run_this_test(L"RecordingRoadTest.DISABLED_OwnedThenUnqualifiedChild", options);
    ASSERT_EQ(r.exit_code, 0u) << r.output;
    const size_t owned = r.output.find("C02 C3 owned-record: 1\n");
    const size_t unqualified = r.output.find("C02 C3 unqualified-record: 1\n");
    EXPECT_NE(owned, std::string::npos) << r.output;
    EXPECT_NE(unqualified, std::string::npos) << r.output;
    EXPECT_LT(owned, unqualified) << r.output;
}

} // namespace
