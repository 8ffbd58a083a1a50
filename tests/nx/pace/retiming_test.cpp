// The re-timing helpers against closed forms: the game's guest values at their
// addresses, its camera objects and menu in host memory, and the platform's
// control codes answered by the test.
#include "counting_guest_call.h"
#include "nx/core/address_space.h"
#include "nx/pace/gates.h"
#include "nx/pace/retiming.h"
#include "nx/settings/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace nx::pace;

// Bit patterns, since the helpers take and return floats as raw words. The two share a mantissa
// and differ by one exponent step, so k60 is exactly half of k30 and two 60 Hz frames add up to
// one game frame without rounding.
constexpr uint32_t k60 = 0x3c888889; // 1/60 s
constexpr uint32_t k30 = 0x3d088889; // 1/30 s

// The presentation gate as the helpers see it through flag_now; a test closes the gate by writing
// 0.
int g_flag = 1;
int flag_now() {
    return g_flag;
}

// The platform's answers: code 114 from the test, every code counted.
int64_t g_code114 = 0;
// Kept in call order, because one test checks which code is asked first.
std::vector<uint32_t> g_codes;
int64_t control(uint32_t code, int32_t) {
    g_codes.push_back(code);
    return code == 114 ? g_code114 : 0;
}

// A reference to the shared stub's counter, so a test can zero it before a call and read
// afterwards how often the guest was entered.
uint32_t& g_offset_draws = nx::test::counting_guest_call().calls;

// The width written is that of T, so callers name it explicitly: put<uint8_t> must touch one byte
// and leave its neighbours alone.
template <typename T> void put(uint64_t address, T value) {
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}
uint32_t bits(float f) {
    return std::bit_cast<uint32_t>(f);
}
float value(uint32_t b) {
    return std::bit_cast<float>(b);
}
// Distance in units of the last place, for finite floats of one sign.
int64_t ulps(float a, float b) {
    // Neighbouring floats of one sign have neighbouring bit patterns: 0x3f800000 and 0x3f800001
    // are 1 apart. Widening to 64 bits first keeps the subtraction from wrapping.
    return std::llabs(static_cast<int64_t>(bits(a)) - static_cast<int64_t>(bits(b)));
}

class Retiming : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        // Each address is rounded down to its 64 KiB block, and that whole block is committed
        // before a test writes through it.
        for (uint64_t a :
             {kGamePauseFlag, kGameFrameTime, kPadState, kAxisLimitBase, kAxisLimitExtra})
            ASSERT_TRUE(nx::commit_guest_range(a & ~0xFFFFull, 0x10000));
    }
    // Tests also call this in the middle of a loop to undo the previous case, so it must stay
    // repeatable. It does not reset the accumulated frame time, the camera scope flag or the two
    // kAxisLimit values; tests that depend on those set them themselves.
    void SetUp() override {
        set_presentation_flag_for_testing(&flag_now);
        set_camera_host_control(&control);
        g_flag = 1;
        g_code114 = 0;
        g_codes.clear();
        put<uint8_t>(kGamePauseFlag, 0);
        put<uint32_t>(kGameFrameTime, k60);
        put<uint64_t>(kPadState, 0);
        nx::settings::set_ui_modal_flags(~0u, false);
        std::memset(camera, 0, sizeof camera);
        put<float>(kAxisLowerLimit, 10.0f);
        put<float>(kAxisUpperLimit, 50.0f);
        put<float>(kAxisRate, 0.25f);
    }
    void TearDown() override {
        set_presentation_flag_for_testing(nullptr);
        set_camera_host_control(nullptr);
        nx::settings::set_ui_modal_flags(~0u, false);
    }
    // Host memory stands in for the guest object: its address is passed as the guest address, and
    // put() writes fields by byte offset from it.
    uint64_t cam() const { return reinterpret_cast<uint64_t>(camera); }
    void frame_time(uint32_t b) { put<uint32_t>(kGameFrameTime, b); }

    alignas(16) uint8_t camera[256];
};

