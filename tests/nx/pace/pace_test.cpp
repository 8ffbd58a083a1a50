// The pacing services other subsystems call: live-resolution requests, the
// motion-hook query and the busy test of the precise guest sleep.
#include "nx/pace/pace.h"

#include <gtest/gtest.h>

namespace {

TEST(LiveResolution, OnlyTheFourHeightsAreRequested) {
    EXPECT_EQ(nx::pace::live_resolution_status(), nx::pace::kLiveResolutionNone);
    EXPECT_EQ(nx::pace::live_resolution_completed_generation(), 0u);
    const uint32_t height_before = nx::pace::live_resolution_current_height();
    EXPECT_GT(height_before, 0u);

    for (uint32_t refused : {0u, 0xFFFFFFFFu, 719u, 900u, 1000u, 4320u})
        EXPECT_EQ(nx::pace::request_live_resolution(refused), 0u) << refused;
    EXPECT_EQ(nx::pace::live_resolution_status(), nx::pace::kLiveResolutionNone)
        << "a refused height changes nothing";

    uint64_t expected = 1;
    for (uint32_t height : {720u, 1080u, 1440u, 2160u})
        EXPECT_EQ(nx::pace::request_live_resolution(height), expected++) << height;
    EXPECT_EQ(nx::pace::live_resolution_status(), nx::pace::kLiveResolutionRequested);
    EXPECT_EQ(nx::pace::live_resolution_completed_generation(), 0u) << "nobody applied it yet";
    EXPECT_EQ(nx::pace::live_resolution_current_height(), height_before);
}

TEST(MotionHooks, NoSmootherOwnsARange) {
    EXPECT_EQ(nx::pace::motion_hooks_query(0x1000000000, 256), 0);
}

TEST(StoryMovieOrUiBusy, FollowsTheBusyCounter) {
    // The guest's movie words are not mapped here: the guarded reads fail quietly.
    EXPECT_EQ(nx::pace::story_movie_or_ui_busy(), 0);
    nx::pace::set_ui_busy(1);
    nx::pace::set_ui_busy(7); // any non-zero flag enters
    EXPECT_EQ(nx::pace::story_movie_or_ui_busy(), 1);
    nx::pace::set_ui_busy(0);
    EXPECT_EQ(nx::pace::story_movie_or_ui_busy(), 1);
    nx::pace::set_ui_busy(0);
    EXPECT_EQ(nx::pace::story_movie_or_ui_busy(), 0);
}

} // namespace
