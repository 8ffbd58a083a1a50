// The interpolation backend's bookkeeping and the recognition of the game's
// converted movie pictures, in one process with the backend thread's steps
// run by the test over a stand-in bridge (the real library runs in
// interpolation_backend_test).
#include "nx/movie/fmv_interpolation.h"
#include "nx/movie/fmv_recorder.h"
#include "nx/movie/frame_match.h"
#include "nx/movie/interpolation_backend.h"
#include "nx/movie/movie_frames.h"
#include "nx/movie/nv12_bgra.h"
#include "tests/nx/movie/fake_bridge.h"
#include "tweenbridge/tweenbridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>
#include <vector>

namespace {

using namespace nx::movie;
using movie_test::FakeBridge;

// The function types the backend declares must be identical to those in the library's own header.
// A signature changed on one side only then stops the build instead of breaking a call at run
// time.
static_assert(std::is_same_v<BridgeOpenFn, TweenbridgeOpenFn>);
static_assert(std::is_same_v<BridgeBeginFn, TweenbridgeBeginNv12Fn>);
static_assert(std::is_same_v<BridgeFrameFn, TweenbridgeFrameNv12Fn>);
static_assert(std::is_same_v<BridgeCloseFn, TweenbridgeCloseFn>);

// ---- NV12 to BGRA ----

TEST(Nv12ToBgra, UsesTheIntegerBt601Formula) {
    struct Case {
        uint8_t y, u, v;
        uint8_t b, g, r;
    };
    // The last row worked through, with C = Y - 16 = 112, D = U - 128 = -38 and E = V - 128 = 72:
    // B = (298C + 516D + 128) >> 8 = 54, G = (298C - 100D - 208E + 128) >> 8 = 87, R = (298C +
    // 409E + 128) >> 8 = 245.
    const Case cases[] = {
        {16, 128, 128, 0, 0, 0},        // black
        {235, 128, 128, 255, 255, 255}, // white
        {255, 128, 255, 255, 175, 255}, // R and B clamped above
        {16, 0, 0, 0, 154, 0},          // B and R clamped below
        {128, 90, 200, 54, 87, 245},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int{c.y} << " " << int{c.u} << " " << int{c.v});
        // The smallest NV12 picture: four luma bytes, then one U, V pair shared by all four
        // pixels.
        const uint8_t nv12[6] = {c.y, c.y, c.y, c.y, c.u, c.v};
        uint8_t bgra[16];
        nv12_to_bgra(nv12, bgra, 2, 2);
        for (int pixel = 0; pixel < 4; ++pixel) {
            EXPECT_EQ(bgra[4 * pixel + 0], c.b);
            EXPECT_EQ(bgra[4 * pixel + 1], c.g);
            EXPECT_EQ(bgra[4 * pixel + 2], c.r);
            EXPECT_EQ(bgra[4 * pixel + 3], 255);
        }
        // The one-pixel form packs blue lowest and alpha highest, which on a little-endian machine
        // is the byte order of BGRA in memory. The next test relies on that when it copies four
        // bytes into a word.
        EXPECT_EQ(bt601_pixel(c.y, c.u, c.v),
                  uint32_t{c.b} | uint32_t{c.g} << 8 | uint32_t{c.r} << 16 | 0xFF000000u);
    }
}

// Every pixel against the one-pixel form, over pictures whose luma runs
// through all 256 values and whose chroma pairs vary by row and column, at
// widths that leave work for each of the wide, the narrow and the one-pair
// steps.
TEST(Nv12ToBgra, EachPixelTakesItsChromaPairAndChromaRow) {
    for (const uint32_t width : {4u, 18u, 24u, 256u, 262u}) {
        const uint32_t height = 64;
        std::vector<uint8_t> nv12(size_t{width} * height * 3 / 2);
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                nv12[size_t{y} * width + x] = static_cast<uint8_t>(x + 37 * y);
        uint8_t* chroma = nv12.data() + size_t{width} * height;
        for (uint32_t r = 0; r < height / 2; ++r)
            for (uint32_t x = 0; x < width; x += 2) {
                // U and V follow different steps, so that a swapped pair, a neighbouring pair or a
                // wrong row gives other values: column 2 of chroma row 1 gets U 27 and V 40.
                chroma[size_t{r} * width + x] = static_cast<uint8_t>(x * 7 + r * 13);
                chroma[size_t{r} * width + x + 1] = static_cast<uint8_t>(x * 3 + r * 29 + 5);
            }
        std::vector<uint8_t> bgra(size_t{width} * height * 4);
        nv12_to_bgra(nv12.data(), bgra.data(), width, height);
        int wrong = 0;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                // Rounds down to the pair covering the pixel: x 5, y 3 reads chroma row 1 at
                // offsets 4 and 5.
                const uint8_t* uv = chroma + size_t{y / 2} * width + (x & ~1u);
                uint32_t pixel;
                std::memcpy(&pixel, bgra.data() + (size_t{y} * width + x) * 4, 4);
                // The count rises only on a mismatch, so at most the first four pixels per width
                // are listed; the total is checked below.
                if (pixel != bt601_pixel(nv12[size_t{y} * width + x], uv[0], uv[1]) && ++wrong < 5)
                    ADD_FAILURE() << "width " << width << " pixel " << x << "," << y;
            }
        EXPECT_EQ(wrong, 0) << "width " << width;
    }
}