TEST_F(Retiming, LerpReachesTheGamesStepOverTheFrameTime) {
    // z = 0 towards 1: the game's value after one frame is a = k.
    const uint32_t one = frame_scaled_lerp(0, bits(0.5f), 0.5f);
    // The share covered in a frame of t seconds is 1 - (1 - k)^(30t). At 1/60 s the exponent is
    // 1/2, so k = 0.5 gives about 0.2929 instead of 0.5.
    EXPECT_LE(ulps(value(one), static_cast<float>(1.0 - std::sqrt(0.5))), 1) << value(one);
    // Two 60 Hz frames, each against the game's own step from where it stands.
    float z = 0.0f;
    // The first pass reaches 0.2929. The second is offered the game's 0.6464 and covers 0.2929 of
    // the remaining 0.7071, which adds 0.2071 and lands on the 0.5 of a single 30 Hz frame.
    for (int i = 0; i < 2; ++i)
        z = value(frame_scaled_lerp(bits(z), bits(z + (1.0f - z) * 0.5f), 0.5f));
    EXPECT_LE(ulps(z, 0.5f), 4) << z;
    frame_time(k30);
    // At 1/30 s the exponent is 1, so the game's own value comes back.
    EXPECT_LE(ulps(value(frame_scaled_lerp(bits(2.0f), bits(3.0f), 0.25f)), 3.0f), 1);
    // Outside 0 < k < 1 the game's value stands.
    for (float k : {0.0f, 1.0f, -0.5f, NAN})
        EXPECT_EQ(frame_scaled_lerp(0, bits(7.0f), k), bits(7.0f));
}

TEST_F(Retiming, DecayOverSplitFramesMakesOneGameFrame) {
    const float r = 0.2f, d = 2.0f; // p = 0.4 per 30 Hz frame
    for (int n : {2, 4}) {
        frame_time(bits(1.0f / (30.0f * n)));
        // The rate must satisfy (1 - d x rn)^n = 1 - d x r = 0.6. For n = 2, d x rn = 1 -
        // sqrt(0.6) = 0.2254, so rn is about 0.1127.
        const float rn = value(frame_scaled_decay_rate(cam(), bits(r), d));
        double kept = 1.0;
        for (int i = 0; i < n; ++i) kept *= 1.0 - static_cast<double>(d) * rn;
        EXPECT_NEAR(kept / 0.6, 1.0, 1e-6) << n;
    }
    frame_time(k30);
    // The exact comparison below relies on 30t rounding to exactly 1; otherwise the rate could
    // come back a bit off.
    ASSERT_EQ(30.0f * value(k30), 1.0f);
    EXPECT_EQ(frame_scaled_decay_rate(cam(), bits(r), d), bits(r));
}

TEST_F(Retiming, DecayKeepsTheGamesRateUnlessEverythingHolds) {
    // The first entry is the one whose rate must change; the others each break a single condition.
    // 0.5 x 2 puts p at exactly 1, and 0x3dcccccf is two float steps above 0.1.
    struct Case {
        const char* what;
        void (*change)(Retiming&);
        float r, d;
    } cases[] = {
        {"all hold", [](Retiming&) {}, 0.2f, 2.0f},
        {"pointer owns the camera", [](Retiming&) { g_code114 = 3; }, 0.2f, 2.0f},
        {"camera locked", [](Retiming& t) { t.camera[16] = 0x20; }, 0.2f, 2.0f},
        {"gate closed", [](Retiming&) { g_flag = 0; }, 0.2f, 2.0f},
        {"paused", [](Retiming&) { put<uint8_t>(kGamePauseFlag, 1); }, 0.2f, 2.0f},
        {"p not below 1", [](Retiming&) {}, 0.5f, 2.0f},
        {"d zero", [](Retiming&) {}, 0.2f, 0.0f},
        {"r infinite", [](Retiming&) {}, INFINITY, 2.0f},
        {"t unusable", [](Retiming& t) { t.frame_time(0x3dcccccf); }, 0.2f, 2.0f},
    };
    for (const Case& c : cases) {
        // Clears what the previous case left behind, such as the lock bit in the camera or the
        // pause flag.
        SetUp();
        c.change(*this);
        const uint32_t got = frame_scaled_decay_rate(cam(), bits(c.r), c.d);
        // The expected outcome is tied to the position in the array, so "all hold" must stay first
        // and new refusals go after it. Comparing bits also works for the infinite rate.
        EXPECT_EQ(got != bits(c.r), &c == &cases[0]) << c.what;
    }
}

