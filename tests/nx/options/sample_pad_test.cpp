// The sample's pad record: the console's buttons as the game's menu bits,
// pressed on the first frame only, and the directions' own repeat.
#include "guest/options_fake_pad.h"

#include <gtest/gtest.h>

#include <vector>

namespace nx::options::fake {
namespace {

TEST(SamplePad, ButtonsBecomeTheMenusBits) {
    struct Case {
        uint32_t console_bit;
        uint32_t game;
    };
    const Case cases[] = {{0, kConfirm}, {1, kBack},  {6, kPreviousTab},
                          {7, kNextTab}, {12, kLeft}, {13, kUp},
                          {14, kRight},  {15, kDown}, {2, 0},
                          {3, 0},        {10, 0}};
    for (const Case& c : cases) {
        // Each case needs fresh memory. With the previous case's buttons remembered, the first
        // frame here would not be a clean first press.
        SamplePadMemory memory;
        // Bits 2, 3 and 10 have no menu meaning and must give 0 in every word. For a button such
        // as bit 0, held and pressed are kConfirm while the direction word stays empty, because it
        // is masked with kDirections.
        const PadRecord r = sample_pad_frame(memory, uint64_t{1} << c.console_bit, 0, 0);
        EXPECT_EQ(r.held, c.game) << "console bit " << c.console_bit;
        EXPECT_EQ(r.pressed, c.game) << "console bit " << c.console_bit;
        EXPECT_EQ(r.directions, c.game & kDirections) << "console bit " << c.console_bit;
        const PadRecord again = sample_pad_frame(memory, uint64_t{1} << c.console_bit, 0, 0);
        EXPECT_EQ(again.held, c.game);
        EXPECT_EQ(again.pressed, 0u) << "pressed only on the first frame, bit " << c.console_bit;
        EXPECT_EQ(again.directions, 0u) << "no repeat yet, bit " << c.console_bit;
    }
}

TEST(SamplePad, AHeldDirectionRepeatsAfterItsDelayThenOnItsPeriod) {
    SamplePadMemory memory;
    std::vector<uint32_t> fired;
    for (uint32_t frame = 0; frame < 40; ++frame) {
        const PadRecord r = sample_pad_frame(memory, uint64_t{1} << 14, 0, 0);
        EXPECT_EQ(r.directions, r.repeat) << "the direction word fires with the repeat";
        if (r.repeat == kRight) fired.push_back(frame);
    }
    // The press fires at frame 0, the first repeat 18 frames later, then one every 6 frames. The
    // next would be frame 42, past the 40 frames run here.
    EXPECT_EQ(fired, (std::vector<uint32_t>{0, 18, 24, 30, 36}));
    // Another direction starts over; letting go stops at once.
    EXPECT_EQ(sample_pad_frame(memory, uint64_t{1} << 13, 0, 0).repeat, kUp);
    // The second frame of Up lies inside the new delay, so it gives 0. After one frame with
    // nothing held, the same direction fires at once again, which shows that letting go clears the
    // count.
    EXPECT_EQ(sample_pad_frame(memory, uint64_t{1} << 13, 0, 0).repeat, 0u);
    EXPECT_EQ(sample_pad_frame(memory, 0, 0, 0).repeat, 0u);
    EXPECT_EQ(sample_pad_frame(memory, uint64_t{1} << 13, 0, 0).repeat, kUp);
}

TEST(SamplePad, TheStickIsScaledWithUpNegative) {
    SamplePadMemory memory;
    PadRecord r = sample_pad_frame(memory, 0, 32767, 32767);
    EXPECT_EQ(r.stick_x, 127);
    EXPECT_EQ(r.stick_y, -127);
    // -40000 is below the 16-bit range, so it is clamped before scaling. For y, 16384 * 127 /
    // 32767 is about 63.5 and 63 is expected: the fraction is dropped and the sign flipped.
    r = sample_pad_frame(memory, 0, -40000, -16384);
    EXPECT_EQ(r.stick_x, -127) << "clamped";
    EXPECT_EQ(r.stick_y, 63);
    EXPECT_EQ(r.held, 0u) << "the stick sets no direction bit of its own";
}

} // namespace
} // namespace nx::options::fake
