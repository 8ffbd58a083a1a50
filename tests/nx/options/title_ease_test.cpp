// The press-any-button screen's ease back against the fake game's layout
// element: the curve, its frame steps, the early stop, and the starts that
// must not happen.
#include "guest/options_fake.h"
#include "guest/options_fake_page.h"
#include "guest/options_fake_title.h"
#include "nx/options/title_ease.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace nx::options;
namespace fk = nx::options::fake;

class TitleEase : public ::testing::Test {
protected:
    void SetUp() override {
        fk::reset();
        fk::reset_page();
        fk::reset_title();
    }
    void TearDown() override { fk::uninstall(); }
    // The state belongs to the caller, so a second call with the same object continues the ease
    // instead of starting another. A non-zero stop_early lets it return once the value is at or
    // below 0.4.
    static void ease(LayoutEaseState& s, int stop_early) {
        ease_title_layout_back(fk::caller(), fk::kTitleMenu, s, stop_early);
    }
    static size_t sounds_3062() {
        size_t n = 0;
        for (uint32_t id : fk::title_script().sounds) n += id == kEaseSound ? 1 : 0;
        return n;
    }
};

// Each pass sets the value, waits a frame and then adds the step. Elapsed times 0 to 42 sixtieths
// make 43 values and 43 waits, and the value set at the start makes 44. A frame time of exactly
// 0.1 already counts as outside, and NaN must take the same fallback.
TEST_F(TitleEase, FrameTimesOutsideTheRangeStepASixtiethAndTheFortySecondReachesTheEnd) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float dt : {0.0f, 0.1f, 0.5f, -0.01f, nan}) {
        fk::reset_title();
        fk::title_script().frame_time = dt;
        fk::title_script().start_value = 20.0f;
        LayoutEaseState s{};
        ease(s, 0);
        ASSERT_EQ(s.started, 1) << dt;
        EXPECT_EQ(s.target, fk::kTitleElement);
        EXPECT_EQ(s.elapsed, 0.7f) << "42 steps of the single-precision sixtieth, dt " << dt;
        EXPECT_EQ(fk::title_script().waits, 43u) << "one more wait after the final value";
        const auto& v = fk::title_script().values;
        ASSERT_EQ(v.size(), 1u + 43u) << "the start value, then one value per update";
        EXPECT_EQ(v.front(), 20.0f);
        EXPECT_EQ(v.back(), 0.0f);
        EXPECT_EQ(sounds_3062(), 1u);
    }
}

TEST_F(TitleEase, FrameTimesInsideTheRangeAreTheStep) {
    fk::title_script().frame_time = 0.05f;
    LayoutEaseState s{};
    ease(s, 0);
    // 14 steps of 0.05 pass 0.7 in single precision only at the 15th.
    float e = 0;
    uint64_t steps = 0;
    // The same single-precision additions are repeated here so that the elapsed time can be
    // compared exactly. It is not cut back to 0.7 after the last step. The 15 steps plus the
    // update at time 0 give 16 waits.
    while (e < 0.7f) {
        e += 0.05f;
        ++steps;
    }
    EXPECT_EQ(s.elapsed, e);
    EXPECT_EQ(fk::title_script().waits, steps + 1);
}

// With t = step / 42 the value is 29 * (1 - 3t² + 2t³). Step 39 gives about 0.423, still above
// 0.4, and step 40 gives about 0.191, so the call returns there without waiting. Steps 0 to 39
// waited once each, which makes 40.
TEST_F(TitleEase, TheEarlyStopAtTwentyNineReturnsAfterFortyWaits) {
    fk::title_script().start_value = 29.0f;
    LayoutEaseState s{};
    ease(s, 1);
    EXPECT_EQ(fk::title_script().waits, 40u);
    const float last = fk::title_script().values.back();
    EXPECT_LE(last, 0.4f);
    EXPECT_NEAR(last, 0.191f, 0.001f);
    // The second half picks up where the first stopped and ends at 0.
    const float elapsed = s.elapsed;
    // Steps 40, 41 and 42 are left, each with its wait, which brings the total from 40 to 43.
    ease(s, 0);
    EXPECT_GT(s.elapsed, elapsed);
    EXPECT_EQ(s.elapsed, 0.7f);
    EXPECT_EQ(fk::title_script().values.back(), 0.0f);
    EXPECT_EQ(fk::title_script().waits, 43u) << "one ease of 0.7 s over both halves";
    EXPECT_EQ(sounds_3062(), 1u) << "started once";
}