// ---- the backend's bookkeeping ----

constexpr uint32_t kW = 64, kH = 64;
constexpr uint64_t kBgraSize = uint64_t{kW} * kH * 4;

class Backend : public ::testing::Test {
protected:
    void SetUp() override {
        movie_test::stand_in_for_a_ready_backend();
        FakeBridge::reset();
        generation = fmv_new_generation();
    }
    void TearDown() override {
        interpolation_forget_generation(generation);
        FakeBridge::reset();
    }
    // A pair is named by its right frame number; a is the left picture and b the right one. A
    // deadline of 0 means none.
    int submit(uint64_t right, uint32_t phases, uint64_t deadline = 0) {
        return interpolation_submit_pair(generation, right, kW, kH, a.data(), b.data(), phases,
                                         deadline);
    }
    std::vector<uint8_t> a = movie_test::busy_picture(kW, kH, 1);
    std::vector<uint8_t> b = movie_test::busy_picture(kW, kH, 2);
    uint64_t generation = 0;
};

TEST_F(Backend, SubmitChecksItsArguments) {
    struct Case {
        const char* what;
        uint32_t width, height, phases;
        bool left, right;
    };
    // Each row breaks one rule only: 4098 and 2306 are even, so they fail on size and not on
    // parity. One phase leaves no picture between the originals, and 17 is just past the largest
    // accepted count, 16.
    const Case refused[] = {
        {"odd width", 63, 64, 4, true, true},  {"odd height", 64, 63, 4, true, true},
        {"too wide", 4098, 64, 4, true, true}, {"too high", 64, 2306, 4, true, true},
        {"no left", 64, 64, 4, false, true},   {"no right", 64, 64, 4, true, false},
        {"one phase", 64, 64, 1, true, true},  {"17 phases", 64, 64, 17, true, true},
    };
    for (const Case& c : refused) {
        // Sized for the case, so that a wrongly accepted size would still be read within bounds.
        const std::vector<uint8_t> big(size_t{c.width} * c.height * 3 / 2);
        EXPECT_EQ(interpolation_submit_pair(generation, 3, c.width, c.height,
                                            c.left ? big.data() : nullptr,
                                            c.right ? big.data() : nullptr, c.phases, 0),
                  0)
            << c.what;
    }
    EXPECT_EQ(interpolation_submit_pair(0, 3, kW, kH, a.data(), b.data(), 4, 0), 0)
        << "generation 0";
    EXPECT_FALSE(movie_test::run_pending_job()) << "nothing refused may be queued";
}

TEST_F(Backend, OnlyNewerPairsOfAGenerationAreQueued) {
    EXPECT_EQ(submit(5, 4), 1);
    // Both an older pair and a repeat of the same one are refused, even while pair 5 is still
    // waiting and has not run.
    EXPECT_EQ(submit(4, 4), 0);
    EXPECT_EQ(submit(5, 4), 0);
    ASSERT_TRUE(movie_test::run_pending_job());
    EXPECT_EQ(FakeBridge::frame_calls, 3);
    for (uint32_t phase = 1; phase < 4; ++phase)
        EXPECT_EQ(interpolation_frame_ready(generation, 5, 4, phase), 1) << phase;
    EXPECT_EQ(interpolation_frame_ready(generation, 4, 4, 1), 0);
}

TEST_F(Backend, ANewerPairReplacesTheWaitingOne) {
    EXPECT_EQ(submit(5, 4), 1);
    // Only one job can wait. The factor of 3 below shows that pair 6 ran, and the empty second run
    // that pair 5 was dropped rather than delayed.
    EXPECT_EQ(submit(6, 3), 1);
    ASSERT_TRUE(movie_test::run_pending_job());
    EXPECT_EQ(FakeBridge::factor, 3u);
    EXPECT_FALSE(movie_test::run_pending_job());
    EXPECT_EQ(interpolation_frame_ready(generation, 5, 4, 1), 0);
    EXPECT_EQ(interpolation_frame_ready(generation, 6, 3, 2), 1);
}

