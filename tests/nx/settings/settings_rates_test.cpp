/*
 * Tables for the pure functions that turn a requested rate, the monitor's mode and the command
 * switches into the values the game runs with. In these tables 0 means unlimited as a target rate
 * and -1 means follow the monitor, or no override. No store or real monitor takes part.
 */
#include "nx/settings/settings_rates.h"

#include <gtest/gtest.h>

namespace nx::settings {
namespace {

// The rungs are 30, 60, 120, 240 and then 0. A step goes to the next rung strictly beyond the
// rate, so 119 goes up to 120 and 121 goes down to it. Both ends stay put, and direction 0 returns
// even an off-ladder 75 unchanged.
TEST(StepFrameRate, Ladder) {
    struct Case {
        int rate, direction, expected;
    } cases[] = {
        {0, 1, 0},     {-1, 1, 30},    {29, 1, 30},    {30, 1, 60},    {59, 1, 60},   {60, 1, 120},
        {119, 1, 120}, {120, 1, 240},  {239, 1, 240},  {240, 1, 0},    {300, 1, 0},   {75, 0, 75},
        {0, -1, 240},  {300, -1, 240}, {240, -1, 120}, {121, -1, 120}, {120, -1, 60}, {61, -1, 60},
        {60, -1, 30},  {30, -1, 30},   {-1, -1, 30},
    };
    for (const Case& c : cases)
        EXPECT_EQ(step_frame_rate(c.rate, c.direction), c.expected) << c.rate << " " << c.direction;
}

TEST(MonitorCap, Table) {
    EXPECT_EQ(monitor_cap(3840, 2160), 2160);
    EXPECT_EQ(monitor_cap(3440, 2160), 1440) << "too narrow for 2160";
    EXPECT_EQ(monitor_cap(2560, 1440), 1440);
    EXPECT_EQ(monitor_cap(1920, 1200), 1080);
    EXPECT_EQ(monitor_cap(1280, 1024), 720);
    EXPECT_EQ(monitor_cap(0, 0), 720);
    // A request of 0 takes the cap, a larger request is cut to it, and true for fullscreen ignores
    // the request.
    EXPECT_EQ(window_height_for_cap(1440, false, 0), 1440);
    EXPECT_EQ(window_height_for_cap(1440, false, 2160), 1440);
    EXPECT_EQ(window_height_for_cap(1440, false, 1080), 1080);
    EXPECT_EQ(window_height_for_cap(1440, true, 1080), 1440);
}

// A target above the 240 limit of interpolation becomes unlimited when it follows a 360 Hz
// monitor. Interpolation of -1 follows the target, or the refresh rate up to 240 when the target
// is 0, and turns off at 30.
TEST(EffectiveRates, Table) {
    struct Case {
        const char* name;
        int override_rate, fps, movie, refresh, target, interpolation;
    } cases[] = {
        {"Default60", -1, 60, 0, 60, 60, 0},
        {"FollowMonitor30Hz", -1, -1, -1, 30, 30, 0},
        {"FollowMonitor360Hz", -1, -1, -1, 360, 0, 240},
        {"FollowMonitor144Hz", -1, -1, -1, 144, 144, 144},
        {"Unlimited", -1, 0, -1, 144, 0, 144},
        {"UnlimitedOn360Hz", -1, 0, -1, 360, 0, 240},
        {"OverrideWins", 144, 60, -1, 60, 144, 144},
        {"OverrideUnlimited", 0, 60, -1, 75, 0, 75},
        {"MovieRateFixed", -1, 30, 120, 60, 30, 120},
        {"MovieFollows30", -1, 30, -1, 60, 30, 0},
        {"MonitorBelow30", -1, -1, -1, 24, 30, 0},
    };
    for (const Case& c : cases) {
        const EffectiveRates r = effective_rates(c.override_rate, c.fps, c.movie, c.refresh);
        EXPECT_EQ(r.target, c.target) << c.name;
        EXPECT_EQ(r.interpolation, c.interpolation) << c.name;
    }
}

TEST(FrameRateOverride, FromSwitches) {
    using O = std::optional<std::string>;
    EXPECT_EQ(frame_rate_override(O{}, O{}), -1);
    EXPECT_EQ(frame_rate_override(O{}, O{"144"}), 144);
    EXPECT_EQ(frame_rate_override(O{}, O{"31"}), 31);
    EXPECT_EQ(frame_rate_override(O{}, O{"360"}), 360);
    EXPECT_EQ(frame_rate_override(O{}, O{"0000000000144"}), 144) << "leading zeros";
    for (const char* bad : {"500", "20", "30", "60fps", "", "-60", "99999999999"})
        EXPECT_EQ(frame_rate_override(O{}, O{bad}), 30) << bad;
    // The first switch beats the rate in the second, and even "0" or an empty value turns it on.
    EXPECT_EQ(frame_rate_override(O{""}, O{"144"}), 0) << "present with any value";
    EXPECT_EQ(frame_rate_override(O{"0"}, O{}), 0);
}

} // namespace
} // namespace nx::settings
