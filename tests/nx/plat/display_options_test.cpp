// The display options without a window: the ladders and their steps, the
// staged pair, the skipping steps, and the confirmation codes' edges.
#include "nx/pace/pace.h"
#include "nx/plat/display_options.h"
#include "nx/plat/host_control.h"
#include "nx/plat/platform_seams.h"
#include "nx/plat/window.h"
#include "nx/plat/window_internal.h"
#include "nx/settings/settings.h"
#include "tests/nx/plat/plat_test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <climits>

namespace nx::plat {
namespace {

namespace st = nx::settings;

// The tests change settings and display state that live outside the fixture, so SetUp applies
// default settings in memory and sets the confirmation deadline to 0 before a test runs.
class Display : public ::testing::Test {
protected:
    void SetUp() override {
        testing::apply_in_memory(st::Settings{});
        window_control(39, 1);
        set_display_confirmation(0, false);
    }
    // Resetting the overrides here, not at the end of a test, means an ASSERT that leaves a test
    // early cannot carry its screen or sample mask into the next one.
    void TearDown() override {
        set_screen_numbers_for_testing(nullptr);
        set_sample_count_source(nullptr);
    }
};

TEST(DisplayLadders, IndicesAndValues) {
    struct Case {
        Ladder ladder;
        int32_t value;
        int index;
    };
    // A value that is not on its ladder still gets an index, and not the nearest one: 900 reports
    // height index 4, the rung of 2160, though 1080 is closer.
    const Case cases[] = {
        {Ladder::kFrameCap, -1, 0},
        {Ladder::kFrameCap, 30, 1},
        {Ladder::kFrameCap, 240, 4},
        {Ladder::kFrameCap, 0, 5},
        {Ladder::kFrameCap, 144, 4},
        {Ladder::kWindowHeight, 0, 0},
        {Ladder::kWindowHeight, 1440, 3},
        {Ladder::kWindowHeight, 900, 4},
        {Ladder::kAntiAliasing, 1, 1},
        {Ladder::kAntiAliasing, 4, 3},
        {Ladder::kAntiAliasing, 8, 4},
        {Ladder::kMovieInterpolation, -1, 4},
        {Ladder::kMovieInterpolation, 120, 2},
        {Ladder::kMovieInterpolation, 90, 3},
    };
    for (const Case& c : cases) EXPECT_EQ(ladder_index(c.ladder, c.value), c.index) << c.value;
}

// The guest's step may be any i32: every ladder wraps it onto itself.
TEST(DisplayLadders, StepsWrapForAnyStep) {
    for (Ladder ladder : {Ladder::kFrameCap, Ladder::kWindowHeight, Ladder::kAntiAliasing,
                          Ladder::kMovieInterpolation}) {
        const int size = ladder_size(ladder);
        for (int index = 0; index < size; ++index) {
            // The steps are 64-bit because index + INT32_MAX would overflow an int for an index
            // above 0.
            for (int64_t steps : {int64_t{INT32_MIN}, int64_t{INT32_MAX}, int64_t{-6}, int64_t{-5},
                                  int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{5}}) {
                // The C++ remainder takes the sign of the dividend, so size is added and the
                // remainder taken again. With size 6, index 0 and step -1: -1 % 6 is -1, plus 6 is
                // 5.
                const int64_t want = ((index + steps) % size + size) % size;
                EXPECT_EQ(ladder_step(ladder, index, steps), want) << index << " " << steps;
            }
        }
    }
    // A literal result that does not depend on the formula above; it also pins the frame cap
    // ladder at six rungs.
    EXPECT_EQ(ladder_step(Ladder::kFrameCap, 0, -1), 5);
}

TEST(DisplaySteps, HeightsSkipWhatTheMonitorCannotHold) {
    struct Case {
        int32_t from, direction, largest, to;
    };
    // The rungs are 0, 720, 1080, 1440 and 2160, and 0 is accepted even when the largest height is
    // 0, so a step has somewhere to land. Going up from 1080 with 1300 available passes 1440 and
    // 2160 and wraps to 0. With five rungs, -6 lands where -1 does, so 1080 goes to 720.
    const Case cases[] = {
        {1080, 1, 1300, 0}, {0, 1, 1300, 720},     {0, -1, 1300, 1080},
        {720, 1, 840, 0},   {0, -1, 840, 720},     {900, 1, 1300, 0}, // 900 counts as 2160
        {0, 1, 0, 0},       {1080, -6, 1300, 720},
    };
    for (const Case& c : cases)
        EXPECT_EQ(step_window_height(c.from, c.direction, c.largest), c.to)
            << c.from << " " << c.direction << " " << c.largest;
}

TEST(DisplaySteps, AntiAliasingSkipsUnsupportedCounts) {
    struct Case {
        int32_t from, direction;
        uint32_t mask;
        int32_t to;
    };
    // A mask bit has the value of its sample count: 4 allows 4 samples, 0xE allows 2, 4 and 8.
    // Settings 0 and 1 need no bit, so with mask 0 a step down from 0 passes 8, 4 and 2 and stops
    // at 1.
    const Case cases[] = {
        {1, 1, 4, 4},   {4, 1, 4, 0}, {0, -1, 4, 4}, {0, 1, 4, 1},   {2, 1, 0xE, 4},
        {4, 1, 0xE, 8}, {1, 1, 0, 0}, {0, -1, 0, 1}, {8, 1, 0x6, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(step_anti_aliasing(c.from, c.direction, c.mask), c.to)
            << c.from << " " << c.direction << " mask " << c.mask;
}

TEST_F(Display, FrameCapLeftFromTheRefreshRateWrapsToUnlimited) {
    st::Settings s;
    st::get_settings(s);
    s.Fps = -1;
    ASSERT_TRUE(st::apply_settings(s, false));
    ASSERT_EQ(host_control(0, 0), 0);
    // window_control with code 0 takes a relative step and answers 1; host_control with the same
    // code reads back the rung's index, not the Fps value.
    EXPECT_EQ(window_control(0, -1), 1);
    EXPECT_EQ(host_control(0, 0), 5);
    st::get_settings(s);
    EXPECT_EQ(s.Fps, 0);
    EXPECT_EQ(window_control(0, INT32_MIN), 1);
    st::get_settings(s);
    EXPECT_EQ(s.Fps, 120) << "5 + INT32_MIN is 3 modulo 6";
}

TEST_F(Display, MovieInterpolationAndAntiAliasingApply) {
    EXPECT_EQ(window_control(4, -1), 1);
    EXPECT_EQ(host_control(4, 0), 4);
    st::Settings s;
    st::get_settings(s);
    EXPECT_EQ(s.MovieInterpolation, -1);
    // 0x6 allows 2 and 4 samples, so the fourth step below has to pass 8 and wrap to 0.
    set_sample_count_source([]() -> uint32_t { return 0x6; });
    EXPECT_EQ(window_control(3, 1), 1);
    EXPECT_EQ(window_control(3, 1), 1);
    EXPECT_EQ(window_control(3, 1), 1);
    EXPECT_EQ(host_control(3, 0), 3) << "0, 1, 2, 4";
    EXPECT_EQ(window_control(3, 1), 1);
    EXPECT_EQ(host_control(3, 0), 0) << "8 skipped";
}

// Staging is judged by the resulting mode, not by how often it was toggled: the second toggle
// returns to the starting mode and the staged word is 0 again. Height index 5 lies past the
// ladder's last rung, 4.
TEST_F(Display, StagingFullscreenAndBackLeavesNothingStaged) {
    EXPECT_EQ(window_control(1, 1), 1);
    EXPECT_EQ(host_control(38, 0), 1);
    EXPECT_EQ(host_control(1, 0), 1);
    EXPECT_EQ(host_control(2, 0), 5) << "a staged fullscreen reports index 5";
    EXPECT_EQ(window_control(2, 1), 0) << "no height steps in fullscreen";
    EXPECT_EQ(window_control(1, 1), 1);
    EXPECT_EQ(host_control(38, 0), 0);
    EXPECT_EQ(staged_display_word(), 0u);
}

TEST_F(Display, TheHeightStepUsesTheLargestFittingClientHeight) {
    RECT frame{0, 0, 0, 0};
    // Adjusting an empty rectangle leaves just the frame: top goes negative and bottom positive,
    // so bottom - top is the height that caption and borders add. The monitor is made that much
    // taller than 1300 to leave 1300 for the client area.
    AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW | WS_VISIBLE | WS_CLIPCHILDREN, FALSE, 0,
                             USER_DEFAULT_SCREEN_DPI);
    ScreenNumbers screen;
    screen.monitor = {0, 0, 4000, 1300 + (frame.bottom - frame.top)};
    screen.work_area = screen.monitor;
    screen.monitor_known = true;
    set_screen_numbers_for_testing(&screen);
    ASSERT_EQ(max_client_height(), 1300);
    window_control(2, -1); // 0 -> 2160 no, 1440 no, 1080
    ASSERT_EQ(host_control(2, 0), 2);
    // The word carries the height above two low bits: 1080 * 4 + 2 = 4322.
    EXPECT_EQ(staged_display_word(), 2u + 1080u * 4);
    EXPECT_EQ(window_control(2, 1), 1);
    EXPECT_EQ(host_control(2, 0), 0) << "1440 and 2160 skipped";
    EXPECT_EQ(host_control(38, 0), 0) << "automatic is the window's own height";
}

TEST_F(Display, ConfirmationCodesWithoutAConfirmation) {
    EXPECT_EQ(window_control(34, 1), 0);
    EXPECT_EQ(window_control(35, 1), 0);
    EXPECT_EQ(window_control(33, 0), 0);
    EXPECT_EQ(host_control(33, 0), 0);
    EXPECT_EQ(window_control(38, 1), 1) << "nothing staged";
    EXPECT_EQ(window_control(39, 1), 1);
}

TEST_F(Display, AKeepAfterTheRenderHeightMovedRevertsAndSaysSo) {
    WindowState& s = window_state();
    const int64_t saved_generation = s.outstanding_generation;
    const int32_t saved_height = s.requested_render_height;
    s.outstanding_generation = 0;
    // With no outstanding generation and the requested height equal to the current one, the render
    // height counts as settled, which the status 2 below depends on.
    s.requested_render_height = static_cast<int32_t>(nx::pace::live_resolution_current_height());
    set_display_confirmation(display_tick_ms() + 15000, true);
    ASSERT_EQ(window_control(33, 0), 2) << "applied, waiting for the keep";
    // The render height moved after that status read, before the keep.
    s.requested_render_height += 720;
    // The keep checks the render height again instead of relying on the earlier status read. It
    // answers 2 and ends the confirmation, so the second half of the test has to set a new one.
    EXPECT_EQ(window_control(34, 1), 2);
    EXPECT_EQ(window_control(33, 0), 0) << "the confirmation ended";

    // A live-resolution request made in between, not yet answered.
    s.requested_render_height = static_cast<int32_t>(nx::pace::live_resolution_current_height());
    set_display_confirmation(display_tick_ms() + 15000, true);
    ASSERT_EQ(window_control(33, 0), 2);
    s.outstanding_generation = static_cast<int64_t>(nx::pace::request_live_resolution(1080));
    EXPECT_EQ(window_control(34, 1), 2);
    EXPECT_EQ(window_control(33, 0), 0);
    s.outstanding_generation = saved_generation;
    s.requested_render_height = saved_height;
}

TEST_F(Display, RenderHeightStatusFollowsTheOutstandingRequest) {
    WindowState& s = window_state();
    const int64_t saved_generation = s.outstanding_generation;
    const int32_t saved_height = s.requested_render_height;
    s.requested_render_height = 1080;
    s.outstanding_generation = static_cast<int64_t>(nx::pace::request_live_resolution(1080));
    // An outstanding request gives 0; without one, the status is 1 if the requested height equals
    // the current height and 2 if it differs.
    EXPECT_EQ(render_height_status(), 0);
    s.outstanding_generation = 0;
    s.requested_render_height = static_cast<int32_t>(nx::pace::live_resolution_current_height());
    EXPECT_EQ(render_height_status(), 1);
    // Adding 720 to the current height guarantees a mismatch whatever that height is.
    s.requested_render_height += 720;
    EXPECT_EQ(render_height_status(), 2);
    s.outstanding_generation = saved_generation;
    s.requested_render_height = saved_height;
}

} // namespace
} // namespace nx::plat