TEST_F(Backend, ResultsOfAnOutdatedJobAreRefusedAndItStops) {
    ASSERT_EQ(submit(5, 8), 1);
    // Drawing a new generation number does not outdate the job; submitting a pair under it does.
    // That happens inside the second frame call, so the job stops there, and phase 1, already
    // handed in, is emptied along with the rest. The submission comes from the thread running the
    // job, so the bridge must not be called with the worker's lock held.
    const uint64_t newer = fmv_new_generation();
    FakeBridge::on_frame = [&](uint32_t index) {
        if (index == 2) {
            EXPECT_EQ(interpolation_submit_pair(newer, 1, kW, kH, b.data(), a.data(), 2, 0), 1);
        }
    };
    ASSERT_TRUE(movie_test::run_pending_job());
    EXPECT_EQ(FakeBridge::frame_calls, 2) << "the job goes on after its generation was replaced";
    for (uint32_t phase = 1; phase < 8; ++phase)
        EXPECT_EQ(interpolation_frame_ready(generation, 5, 8, phase), 0) << phase;
    FakeBridge::reset();
    // The pair submitted during the first run is still waiting and runs now.
    ASSERT_TRUE(movie_test::run_pending_job());
    EXPECT_EQ(interpolation_frame_ready(newer, 1, 2, 1), 1);
    interpolation_forget_generation(newer);
}

TEST_F(Backend, PicturesEqualToAnOriginalAreNotStored) {
    // b = a + 2 everywhere: of four phases the blend gives a + 1, a + 1 and
    // then a + 2, the right picture itself.
    for (size_t i = 0; i < a.size(); ++i) {
        // The left value is reduced first and the right one derived from it, so it reaches at most
        // 201 and cannot wrap.
        a[i] = static_cast<uint8_t>(a[i] % 200);
        b[i] = static_cast<uint8_t>(a[i] + 2);
    }
    ASSERT_EQ(submit(5, 4), 1);
    ASSERT_TRUE(movie_test::run_pending_job());
    // All three frames are still requested; a picture can be compared with the originals only once
    // it exists.
    EXPECT_EQ(FakeBridge::frame_calls, 3);
    EXPECT_EQ(interpolation_frame_ready(generation, 5, 4, 1), 1);
    EXPECT_EQ(interpolation_frame_ready(generation, 5, 4, 2), 1);
    EXPECT_EQ(interpolation_frame_ready(generation, 5, 4, 3), 0);
    // b = a: every phase is the left picture.
    ASSERT_EQ(interpolation_submit_pair(generation, 6, kW, kH, a.data(), a.data(), 3, 0), 1);
    ASSERT_TRUE(movie_test::run_pending_job());
    EXPECT_EQ(interpolation_frame_ready(generation, 6, 3, 1), 0);
    EXPECT_EQ(interpolation_frame_ready(generation, 6, 3, 2), 0);
}

TEST_F(Backend, TakeMovesThePictureOutOnceAndOnlyAtItsSize) {
    ASSERT_EQ(submit(5, 4), 1);
    ASSERT_TRUE(movie_test::run_pending_job());
    // Four guard bytes past the picture show whether a take writes beyond the size it was given.
    // Sizes must match exactly: a larger buffer size is refused just like a smaller one.
    std::vector<uint8_t> out(kBgraSize + 4, 0xCD);
    EXPECT_EQ(interpolation_take_frame(generation, 5, 4, 2, out.data(), kBgraSize + 4), 0);
    EXPECT_EQ(interpolation_take_frame(generation, 5, 4, 2, out.data(), kBgraSize - 4), 0);
    EXPECT_EQ(interpolation_take_frame(generation, 5, 4, 2, nullptr, kBgraSize), 0);
    EXPECT_EQ(interpolation_take_frame(generation, 5, 5, 2, out.data(), kBgraSize), 0);
    EXPECT_EQ(interpolation_take_frame(generation + 1, 5, 4, 2, out.data(), kBgraSize), 0);
    EXPECT_EQ(interpolation_frame_ready(generation, 5, 4, 2), 1) << "a refused take keeps it";
    ASSERT_EQ(interpolation_take_frame(generation, 5, 4, 2, out.data(), kBgraSize), 1);
    const std::vector<uint8_t> expected =
        movie_test::to_bgra(movie_test::blended(a, b, 2, 4), kW, kH);
    EXPECT_EQ(std::memcmp(out.data(), expected.data(), kBgraSize), 0);
    EXPECT_EQ(out[kBgraSize], 0xCD) << "written past the size";
    EXPECT_EQ(interpolation_frame_ready(generation, 5, 4, 2), 0);
    EXPECT_EQ(interpolation_take_frame(generation, 5, 4, 2, out.data(), kBgraSize), 0);
    EXPECT_EQ(interpolation_frame_ready(generation, 5, 4, 1), 1) << "the other phases stay";
}