TEST_F(Retiming, AxisStepClosesOnItsLimitNeverPast) {
    const float z0 = 20.0f, hi = 50.0f, rate = 0.25f;
    for (int input : {100, 50}) {
        // The input is in hundredths of full deflection, and the deflection scales the exponent,
        // not the limit.
        const float o = input / 100.0f;
        frame_time(k30);
        const float once = value(frame_scaled_axis_step(cam(), bits(z0), input, 0, 0, 0.0f));
        // The distance left shrinks by exp(-30 x rate x o x t). With full input that is exp(-0.25)
        // = 0.7788, so 30 units become 23.36 and z moves from 20 to about 26.64.
        EXPECT_NEAR((hi - once) / (hi - z0), std::exp(-30.0 * rate * o * value(k30)), 1e-6);
        // Exponents add up over split frames, so two or four short steps must leave the same
        // distance as the single long one.
        for (int n : {2, 4}) {
            frame_time(bits(1.0f / (30.0f * n)));
            float z = z0;
            for (int i = 0; i < n; ++i)
                z = value(frame_scaled_axis_step(cam(), bits(z), input, 0, 0, 0.0f));
            EXPECT_NEAR((hi - z) / (hi - once), 1.0, 1e-6) << n;
        }
    }
    // A huge frame count cannot overshoot.
    put<float>(kAxisRate, 1.0f);
    // 0.1 s at rate 1 gives an exponent of 3. A linear step would go three times the remaining
    // distance; the exponential leaves about 5% of it. Fifty rounds bring z so close to the limit
    // that rounding is tested too.
    frame_time(0x3dcccccd);
    float z = z0;
    for (int i = 0; i < 50; ++i) {
        z = value(frame_scaled_axis_step(cam(), bits(z), 100, 0, 0, 0.0f));
        ASSERT_LE(z, hi);
    }
    // Downwards towards lo = -10.
    z = value(frame_scaled_axis_step(cam(), bits(0.0f), -100, 0, 0, 0.0f));
    // The lower limit is stored as a positive 10 and applied with its sign reversed.
    EXPECT_LT(z, 0.0f);
    EXPECT_GE(z, -10.0f);
}

TEST_F(Retiming, AxisStepLeavesZOrTakesTheFallback) {
    const uint32_t z = bits(20.0f), fallback = bits(-3.0f);
    // With no input, z = 20 already lies between -10 and 50 and stays bit for bit, while 60 is
    // outside and is pulled back.
    EXPECT_EQ(frame_scaled_axis_step(cam(), z, 0, fallback, 0, 0.0f), z) << "input 0 inside";
    EXPECT_NE(frame_scaled_axis_step(cam(), bits(60.0f), 0, fallback, 0, 0.0f), bits(60.0f))
        << "input 0 outside the limits comes back inside";
    camera[16] = 0x20;
    EXPECT_EQ(frame_scaled_axis_step(cam(), z, 100, fallback, 0, 0.0f), fallback);
    // 0xdf sets each bit except 0x20, so a check of the whole byte instead of the lock bit would
    // fail here.
    camera[16] = 0xdf;
    EXPECT_NE(frame_scaled_axis_step(cam(), z, 100, fallback, 0, 0.0f), fallback) << "bit 5 only";
    // The limited mode: lo = -c, hi = G1 - c + G2.
    put<float>(kAxisLimitBase, 30.0f);
    // With c = 8 the upper limit is 30 - 8 + 5 = 27. A z of 27 sits on the limit and stays; 28 is
    // past it and moves.
    put<float>(kAxisLimitExtra, 5.0f);
    EXPECT_EQ(frame_scaled_axis_step(cam(), bits(27.0f), 0, fallback, 1, 8.0f), bits(27.0f));
    EXPECT_NE(frame_scaled_axis_step(cam(), bits(28.0f), 0, fallback, 1, 8.0f), bits(28.0f));
    // A zero rate is not a refusal: the answer is z itself, not the fallback.
    put<float>(kAxisRate, 0.0f);
    EXPECT_EQ(frame_scaled_axis_step(cam(), z, 100, fallback, 0, 0.0f), z) << "no rate";
}

