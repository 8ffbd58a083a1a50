// The window side's view of live resolution, through the program's wiring:
// its requests reach the change machinery, and the display options' render
// height status follows the change on the test renderer.
#include "live_resolution_fixture.h"

#include "nx/pace/live_resolution.h"
#include "nx/pace/pace.h"
#include "nx/plat/display_options.h"
#include "nx/plat/window_internal.h"

#include <gtest/gtest.h>

namespace {

using namespace nx::test;
namespace pace = nx::pace;
namespace plat = nx::plat;

bool idle() {
    const uint32_t status = pace::live_resolution_status();
    return (status == pace::kLiveResolutionApplied || status == pace::kLiveResolutionRejected) &&
           pace::live_resolution_claim().generation == 0;
}

void passes_until_idle(nx::GuestContext* ctx) {
    for (int i = 0; i < 200 && !idle(); ++i) main_loop_pass(ctx);
    ASSERT_TRUE(idle());
}

TEST(LiveResolutionWindow, TheRenderHeightStatusFollowsTheChange) {
    nx::GuestContext ctx{};
    reset_renderer(1080);
    pace::request_live_resolution(1080);
    passes_until_idle(&ctx);
    plat::request_render_height(1080, false);
    EXPECT_EQ(plat::render_height_status(), 1) << "the height in use";

    plat::request_render_height(1440, false);
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionRequested);
    EXPECT_EQ(plat::render_height_status(), 0) << "the request is out";
    EXPECT_TRUE(main_loop_pass(&ctx));
    EXPECT_EQ(plat::render_height_status(), 1) << "applied";
    EXPECT_EQ(renderer_height(), 1440u);

    render_fixture().capacity = render_fixture().live_bytes; // no room for anything
    plat::request_render_height(2160, false);
    EXPECT_EQ(plat::render_height_status(), 0);
    passes_until_idle(&ctx);
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionRejected);
    EXPECT_EQ(plat::render_height_status(), 2) << "rejected";

    // The same height again after a rejection is asked for anew, and claimed.
    render_fixture().capacity = ~uint64_t{0};
    plat::request_render_height(2160, false);
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionRejected)
        << "an unforced request of the same height waits";
    plat::request_render_height(2160, true);
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionRequested);
    EXPECT_EQ(plat::render_height_status(), 0);
    EXPECT_TRUE(main_loop_pass(&ctx));
    EXPECT_EQ(plat::render_height_status(), 1);
    EXPECT_EQ(renderer_height(), 2160u);
    EXPECT_EQ(render_fixture().faults, 0u);
}

} // namespace