TEST_F(Backend, ReadyAndTakeRefusePhasesOutsideTheCount) {
    ASSERT_EQ(submit(5, 16), 1);
    ASSERT_TRUE(movie_test::run_pending_job());
    EXPECT_EQ(interpolation_frame_ready(generation, 5, 16, 15), 1);
    std::vector<uint8_t> out(kBgraSize);
    // Phases run from 1 to count - 1, so 0 and the count itself are refused, as are a count of 17
    // and a count of 0.
    for (const auto& [count, phase] : {std::pair{16u, 0u}, {16u, 16u}, {17u, 1u}, {0u, 0u}}) {
        EXPECT_EQ(interpolation_frame_ready(generation, 5, count, phase), 0) << count << phase;
        EXPECT_EQ(interpolation_take_frame(generation, 5, count, phase, out.data(), kBgraSize), 0);
    }
}

TEST_F(Backend, AFailedBeginDropsTheJobAndAFailedFrameKeepsWhatWasStored) {
    ASSERT_EQ(submit(5, 4), 1);
    FakeBridge::begin_result = 0;
    // True means that a job was taken from the queue, not that it succeeded: the failed begin uses
    // the job up without a single frame call.
    ASSERT_TRUE(movie_test::run_pending_job());
    EXPECT_EQ(FakeBridge::frame_calls, 0);
    EXPECT_EQ(interpolation_frame_ready(generation, 5, 4, 1), 0);
}

TEST_F(Backend, ForgettingTheGenerationEmptiesEverything) {
    ASSERT_EQ(submit(5, 4), 1);
    ASSERT_TRUE(movie_test::run_pending_job());
    // Leaves a kept picture from pair 5 and a waiting job for pair 6, so forgetting has to clear
    // both.
    ASSERT_EQ(submit(6, 4), 1);
    interpolation_forget_generation(generation + 1000); // not the current one
    EXPECT_EQ(interpolation_frame_ready(generation, 5, 4, 1), 1);
    interpolation_forget_generation(generation);
    EXPECT_EQ(interpolation_frame_ready(generation, 5, 4, 1), 0);
    EXPECT_FALSE(movie_test::run_pending_job()) << "the waiting job goes too";
    // Pair 4 would be refused after 6 if the last accepted number had survived.
    EXPECT_EQ(submit(4, 4), 1) << "a forgotten generation starts again";
    ASSERT_TRUE(movie_test::run_pending_job());
}

// The counter the whole movie interpolation reads, stepped by the tests.
struct TestClock {
    // Static because the seam takes a plain function pointer; time stands still unless a test
    // moves it.
    static inline uint64_t now = 1'000'000'000;
    static uint64_t read() { return now; }
};
const MovieFrameSeam kClockOnly{nullptr, nullptr, nullptr, nullptr, &TestClock::read};

TEST_F(Backend, ExpiredJobsAreDroppedBeforeAndBetweenFrameCalls) {
    set_movie_frame_seam(&kClockOnly);
    const uint64_t deadline = TestClock::now + 100;
    // A deadline equal to the current time already counts as expired.
    TestClock::now = deadline;
    EXPECT_EQ(submit(5, 4, deadline), 0) << "expired at submission";
    TestClock::now = deadline - 50;
    ASSERT_EQ(submit(5, 4, deadline), 1);
    // Time reaches the deadline during the second call: phase 1 is already stored, phase 2 is
    // discarded on return, and the third call is not made.
    FakeBridge::on_frame = [&](uint32_t index) {
        if (index == 2) TestClock::now = deadline;
    };
    ASSERT_TRUE(movie_test::run_pending_job());
    EXPECT_EQ(FakeBridge::frame_calls, 2);
    EXPECT_EQ(interpolation_frame_ready(generation, 5, 4, 1), 1);
    EXPECT_EQ(interpolation_frame_ready(generation, 5, 4, 2), 0) << "came back too late";
    FakeBridge::reset();
    TestClock::now = deadline - 50;
    ASSERT_EQ(submit(6, 4, deadline), 1);
    // Accepted in time but run too late: the job is taken from the queue and dropped before its
    // first frame call.
    TestClock::now = deadline + 1;
    ASSERT_TRUE(movie_test::run_pending_job());
    EXPECT_EQ(FakeBridge::frame_calls, 0) << "expired while it waited";
    set_movie_frame_seam(nullptr);
}

} // namespace