TEST_F(Retiming, ApproachLandsOnTheRetimedTarget) {
    struct Case {
        float z, x, k, b;
    } cases[] = {{0.0f, 1.0f, 0.5f, 10.0f},
                 {2.0f, -3.0f, 0.2f, 10.0f},
                 {0.0f, 100.0f, 0.5f, 10.0f},
                 {9.9f, 5.0f, 0.9f, 10.0f},
                 {-9.9f, -50.0f, 0.3f, 10.0f}};
    const float t = value(k60);
    for (const Case& c : cases) {
        // The result is not the new position but a target for the game's own blend: the game still
        // computes z + (r - z) x k afterwards, and that sum has to land on the re-timed position.
        const float r = value(frame_scaled_approach(bits(c.z), bits(c.x), c.k, c.b));
        // The test's own evaluation of the re-timed approach.
        const double kr = 1.0 - std::pow(1.0 - c.k, 1.0 / (30.0 * t));
        const double s = std::min<double>(std::fabs(c.x), c.b) * kr * 30.0;
        const double v = std::clamp(6.0 * c.x, -s, s);
        // The last two cases reach this clamp: 9.9 + 0.5 is cut to 10, and -9.9 - 2.55 to -10.
        const float w = static_cast<float>(std::clamp(c.z + v * t, -double(c.b), double(c.b)));
        const float landed = c.z + (r - c.z) * c.k;
        EXPECT_LE(ulps(landed, w), 1) << c.z << " " << c.x << ": " << landed << " not " << w;
        // A landing one float step beyond b would still pass the check above, so the limit is
        // tested separately.
        EXPECT_LE(std::fabs(landed), c.b);
    }
    // The limited form is the same with b = 40.
    put<uint32_t>(kGameFrameTime, 0x3dcccccd);
    EXPECT_EQ(frame_scaled_approach_limited(bits(39.0f), bits(500.0f), 0.5f),
              frame_scaled_approach(bits(39.0f), bits(500.0f), 0.5f, 40.0f));
    // The step would carry 39 far past 40, so the landing is clamped to 40. With k = 0.5 the
    // target handed back has to be 41.
    const float capped = value(frame_scaled_approach_limited(bits(39.0f), bits(500.0f), 0.5f));
    EXPECT_EQ(39.0f + (capped - 39.0f) * 0.5f, 40.0f);
}

TEST_F(Retiming, SplitStepIntegratesFractionalFrames) {
    // Three whole frames are three unit steps.
    float v = 1.0f, x = 2.0f;
    integrate_split_step(0.0f, 100.0f, 3.0f, 0.5f, &v, &x);
    float uv = 1.0f, ux = 2.0f;
    // Velocity is updated before position, and the order matters: v runs 1.5, 2, 2.5 and x ends at
    // 8. These values are exact in binary, hence the equality checks.
    for (int i = 0; i < 3; ++i) {
        uv += 0.5f;
        ux += uv;
    }
    EXPECT_EQ(v, uv);
    EXPECT_EQ(x, ux);
    // Two halves make the whole.
    float hv = 1.0f, hx = 2.0f, wv = 1.0f, wx = 2.0f;
    integrate_split_step(0.0f, 100.0f, 0.5f, 0.75f, &hv, &hx);
    integrate_split_step(0.0f, 100.0f, 0.5f, 0.75f, &hv, &hx);
    // The return value is the position pointer that was passed in.
    EXPECT_EQ(integrate_split_step(0.0f, 100.0f, 1.0f, 0.75f, &wv, &wx), &wx);
    EXPECT_LE(ulps(hv, wv), 1);
    EXPECT_LE(ulps(hx, wx), 1);
    // Nothing to integrate.
    v = 1.0f, x = 2.0f;
    integrate_split_step(3.0f, 100.0f, 0.0f, 0.75f, &v, &x);
    EXPECT_EQ(v, 1.0f);
    EXPECT_EQ(x, 2.0f);
    // b at or before the boundary (a - h, h = floor(a / 2) + 1): the whole step uses -d.
    for (float b : {2.0f, 1.0f, 0.5f, -3.0f}) {
        float bv = 1.0f, bx = 2.0f, nv = 1.0f, nx_ = 2.0f;
        integrate_split_step(4.0f, b, 2.0f, 0.5f, &bv, &bx); // a - h = 1
        // The reference run places b far beyond the boundary and negates d, so it decelerates
        // throughout: v goes from 1 to 0 in two frames.
        integrate_split_step(4.0f, 100.0f, 2.0f, -0.5f, &nv, &nx_);
        if (b <= 1.0f) {
            EXPECT_EQ(bv, nv) << b;
            EXPECT_EQ(bx, nx_) << b;
        } else {
            EXPECT_NE(bv, nv) << "one frame before the boundary still accelerates";
        }
    }
}