TEST_F(TitleEase, TheCurveIsSmoothstepDownFromTheStart) {
    EXPECT_EQ(eased_layout_value(0.0f, 10.0f), 10.0f);
    // Halfway, t is 0.5 and the curve gives 1 - 0.75 + 0.25 = 0.5, so 10 becomes 5. Times past the
    // end and NaN both give the final 0, so a bad time cannot leave the element displaced.
    EXPECT_EQ(eased_layout_value(0.35f, 10.0f), 5.0f);
    EXPECT_EQ(eased_layout_value(0.7f, 10.0f), 0.0f);
    EXPECT_EQ(eased_layout_value(2.0f, 10.0f), 0.0f);
    EXPECT_EQ(eased_layout_value(std::numeric_limits<float>::quiet_NaN(), 10.0f), 0.0f);
    float previous = 10.0f;
    for (float e = 0.01f; e < 0.7f; e += 0.01f) {
        const float v = eased_layout_value(e, 10.0f);
        EXPECT_LT(v, previous) << e;
        previous = v;
    }
}

// The limit is inclusive: 0.4 itself stops. The value is written twice, once at the start and once
// by the update at time 0, and the return comes before any wait.
TEST_F(TitleEase, AStartAtOrBelowTheEarlyStopReturnsInTheSameFrame) {
    for (float start : {0.4f, 0.1f}) {
        fk::reset_title();
        fk::title_script().start_value = start;
        LayoutEaseState s{};
        ease(s, 1);
        EXPECT_EQ(s.started, 1);
        EXPECT_EQ(fk::title_script().waits, 0u) << start;
        EXPECT_EQ(fk::title_script().values, (std::vector<float>{start, start}));
    }
}

TEST_F(TitleEase, AFinishedEaseSetsZeroWaitsOnceAndReturns) {
    // The elapsed time of 0.9 is already past 0.7, so the first update writes 0 and, after its one
    // wait, the call returns without adding a step.
    LayoutEaseState s{fk::kTitleElement, 12.0f, 0.9f, 1};
    ease(s, 0);
    EXPECT_EQ(fk::title_script().values, (std::vector<float>{0.0f}));
    EXPECT_EQ(fk::title_script().waits, 1u);
    EXPECT_EQ(s.elapsed, 0.9f);
    EXPECT_EQ(sounds_3062(), 0u) << "no new start";
}

TEST_F(TitleEase, ValuesOutsideTheOpenRangeOrNoElementStartNothing) {
    struct Case {
        float start;
        int missing;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Both ends, 0 and 30, are excluded, and NaN must fail the range test too. The last two cases
    // have a good value but a missing element. In all six the state stays untouched, so a later
    // call may still start.
    for (Case c : {Case{0.0f, 0}, Case{30.0f, 0}, Case{-2.0f, 0}, Case{nan, 0}, Case{10.0f, 1},
                   Case{10.0f, 2}}) {
        fk::reset_title();
        fk::title_script().start_value = c.start;
        fk::title_script().missing = c.missing;
        LayoutEaseState s{};
        ease(s, 1);
        EXPECT_EQ(s.started, 0) << c.start << " " << c.missing;
        EXPECT_EQ(s.target, 0u);
        EXPECT_TRUE(fk::title_script().values.empty());
        EXPECT_EQ(sounds_3062(), 0u);
        EXPECT_EQ(fk::count_calls(kTitleScreenSetUp), 0u);
        EXPECT_EQ(fk::title_script().waits, 0u);
    }
}

} // namespace
