// The move of a rigid object's 1,280-byte palette: each translation plus
// (smoothed − position) summed in double and rounded to float, bit for bit,
// whether or not that move is a float; every other lane, row 3's unchecked
// lanes included, as it was; and the answer whether rows 0 to 2 are finite.
#include "nx/skin/trajectory_shift.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace nx::nvn::replay {
namespace {

constexpr uint32_t kFloats = 16 * kShiftedMatrices;

float reference(float translation, float smoothed, float position) {
    return static_cast<float>(double(translation) + (double(smoothed) - double(position)));
}

// The shift of `in` checked against the sum in double, float by float.
void expect_moved(const std::vector<float>& in, const float smoothed[3], const float position[3]) {
    std::vector<float> out(kFloats, 7.0f);
    ASSERT_TRUE(shift_palette_translations(out.data(), in.data(), smoothed, position));
    for (uint32_t f = 0; f < kFloats; ++f) {
        const uint32_t lane = f % 16;
        const bool translation = lane == 3 || lane == 7 || lane == 11;
        const uint32_t axis = lane / 4;
        const float want = translation ? reference(in[f], smoothed[axis], position[axis]) : in[f];
        ASSERT_EQ(std::bit_cast<uint32_t>(out[f]), std::bit_cast<uint32_t>(want))
            << "float " << f << " of " << in[f] << " moved by " << smoothed[axis % 3] << " - "
            << position[axis % 3];
    }
}

std::vector<float> identity_palette() {
    std::vector<float> p(kFloats, 0.0f);
    for (uint32_t k = 0; k < kShiftedMatrices; ++k) {
        float* m = p.data() + 16 * k;
        m[0] = m[5] = m[10] = m[15] = 1.0f;
    }
    return p;
}

TEST(TrajectoryShift, EachTranslationMovesAsTheSumInDoubleWouldMoveIt) {
    constexpr float kMax = std::numeric_limits<float>::max();
    constexpr float kTiny = std::numeric_limits<float>::denorm_min();
    struct Case {
        const char* name;
        float translation, smoothed, position;
    };
    const Case cases[] = {
        {"a move a float holds", 12.25f, 3.5f, 1.25f},
        {"no move", 12.3f, 4.7f, 4.7f},
        {"no move of a negative zero", -0.0f, 4.7f, 4.7f},
        {"a move onto zero", -2.25f, 3.5f, 1.25f},
        {"a move far below the translation", 1e30f, 1.5f, 1.0f},
        {"a translation far below the move", 1e-30f, 1500.0f, 1000.0f},
        {"subnormals", kTiny, 3 * kTiny, kTiny},
        {"half a step past the largest float", kMax, 0x1p103f, 0.0f},
        {"just short of it", kMax, 0x1p102f, 0.0f},
        // Taken in float, the rounded move would give 509.00537 here.
        {"a move no float holds", 422.383544921875f, 8.728811264038086f, -77.89299774169922f},
        {"a move no float holds, downwards", 443.080078125f, -5.424755573272705f,
         445.27069091796875f},
        {"a move beyond any float", 1.0f, kMax, -kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t axis = 0; axis < 3; ++axis) {
            std::vector<float> p = identity_palette();
            for (uint32_t k = 0; k < kShiftedMatrices; ++k)
                p[16 * k + 4 * axis + 3] = c.translation;
            float smoothed[3] = {1.0f, 2.0f, 3.0f}, position[3] = {1.0f, 2.0f, 3.0f};
            smoothed[axis] = c.smoothed;
            position[axis] = c.position;
            expect_moved(p, smoothed, position);
        }
    }
}

TEST(TrajectoryShift, EveryOtherLaneKeepsItsBits) {
    // Zeros of both signs, subnormals and large values off the translation
    // lanes, and row 3 with an infinity and a signalling NaN, which only the
    // rows checked for finiteness may not hold.
    const uint32_t specials[] = {0x80000000u, 0x00000000u, 0x00000001u, 0x807fffffu,
                                 0x7f7fffffu, 0xff7fffffu, 0x3f800001u};
    std::vector<float> p(kFloats);
    for (uint32_t f = 0; f < kFloats; ++f)
        p[f] = std::bit_cast<float>(specials[(f * 5 + f / 16) % std::size(specials)]);
    for (uint32_t k = 0; k < kShiftedMatrices; ++k) {
        p[16 * k + 12 + k % 4] = std::bit_cast<float>(0x7f800001u + k);
        p[16 * k + 12 + (k + 1) % 4] = -std::numeric_limits<float>::infinity();
    }
    const float exact_s[3] = {10.5f, -3.0f, 0.25f}, exact_p[3] = {10.0f, -2.0f, 0.125f};
    const float odd_s[3] = {0.1f, 1.3f, -2.7f}, odd_p[3] = {150.0f, 1.0f, -2.0f};
    expect_moved(p, exact_s, exact_p);
    expect_moved(p, odd_s, odd_p);
}

TEST(TrajectoryShift, RandomPalettesAndMovesMatchTheSumInDouble) {
    // Moves between nearby positions, which floats hold, and between any two,
    // which mostly they do not; translations of every size.
    std::mt19937 rng(1280);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-40, 40);
    const auto any = [&] { return std::ldexp(unit(rng), exponent(rng)); };
    for (int round = 0; round < 400; ++round) {
        std::vector<float> p(kFloats);
        for (float& v : p) v = any();
        float smoothed[3], position[3];
        for (uint32_t axis = 0; axis < 3; ++axis) {
            position[axis] = any();
            smoothed[axis] = round % 2 ? any() : position[axis] * (1.0f + 0.4f * unit(rng));
        }
        expect_moved(p, smoothed, position);
        if (HasFatalFailure()) return;
    }
}

TEST(TrajectoryShift, ANonFiniteLaneInRowsZeroToTwoIsReported) {
    const float exact_s[3] = {10.5f, -3.0f, 0.25f}, exact_p[3] = {10.0f, -2.0f, 0.125f};
    const float odd_s[3] = {0.1f, 1.3f, -2.7f}, odd_p[3] = {150.0f, 1.0f, -2.0f};
    const float bad[] = {std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), std::nanf(""),
                         std::bit_cast<float>(0xff800001u)};
    std::vector<float> out(kFloats);
    for (uint32_t at : {0u, 3u, 6u, 11u, 16u * 7 + 9, 16u * 19 + 10, 16u * 19 + 11}) {
        for (const float value : bad) {
            std::vector<float> p = identity_palette();
            p[at] = value;
            EXPECT_FALSE(shift_palette_translations(out.data(), p.data(), exact_s, exact_p)) << at;
            EXPECT_FALSE(shift_palette_translations(out.data(), p.data(), odd_s, odd_p)) << at;
        }
    }
    // Row 3 is not checked; nor are rows whose finite values add up past
    // the largest float.
    std::vector<float> p = identity_palette();
    p[16 * 19 + 15] = std::numeric_limits<float>::infinity();
    p[16 * 4 + 13] = std::nanf("");
    for (uint32_t k = 0; k < 12; ++k) p[16 * 2 + k] = std::numeric_limits<float>::max();
    for (uint32_t k = 0; k < 12; ++k) p[16 * 3 + k] = std::numeric_limits<float>::max();
    EXPECT_TRUE(shift_palette_translations(out.data(), p.data(), exact_s, exact_p));
    EXPECT_TRUE(shift_palette_translations(out.data(), p.data(), odd_s, odd_p));
}

} // namespace
} // namespace nx::nvn::replay