TEST_F(Retiming, NextHalfStep) {
    EXPECT_EQ(next_half_step_time(0.5f, 3.0f), 1.0f);
    // The half step counts from the time given, not from a grid of halves: 1.25 leads to 1.75, not
    // 1.5.
    EXPECT_EQ(next_half_step_time(1.25f, 3.0f), 1.75f);
    EXPECT_EQ(next_half_step_time(0.0f, 3.0f), 0.5f);
    EXPECT_EQ(next_half_step_time(1e-9f, 3.0f), 0.5f) << "q rounds to 0";
    // q = 0.25: 0.25 + (0.25 x (ceil(2.5 / 0.25) - 1) + 0.5) = 0.25 + 2.75.
    EXPECT_EQ(next_half_step_time(0.25f, 3.0f), 3.0f);
}

TEST_F(Retiming, FrameTimeScalingKeepsTheSign) {
    // The factor is 30t, exactly 0.5 at 1/60 s.
    EXPECT_EQ(value(scale_by_frame_time(bits(-3.0f))), -1.5f);
    EXPECT_EQ(value(scale_by_frame_time_b(bits(3.0f))), 1.5f);
    // A quiet NaN as frame time; the input must come back untouched instead of turning into NaN.
    frame_time(0x7fc00000);
    EXPECT_EQ(scale_by_frame_time(bits(-3.0f)), bits(-3.0f)) << "unusable t";
}

TEST_F(Retiming, StickDeflectionScales) {
    alignas(8) int32_t pad[16] = {};
    pad[12] = -64;
    // The slot holds a pointer to the pad state, not the state itself. Axis 2 is read from word
    // 12.
    put<uint64_t>(kPadState, reinterpret_cast<uint64_t>(pad));
    EXPECT_EQ(value(scale_by_stick_deflection(bits(2.0f), 2)), 2.0f * (64.0f / 127.0f));
    // Deflection is taken as a magnitude over 127 and capped at 1, so 1000 scales like full
    // deflection.
    pad[12] = 1000;
    EXPECT_EQ(value(scale_by_stick_deflection(bits(2.0f), 2)), 2.0f);
    pad[12] = 0;
    EXPECT_EQ(value(scale_by_stick_deflection(bits(2.0f), 2)), 0.0f);
    // A missing pad state leaves the value alone, unlike a centred stick, which scales it to 0.
    put<uint64_t>(kPadState, 0);
    EXPECT_EQ(value(scale_by_stick_deflection(bits(2.0f), 2)), 2.0f) << "no pad state";
}

