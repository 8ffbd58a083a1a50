// The game-tick clock fed frame by frame, as the game's main loop feeds it:
// which frames are ticks, the fraction and the words it publishes. The clock's
// values live for the process, so each case starts from a frame the clock
// takes as a reset (pacing off) and counts ticks from there.
#include "nx/pace/clock.h"
#include "nx/pace/thread_state.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <xmmintrin.h>

namespace {

using namespace nx::pace;

// Frame times are passed as raw float bits. Each constant is exactly twice the one above: the
// exponent goes up by one and the mantissa stays, so two k60 frames add up to the same as four
// k120 frames.
constexpr uint32_t k120 = 0x3c088889; // 1/120 s as a float
constexpr uint32_t k60 = 0x3c888889;
constexpr uint32_t k30 = 0x3d088889;

int g_flag = 1;
// The clock asks this function for the presentation flag, so a test can switch pacing between two
// frames by changing g_flag; 0 is off.
int flag_now() {
    return g_flag;
}

uint32_t bits(float f) {
    return std::bit_cast<uint32_t>(f);
}

class Clock : public ::testing::Test {
protected:
    void SetUp() override {
        set_presentation_flag_for_testing(&flag_now);
        reset();
    }
    void TearDown() override { set_presentation_flag_for_testing(nullptr); }
    // A frame with pacing off: a tick, and the accumulator back at 0.
    void reset() {
        g_flag = 0;
        accumulate_frame_time(k120);
        g_flag = 1;
        // Read after the reset frame, which is a tick itself, so that ticks_since_reset() starts
        // at 0.
        start_tick = pacing_tick(pacing_word());
    }
    // Unsigned subtraction, so the count stays right even if the tick number wraps.
    uint32_t ticks_since_reset() const { return pacing_tick(pacing_word()) - start_tick; }
    uint32_t start_tick = 0;
};

TEST_F(Clock, At120HzEveryFourthFrameIsATick) {
    // 0.25, 0.5, just over 0.75, and about 5.2e-8. The float k120 lies slightly above 1/120, so
    // four frames make 1 + 5.2e-8 ticks; the tick takes off 1 and the rest stays in the
    // accumulator.
    const uint32_t fractions[] = {0x3e800000, 0x3f000000, 0x3f400001, 0x33600000};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(bits(accumulate_frame_time(k120)), fractions[i]) << "frame " << i + 1;
        EXPECT_EQ(tick_due(), i == 3 ? 1u : 0u) << "frame " << i + 1;
        const PacingWord w = pacing_word();
        EXPECT_EQ(pacing_fraction_bits(w), fractions[i]);
        EXPECT_TRUE(pacing_short_frame(w));
        EXPECT_EQ(pacing_tick(w) - start_tick, i == 3 ? 1u : 0u);
    }

    // The surplus of 5.2e-8 per tick adds up: 1,000,000 frames are 250,000 ticks and gather about
    // 0.013 of a tick. That is far from the 0.25 at which a tick would come one frame early.
    for (const uint32_t frames : {7200u, 1000000u}) {
        reset();
        uint32_t off_beat = 0;
        for (uint32_t f = 1; f <= frames; ++f) {
            accumulate_frame_time(k120);
            if (tick_due() != (f % 4 == 0 ? 1u : 0u)) ++off_beat;
        }
        EXPECT_EQ(off_beat, 0u) << frames;
        EXPECT_EQ(ticks_since_reset(), frames / 4) << frames;
    }
}

TEST_F(Clock, At60And30Hz) {
    EXPECT_EQ(bits(accumulate_frame_time(k60)), 0x3f000000u);
    EXPECT_EQ(tick_due(), 0u);
    EXPECT_EQ(bits(accumulate_frame_time(k60)), 0x33600000u);
    EXPECT_EQ(tick_due(), 1u);
    // Starts right after a tick, so the next ones fall on odd i.
    for (int i = 0; i < 100; ++i) {
        accumulate_frame_time(k60);
        EXPECT_EQ(tick_due(), i % 2 == 1 ? 1u : 0u) << i;
    }
    reset();
    for (int i = 0; i < 100; ++i) {
        accumulate_frame_time(k30);
        EXPECT_EQ(tick_due(), 1u) << i;
    }
    EXPECT_EQ(ticks_since_reset(), 100u);
}

// One frame after a primer (or none), from a reset accumulator.
struct Frame {
    const char* name;
    uint32_t primer; // 0: none
    uint32_t dt;
    int flag;
    uint32_t due, fraction;
    bool short_frame;
};