// A menu owning the pointer or the pointer owning the camera, and a closed
// gate: each helper gives the game's own value.
TEST_F(Retiming, TheGamesValueWhileTheCameraIsTakenOrTheGateClosed) {
    alignas(8) int32_t pad[16] = {};
    // A deflection that would visibly scale the value, so getting 2.0 back shows that the scaling
    // was skipped.
    pad[10] = 30;
    const uint32_t z = bits(20.0f), x = bits(30.0f), fallback = bits(-1.0f);
    for (int taken = 0; taken < 2; ++taken) {
        // SetUp clears the pad pointer, the menu flags and the code 114 answer, so the pad has to
        // be stored again after it and each round has one reason for refusal.
        SetUp();
        put<uint64_t>(kPadState, reinterpret_cast<uint64_t>(pad));
        if (taken == 0)
            nx::settings::set_ui_modal_flags(2, true);
        else
            g_code114 = 1;
        EXPECT_EQ(pointer_camera_free(), 0u) << taken;
        EXPECT_EQ(scale_by_stick_deflection(bits(2.0f), 0), bits(2.0f)) << taken;
        EXPECT_EQ(frame_scaled_approach(z, x, 0.5f, 100.0f), x) << taken;
        EXPECT_EQ(frame_scaled_approach_limited(z, x, 0.5f), x) << taken;
        EXPECT_EQ(frame_scaled_axis_step(cam(), z, 100, fallback, 0, 0.0f), fallback) << taken;
    }
    SetUp();
    EXPECT_EQ(pointer_camera_free(), 1u);
    // SetUp emptied the list, so it holds just the codes asked by the single call above.
    EXPECT_EQ((std::vector<uint32_t>{46, 114}), g_codes) << "capture asked first";

    for (int closed = 0; closed < 2; ++closed) {
        SetUp();
        if (closed == 0)
            g_flag = 0;
        else
            put<uint8_t>(kGamePauseFlag, 1);
        EXPECT_EQ(scale_by_frame_time(bits(-3.0f)), bits(-3.0f));
        EXPECT_EQ(frame_scaled_lerp(0, bits(0.5f), 0.5f), bits(0.5f));
        EXPECT_EQ(frame_scaled_decay_rate(cam(), bits(0.2f), 2.0f), bits(0.2f));
        // The approach keeps the game's own factor k: s = min(|x|, b) x k x 30.
        const float r = value(frame_scaled_approach(bits(1.0f), bits(3.0f), 0.125f, 100.0f));
        // s = 3 x 0.125 x 30 = 11.25 is below 6 x 3 = 18, so w = 1 + 11.25/60 = 1.1875. A re-timed
        // k would raise s above 18 and give 1.3, which tells the two apart.
        const float w = 1.0f + std::min(18.0f, 3.0f * 0.125f * 30.0f) * value(k60);
        EXPECT_LE(ulps(1.0f + (r - 1.0f) * 0.125f, w), 1);
        // With the gate closed the step is due even inside the scope. The flag is put back by hand
        // because SetUp does not touch it.
        camera_scope_flag() = 1;
        EXPECT_EQ(camera_step_due(), 1u);
        camera_scope_flag() = 0;
    }
}

TEST(CameraRecords, EqualityOverEachOfTheTenWords) {
    alignas(8) uint8_t a[60], b[60];
    for (int i = 0; i < 60; ++i) a[i] = b[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(camera_record_equal(a, b), 1u);
    for (int word = 0; word < 10; ++word) {
        // A record is five 8-byte words followed by five 4-byte ones: word 2 ends at byte 23, word
        // 5 at byte 43. Changing the top byte catches a comparison that reads too few bytes of a
        // word.
        const int at = word < 5 ? word * 8 + 7 : 40 + (word - 5) * 4 + 3; // the top byte
        b[at] ^= 0x80;
        EXPECT_EQ(camera_record_equal(a, b), 0u) << word;
        // The second flip restores the byte, so one word differs at a time.
        b[at] ^= 0x80;
    }
}

TEST(SequenceNumbers, DistinctAcrossThreadsAndSaturating) {
    set_sequence_counter_for_testing(1, false);
    // Sized before the threads start, so the references they hold stay valid, and each thread
    // appends to its own vector without a lock.
    std::vector<std::vector<uint64_t>> taken(8);
    std::vector<std::thread> threads;
    for (auto& mine : taken)
        threads.emplace_back([&mine] {
            for (int i = 0; i < 2000; ++i) mine.push_back(next_sequence_number());
        });
    for (auto& t : threads) t.join();
    std::set<uint64_t> all;
    for (const auto& mine : taken) all.insert(mine.begin(), mine.end());
    // 8 x 2000 distinct numbers with 1 as the lowest and 16000 as the highest leave room for
    // neither a duplicate nor a gap.
    EXPECT_EQ(all.size(), 16000u);
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), 16000u);
    EXPECT_FALSE(sequence_overflowed());

    // One below the maximum: the first call still gets its own number, and the later ones repeat
    // the maximum instead of wrapping to 0, with the overflow flag raised.
    set_sequence_counter_for_testing(~uint64_t{0} - 1, false);
    EXPECT_EQ(next_sequence_number(), ~uint64_t{0} - 1);
    EXPECT_FALSE(sequence_overflowed());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(next_sequence_number(), ~uint64_t{0});
    EXPECT_TRUE(sequence_overflowed());
    EXPECT_EQ(sequence_counter(), ~uint64_t{0});
}

TEST_F(Retiming, CameraStepDueOnlyHoldsInsideTheScope) {
    // Accumulated time carries over between tests, so this half tick may or may not complete one.
    // The second call moves on to the frame in between when it did.
    accumulate_frame_time(k60);
    if (tick_due() == 1) accumulate_frame_time(k60); // the frame after a tick is in between
    ASSERT_EQ(tick_due(), 0u);
    camera_scope_flag() = 0;
    EXPECT_EQ(camera_step_due(), 1u);
    camera_scope_flag() = 1;
    EXPECT_EQ(camera_step_due(), 0u);
    accumulate_frame_time(k60);
    ASSERT_EQ(tick_due(), 1u);
    EXPECT_EQ(camera_step_due(), 1u);
    camera_scope_flag() = 0;
}

TEST_F(Retiming, CameraEventNoteTakesOnlyTheOneCall) {
    CameraEventRecord record{};
    // Builds the state in which an event is accepted; the zeroed camera also supplies the zeros
    // needed at +112, +132 and +136. 0x40800000 is 4.0f.
    auto arm = [&] {
        std::memset(camera, 0, sizeof camera);
        put<uint32_t>(cam() + 100, 7);
        put<uint32_t>(cam() + 108, 0x40800000);
        put<uint32_t>(cam() + 140, 0xabc);
        put<uint32_t>(cam() + 144, 0xdef);
        record = {1, 0, cam(), {0xabc, 0xdef}, 0, 0};
    };
    // Each entry breaks one condition by changing the camera, the record or one of the call's
    // arguments, which is why those arrive by reference.
    struct Spoil {
        const char* what;
        void (*spoil)(Retiming&, CameraEventRecord&, uint32_t&, uint32_t&, uint64_t&, uint64_t&);
    } spoils[] = {
        {"inactive", [](Retiming&, CameraEventRecord& r, uint32_t&, uint32_t&, uint64_t&,
                        uint64_t&) { r.active = 0; }},
        {"flag", [](Retiming&, CameraEventRecord&, uint32_t&, uint32_t& f, uint64_t&,
                    uint64_t&) { f = 1; }},
        {"caller", [](Retiming&, CameraEventRecord&, uint32_t&, uint32_t&, uint64_t& c,
                      uint64_t&) { c += 4; }},
        {"object", [](Retiming&, CameraEventRecord&, uint32_t&, uint32_t&, uint64_t&,
                      uint64_t& o) { o += 8; }},
        {"code 15", [](Retiming&, CameraEventRecord&, uint32_t& c, uint32_t&, uint64_t&,
                       uint64_t&) { c = 15; }},
        {"code 0", [](Retiming&, CameraEventRecord&, uint32_t& c, uint32_t&, uint64_t&,
                      uint64_t&) { c = 0; }},
        {"code 24", [](Retiming&, CameraEventRecord&, uint32_t& c, uint32_t&, uint64_t&,
                       uint64_t&) { c = 24; }},
        {"+100", [](Retiming& t, CameraEventRecord&, uint32_t&, uint32_t&, uint64_t&,
                    uint64_t&) { put<uint32_t>(t.cam() + 100, 6); }},
        {"+108", [](Retiming& t, CameraEventRecord&, uint32_t&, uint32_t&, uint64_t&,
                    uint64_t&) { put<float>(t.cam() + 108, 3.0f); }},
        {"+112", [](Retiming& t, CameraEventRecord&, uint32_t&, uint32_t&, uint64_t&,
                    uint64_t&) { put<uint32_t>(t.cam() + 112, 1); }},
        {"+132", [](Retiming& t, CameraEventRecord&, uint32_t&, uint32_t&, uint64_t&,
                    uint64_t&) { put<uint32_t>(t.cam() + 132, 1); }},
        {"+136", [](Retiming& t, CameraEventRecord&, uint32_t&, uint32_t&, uint64_t&,
                    uint64_t&) { put<uint32_t>(t.cam() + 136, 1); }},
        {"+140", [](Retiming&, CameraEventRecord& r, uint32_t&, uint32_t&, uint64_t&,
                    uint64_t&) { r.saved_words[0] = 1; }},
        {"+144", [](Retiming&, CameraEventRecord& r, uint32_t&, uint32_t&, uint64_t&,
                    uint64_t&) { r.saved_words[1] = 1; }},
    };
    for (const Spoil& s : spoils) {
        arm();
        uint32_t code = 5, flag = 0;
        uint64_t caller = kCameraEventCaller, object = cam();
        s.spoil(*this, record, code, flag, caller, object);
        // Copied after the spoiling, since some entries alter the record itself; what must not
        // change is what the note would write.
        const CameraEventRecord before = record;
        exchange_camera_event_record(&record);
        note_camera_event(object, code, flag, caller);
        // Withdrawn again before the record is rearmed, so no pointer to this local stays
        // published after the test.
        exchange_camera_event_record(nullptr);
        EXPECT_EQ(std::memcmp(&before, &record, sizeof record), 0) << s.what;
    }
    // Accepted codes next to refused ones: 1 and 14 border on the refused 0 and 15, and 23 on 24.
    for (uint32_t code : {1u, 14u, 20u, 23u}) {
        arm();
        EXPECT_EQ(exchange_camera_event_record(&record), nullptr);
        note_camera_event(cam(), code, 0, kCameraEventCaller);
        EXPECT_EQ(exchange_camera_event_record(nullptr), &record);
        EXPECT_EQ(record.event_noted, 1u) << code;
        EXPECT_EQ(record.event_code, code);
    }
    note_camera_event(cam(), 5, 0, kCameraEventCaller); // nothing published: nothing happens
}