TEST_F(Clock, OneFrame) {
    // Time counts in ticks of 1/30 s, and a frame yields at most one. 0.05 s is 1.5 ticks: one is
    // due and 0.5 stays. 0.07 s is 2.1: one is due, and as the remaining 1.1 exceeds a whole tick,
    // it is dropped to 0.
    const Frame cases[] = {
        {"0.05 s carries half a tick", 0, 0x3d4ccccd, 1, 1, 0x3f000000, false},
        {"0.07 s drops what lies beyond one tick", 0, bits(0.07f), 1, 1, 0, false},
        {"0.1 s still accumulates", 0, 0x3dcccccd, 1, 1, 0, false},
        {"+0 keeps the accumulator", k120, 0x00000000, 1, 0, 0x3e800000, false},
        {"-0 keeps the accumulator", k120, 0x80000000, 1, 0, 0x3e800000, false},
        {"-1e-30 resets", k120, bits(-1e-30f), 1, 1, 0, false},
        {"NaN resets", k120, 0x7fc00000, 1, 1, 0, false},
        {"infinity resets", k120, 0x7f800000, 1, 1, 0, false},
        {"above 0.1 s resets", k120, 0x3dccccda, 1, 1, 0, false},
        {"0.0309 s is short", 0, bits(0.0309f), 1, 0,
         bits(static_cast<float>(double{0.0309f} * 30.0)), true},
        {"0.031 s is not", 0, 0x3cfdf3b6, 1, 0, bits(static_cast<float>(double{0.031f} * 30.0)),
         false},
        {"the smallest subnormal is short", 0, 0x00000001, 1, 0, 0, true},
        {"pacing off: a tick, no fraction, never short", k120, k120, 0, 1, 0, false},
    };
    for (const Frame& c : cases) {
        reset();
        // The primer leaves 0.25 in the accumulator. A frame that resets then shows 0, and one
        // that keeps the accumulator shows 0x3e800000, so the two can be told apart.
        if (c.primer) accumulate_frame_time(c.primer);
        g_flag = c.flag;
        // Read after the primer, so that the difference is this frame's tick alone.
        const uint32_t before = pacing_tick(pacing_word());
        const float fraction = accumulate_frame_time(c.dt);
        g_flag = 1;
        const PacingWord w = pacing_word();
        EXPECT_EQ(tick_due(), c.due) << c.name;
        EXPECT_EQ(pacing_tick(w) - before, c.due) << c.name;
        // About 1.4e-45 times 30 is about 4.2e-44, still a subnormal, so it is checked by range
        // and the fraction in its table row is not used.
        if (c.dt == 0x00000001) {
            EXPECT_GT(fraction, 0.0f) << c.name << ": not flushed to zero";
            EXPECT_LT(fraction, 1e-40f) << c.name;
        } else {
            EXPECT_EQ(bits(fraction), c.fraction) << c.name;
        }
        EXPECT_EQ(pacing_fraction_bits(w), bits(fraction)) << c.name;
        EXPECT_EQ(pacing_short_frame(w), c.short_frame) << c.name;
        EXPECT_EQ(static_cast<uint32_t>(last_frame_record()), c.dt)
            << c.name << ": the record keeps the bits as passed";
    }
}

TEST_F(Clock, TheGuestsFlushToZeroDoesNotReachTheFraction) {
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(saved | 0x8040); // flush to zero, denormals are zero
    const float fraction = accumulate_frame_time(0x00000001);
    const unsigned after = _mm_getcsr();
    // Restored before the expectations: with denormals taken as zero, the comparison with 0.0f
    // would fail even for a correct fraction.
    _mm_setcsr(saved);
    EXPECT_GT(fraction, 0.0f);
    EXPECT_EQ(after, saved | 0x8040) << "the caller's mode comes back";
}

TEST_F(Clock, TheFrameCounterSkipsZero) {
    const uint32_t before = static_cast<uint32_t>(last_frame_record() >> 32);
    accumulate_frame_time(k120);
    EXPECT_EQ(static_cast<uint32_t>(last_frame_record() >> 32), before + 1);
    // The record holds the frame counter in its upper half and the frame time's bits in the lower.
    // From the highest value the counter would wrap to 0; it goes to 1 instead.
    pace_thread_state().frame_counter = 0xFFFFFFFF;
    accumulate_frame_time(k60);
    EXPECT_EQ(last_frame_record(), (uint64_t{1} << 32) | k60);
}

TEST_F(Clock, ASnapshotKeepsTheShortBitForItsTickAndTheNext) {
    mark_tick_snapshot();
    const uint32_t n = pacing_tick(pacing_word());
    // The reset frame opened tick n at fraction 0, so three more 120 Hz frames belong to n and
    // four to n + 1, seven in all. Frames 8 to 12 reach n + 2 and n + 3 and lose the bit.
    uint32_t frames_kept = 0;
    while (pacing_tick(pacing_word()) - n < 3) {
        accumulate_frame_time(k120);
        const PacingWord w = pacing_word();
        ASSERT_TRUE(pacing_short_frame(w));
        const bool kept = pacing_short_frame(pacing_word_for_renderer());
        EXPECT_EQ(kept, pacing_tick(w) - n < 2) << "tick n + " << pacing_tick(w) - n;
        EXPECT_EQ(pacing_word_for_renderer() | kShortFrameBit, w) << "only bit 31 differs";
        frames_kept += kept;
    }
    EXPECT_EQ(frames_kept, 7u) << "the rest of tick n and all of n + 1";
}

TEST(PacingWordFields, DecodeTheirBits) {
    // The tick fills the upper 32 bits, bit 31 is the short flag and the fraction's bits lie below
    // it: 0x3f000000 with bit 31 set is 0xbf000000.
    const PacingWord w = make_pacing_word(0x12345678, 0x3f000000, true);
    EXPECT_EQ(w, 0x12345678bf000000ull);
    EXPECT_EQ(pacing_tick(w), 0x12345678u);
    EXPECT_TRUE(pacing_short_frame(w));
    EXPECT_EQ(pacing_fraction(w), 0.5f);
    // Usable fractions run from 0 to 1.0 (0x3f800000) inclusive, subnormals among them. The next
    // float above 1.0, infinity and NaN are refused.
    struct Usable {
        uint32_t fraction;
        bool usable;
    } cases[] = {{0, true},           {0x3f800000, true},  {0x3f800001, false},
                 {0x7f800000, false}, {0x7fc00000, false}, {0x00000001, true}};
    for (const Usable& c : cases)
        EXPECT_EQ(pacing_fraction_usable(make_pacing_word(3, c.fraction, true)), c.usable)
            << std::hex << c.fraction;
}

} // namespace