TEST_F(Retiming, MenuGateSkipsTheOffsetBetweenTicks) {
    alignas(16) uint8_t menu[1024] = {};
    const uint64_t m = reinterpret_cast<uint64_t>(menu);
    accumulate_frame_time(k60);
    if (tick_due() == 1) accumulate_frame_time(k60);
    ASSERT_EQ(tick_due(), 0u);
    auto run = [&](uint32_t flag) {
        nx::GuestContext ctx{};
        // Non-zero on entry, so zeros afterwards can only come from the gate.
        ctx.v[0] = {5, 5};
        ctx.v[1] = {6, 6};
        g_offset_draws = 0;
        menu_tick_gate(&ctx, m, flag);
        // True means skipped: the guest was not called and both vector registers were cleared,
        // which amounts to an offset of zero.
        return g_offset_draws == 0 && ctx.v[0].lo == 0 && ctx.v[0].hi == 0 && ctx.v[1].lo == 0 &&
               ctx.v[1].hi == 0;
    };
    menu[0x34c] = 3;
    for (uint8_t sub = 0; sub <= 4; ++sub) {
        menu[0x34d] = sub;
        EXPECT_TRUE(run(1)) << int(sub);
        EXPECT_TRUE(run(0)) << int(sub);
    }
    // run must stay on the left: it resets the counter and makes the call that the right side then
    // counts.
    auto drawn = [&](uint32_t flag) { return !run(flag) && g_offset_draws == 1; };
    menu[0x34d] = 5;
    EXPECT_TRUE(drawn(1)) << "sub-state 5";
    menu[0x34d] = 1;
    menu[0x34c] = 2;
    EXPECT_TRUE(drawn(1)) << "state 2";
    menu[0x34c] = 3;
    put<uint32_t>(m + 856, 1);
    EXPECT_TRUE(drawn(0)) << "+856 with flag 0";
    EXPECT_TRUE(run(1)) << "+856 with flag 1";
    put<uint32_t>(m + 856, 0);
    put<uint32_t>(m + 860, 1);
    EXPECT_TRUE(drawn(0)) << "+860 with flag 0";
    // Back to a state that would be skipped with flag 1, so the draw below is due to the tick
    // alone.
    put<uint32_t>(m + 860, 0);
    accumulate_frame_time(k60);
    ASSERT_EQ(tick_due(), 1u);
    EXPECT_TRUE(drawn(1)) << "a tick";
}

} // namespace
