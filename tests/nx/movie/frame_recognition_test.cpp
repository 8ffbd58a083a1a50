// Recognising the game's converted movie pictures by their samples and
// choosing the in-between picture for each presentation frame, over a
// backend whose thread the test runs itself (tests/nx/movie/fake_bridge.h).
#include "nx/movie/fmv_interpolation.h"
#include "nx/movie/fmv_recorder.h"
#include "nx/movie/frame_match.h"
#include "nx/movie/interpolation_backend.h"
#include "nx/movie/movie_frames.h"
#include "tests/nx/movie/fake_bridge.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <vector>

namespace {

using namespace nx::movie;

// The time is static and carries over from one test to the next, so tests measure ages from a
// value they read themselves. The trace test relies on the starting value.
struct TestClock {
    static inline uint64_t now = 5'000'000'000;
    static uint64_t read() { return now; }
};
const MovieFrameSeam kClockOnly{nullptr, nullptr, nullptr, nullptr, &TestClock::read};

// A picture is 128 * 72 * 3 / 2 = 13824 bytes as NV12 and 128 * 72 * 4 = 36864 bytes as BGRA.
constexpr uint32_t kW = 128, kH = 72;

// The recorder, slots and worker are shared by the whole process, so each test works under a
// generation of its own. A test usually records pictures, runs the pending job, matches a texture
// and then selects by present number.
class Recognition : public ::testing::Test {
protected:
    void SetUp() override {
        movie_test::stand_in_for_a_ready_backend();
        movie_test::FakeBridge::reset();
        set_movie_frame_seam(&kClockOnly);
        generation = fmv_new_generation();
    }
    // A test that opens another generation has to add it to `others`, or its records stay behind
    // for the tests that follow.
    void TearDown() override {
        fmv_forget_codec(generation);
        for (uint64_t g : others) fmv_forget_codec(g);
        set_movie_frame_seam(nullptr);
    }

    // Fills the list up to n, so asking for picture 3 first makes 0 to 3 with seeds 100 to 103.
    // The reference holds only until a higher number makes the list grow.
    const std::vector<uint8_t>& picture(uint64_t n) {
        while (pictures.size() <= n)
            pictures.push_back(movie_test::busy_picture(kW, kH, 100 + uint32_t(pictures.size())));
        return pictures[n];
    }
    // The frame points into a local copy that is gone on return, so the later comparisons also
    // show that the recorder kept bytes of its own. A g of 0 means the fixture's generation.
    void record(uint64_t n, int32_t rate, uint64_t g = 0) {
        std::vector<uint8_t> copy = picture(n);
        const FrameInfo frame{copy.data(), copy.size(), kW, kH, 0, 0, kW, kH, 0, 0};
        fmv_record_decoded_frame(g ? g : generation, n, frame, rate);
    }
    // The game's converted texture of picture n, at a fixed place.
    uint8_t* texture(uint64_t n, size_t which = 0) {
        while (textures.size() <= which) textures.emplace_back(size_t{kW} * kH * 4);
        // Each call rewrites the whole texture, which also undoes edits a test made to it. Adding
        // another texture moves only the vector objects, not their bytes, so pointers returned
        // earlier stay good.
        std::vector<uint8_t> bgra = movie_test::to_bgra(picture(n), kW, kH);
        std::memcpy(textures[which].data(), bgra.data(), bgra.size());
        return textures[which].data();
    }
    void match(const uint8_t* pixels, uint64_t n, int32_t rate) {
        fmv_match_original_frame(pixels, kW, kH, 4 * kW, n, rate);
    }
    // Finds a slot by address alone. It shows that a match was kept, not for which picture or
    // stream.
    static const FmvTextureSlot* slot_of(const uint8_t* pixels) {
        for (const FmvTextureSlot& s : fmv_interpolation().slots)
            if (s.texture == pixels) return &s;
        return nullptr;
    }
    // Returns 0 when the original is to be shown and 1 when `choice` names an in-between picture.
    int select(const uint8_t* pixels, uint64_t present, FmvPresentChoice& choice) {
        return fmv_select_present_frame(pixels, kW, kH, 4 * kW, present, choice);
    }

    uint64_t generation = 0;
    std::vector<uint64_t> others;
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<std::vector<uint8_t>> textures;
};

TEST_F(Recognition, RatesOutsideTheRangeRecordAndMatchNothing) {
    FmvInterpolation& f = fmv_interpolation();
    const uint64_t before = f.record_counter;
    record(0, 30);
    record(0, 241);
    EXPECT_EQ(f.record_counter, before);
    record(0, 31);
    EXPECT_EQ(f.record_counter, before + 1);
    uint8_t* t = texture(0);
    // Picture 0 is on record by now, so these two matches can fail only because of their rates.
    match(t, 0, 30);
    match(t, 0, 241);
    EXPECT_EQ(slot_of(t), nullptr);
    match(t, 0, 240);
    ASSERT_NE(slot_of(t), nullptr);
    EXPECT_EQ(slot_of(t)->generation, generation);
}

TEST_F(Recognition, OnlyPicturesOfTheMoviesSizesAreRecorded) {
    FmvInterpolation& f = fmv_interpolation();
    struct Case {
        uint32_t width, height;
        int64_t size_off;
        bool recorded;
    };
    const Case cases[] = {{1920, 1080, 0, true},  {1920, 1088, 0, true},  {1922, 1080, 0, false},
                          {1920, 1090, 0, false}, {1920, 1080, 1, false}, {1920, 1080, -1, false},
                          {63, 64, 0, false}};
    for (const Case& c : cases) {
        // The spare byte serves the case that claims one too many: at 1920 x 1080 the frame then
        // says 3110401 bytes, and the buffer has exactly that.
        std::vector<uint8_t> bytes(size_t{c.width} * c.height * 3 / 2 + 1, 0x80);
        const FrameInfo frame{bytes.data(),
                              uint64_t(int64_t(size_t{c.width} * c.height * 3 / 2) + c.size_off),
                              c.width,
                              c.height,
                              0,
                              0,
                              c.width,
                              c.height,
                              0,
                              0};
        // The counter runs on across cases and tests, so only its change is compared.
        const uint64_t before = f.record_counter;
        fmv_record_decoded_frame(generation, 0, frame, 60);
        EXPECT_EQ(f.record_counter - before, c.recorded ? 1u : 0u)
            << c.width << "x" << c.height << " " << c.size_off;
    }
}

TEST_F(Recognition, EachSampleMustMatchWithinTwoAndBeOpaque) {
    record(3, 60);
    uint8_t* t = texture(3);
    // One channel of one sample moved; away from the clamped ends.
    const SamplePosition p = sample_position(5, kW, kH);
    // The sample position counts in chroma units of 2 x 2 pixels. For cx = 10, cy = 5 the pixel is
    // (20, 10), at byte 10 * 512 + 80 = 5200.
    uint8_t* px = t + size_t{2 * p.cy} * 4 * kW + size_t{8} * p.cx;
    struct Case {
        int channel, by;
        bool matches;
    };
    const Case cases[] = {{0, 2, true},   {1, -2, true}, {2, 2, true},  {0, 3, false},
                          {1, -3, false}, {2, 3, false}, {3, -1, false}};
    for (const Case& c : cases) {
        texture(3);
        const int base = px[c.channel];
        int moved = base + c.by;
        // Steps the other way when the value would leave a byte, keeping the distance: 254 moved
        // by 2 becomes 252, not 256.
        if (moved > 255 || moved < 0) moved = base - c.by;
        px[c.channel] = static_cast<uint8_t>(moved);
        match(t, 3, 60);
        // The slot from the last accepted case is still there when the first refused one runs, so
        // a failed match must also remove the texture's old slot.
        EXPECT_EQ(slot_of(t) != nullptr, c.matches) << "channel " << c.channel << " by " << c.by;
    }
    // The pixels are restored so that the frame number is the only thing that differs.
    texture(3);
    match(t, 2, 60);
    EXPECT_EQ(slot_of(t), nullptr) << "another frame number";
}

TEST_F(Recognition, TwoStreamsShowingThePictureLeaveEverythingAsItWas) {
    const uint64_t second = fmv_new_generation();
    others.push_back(second);
    record(0, 60);
    record(0, 60, second);
    // Picture 1 belongs to the second stream alone, which lets a match on it settle which stream
    // is presented.
    record(1, 60, second);
    FmvInterpolation& f = fmv_interpolation();
    const uint64_t presented = f.presented_generation;
    // If either stream were already the presented one, the match below would not be ambiguous.
    ASSERT_NE(presented, generation);
    ASSERT_NE(presented, second);
    uint8_t* t = texture(0);
    match(t, 0, 60);
    EXPECT_EQ(slot_of(t), nullptr);
    EXPECT_EQ(f.presented_generation, presented);
    // Once one of them is the one presented, its record wins.
    match(texture(1, 1), 1, 60);
    ASSERT_EQ(f.presented_generation, second);
    match(t, 0, 60);
    ASSERT_NE(slot_of(t), nullptr);
    EXPECT_EQ(slot_of(t)->generation, second);
}

TEST_F(Recognition, ConsecutivePicturesOfAGenerationFormPairs) {
    InterpolationWorker& w = interpolation_worker();
    record(7, 60);
    record(8, 60);
    AcquireSRWLockExclusive(&w.lock);
    ASSERT_NE(w.pending_job, nullptr);
    EXPECT_EQ(w.pending_job->generation, generation);
    EXPECT_EQ(w.pending_job->right_frame_number, 8u);
    EXPECT_EQ(w.pending_job->phase_count, 2u);
    EXPECT_EQ(std::memcmp(w.pending_job->left.get(), picture(7).data(), picture(7).size()), 0);
    EXPECT_EQ(std::memcmp(w.pending_job->right.get(), picture(8).data(), picture(8).size()), 0);
    // Must come before run_pending_job, which takes the same lock; an SRW lock cannot be taken
    // twice by one thread.
    ReleaseSRWLockExclusive(&w.lock);
    ASSERT_TRUE(movie_test::run_pending_job());
    fmv_forget_codec(generation);
    // A new generation keeps the old picture 8 from pairing with the 9 recorded below.
    generation = fmv_new_generation();
    record(7, 60);
    record(9, 60);
    EXPECT_FALSE(movie_test::run_pending_job()) << "7 and 9 are no pair";
    const uint64_t other = fmv_new_generation();
    others.push_back(other);
    // 10 follows the 9 recorded above, so only the change of generation can prevent the pair.
    record(10, 60, other);
    EXPECT_FALSE(movie_test::run_pending_job()) << "nor are pictures of two generations";
}

struct PhaseCase {
    int32_t rate;
    std::vector<uint32_t> phases; // for the presents after the original's
};

TEST_F(Recognition, PhasesCountFromTheOriginalsFirstPresent) {
    // At rate 60 there are two phases and so one in-between picture, which later presents go on
    // showing.
    const PhaseCase cases[] = {{60, {1, 1, 1}}, {144, {1, 2, 3, 4}}, {100, {1, 2, 3}}};
    for (const PhaseCase& c : cases) {
        SCOPED_TRACE(c.rate);
        fmv_forget_codec(generation);
        generation = fmv_new_generation();
        const uint32_t count = phase_count_for_rate(uint32_t(c.rate));
        record(0, c.rate);
        record(1, c.rate);
        // The job has to run before the match, because the override starts only when a match finds
        // phase 1 ready.
        ASSERT_TRUE(movie_test::run_pending_job());
        uint8_t* t = texture(0);
        match(t, 0, c.rate);
        ASSERT_EQ(fmv_override_rate(), c.rate) << "phase 1 of the next pair is ready";
        FmvPresentChoice choice{};
        // Present 0 does not start the count. If it did, present 40 would already get an
        // in-between picture.
        EXPECT_EQ(select(t, 0, choice), 0) << "present 0";
        const uint64_t first = 40;
        EXPECT_EQ(select(t, first, choice), 0) << "the original shows first";
        // Asking again for the same present gives the same answer and does not advance the phase.
        EXPECT_EQ(select(t, first, choice), 0);
        for (size_t k = 0; k < c.phases.size(); ++k) {
            if (k == 1) match(t, 0, c.rate); // seen again: the count goes on
            ASSERT_EQ(select(t, first + 1 + k, choice), 1) << k;
            EXPECT_EQ(choice.generation, generation);
            EXPECT_EQ(choice.right_frame_number, 1u);
            EXPECT_EQ(choice.phase_count, count);
            EXPECT_EQ(choice.phase, c.phases[k]) << k;
        }
        // What the upload path then takes is the backend's picture.
        ASSERT_EQ(select(t, first + 1, choice), 1);
        ASSERT_EQ(fmv_interpolated_available(choice), 1);
        std::vector<uint8_t> out(size_t{kW} * kH * 4);
        ASSERT_EQ(fmv_take_interpolated(choice, out.data(), out.size(), first + 1), 1);
        EXPECT_EQ(out, movie_test::to_bgra(movie_test::blended(picture(0), picture(1), 1, count),
                                           kW, kH));
        // Taking a picture uses it up, so neither the check nor a second take finds it.
        EXPECT_EQ(fmv_interpolated_available(choice), 0) << "taken";
        EXPECT_EQ(fmv_take_interpolated(choice, out.data(), out.size(), first + 1), 0);
        EXPECT_EQ(fmv_interpolated_available({generation, 1, count, 0}), 0) << "phase 0";
    }
}

TEST_F(Recognition, TheOverrideHoldsAThirdOfASecondAfterTheLastReadyMatch) {
    // The clock is the test's, but the spans are in ticks of the real counter frequency: at 10 MHz
    // a third is 3333333 ticks and a tenth 1000000.
    const uint64_t third = qpc_frequency() / 3;
    const uint64_t tenth = qpc_frequency() / 10;
    record(0, 120);
    record(1, 120);
    uint8_t* t = texture(0);
    match(t, 0, 120);
    EXPECT_EQ(fmv_override_rate(), 0) << "no in-between picture is ready yet";
    ASSERT_TRUE(movie_test::run_pending_job());
    const uint64_t at = TestClock::now;
    match(t, 0, 120);
    EXPECT_EQ(fmv_override_rate(), 120);
    FmvPresentChoice choice{};
    EXPECT_EQ(select(t, 7, choice), 0);
    // One tick short of a tenth still counts, and the full tenth does not. The override has the
    // same kind of edge at a third.
    TestClock::now = at + tenth - 1;
    EXPECT_EQ(select(t, 8, choice), 1);
    TestClock::now = at + tenth;
    EXPECT_EQ(select(t, 9, choice), 0) << "the recognition is a tenth of a second old";
    TestClock::now = at + third - 1;
    EXPECT_EQ(fmv_override_rate(), 120);
    TestClock::now = at + third;
    EXPECT_EQ(fmv_override_rate(), 0);
    // A match that finds nothing ready does not renew it.
    TestClock::now = at + 1;
    // Takes phase 1 of 4 straight from the backend, so the next match finds the pair but not its
    // first picture.
    interpolation_take_frame(generation, 1, 4, 1, std::vector<uint8_t>(kW * kH * 4).data(),
                             kW * kH * 4);
    match(t, 0, 120);
    // Had the match at `at` + 1 renewed the override, it would last one tick beyond this moment
    // and still read 120.
    TestClock::now = at + third;
    EXPECT_EQ(fmv_override_rate(), 0);
}

TEST_F(Recognition, ForgettingTheCodecEndsItsRecordsSlotsAndOverride) {
    record(0, 60);
    record(1, 60);
    ASSERT_TRUE(movie_test::run_pending_job());
    uint8_t* t = texture(0);
    match(t, 0, 60);
    // Shows that there is something to lose before the codec is forgotten.
    ASSERT_EQ(fmv_override_rate(), 60);
    // TearDown forgets this generation a second time, so doing so twice must do no harm.
    fmv_forget_codec(generation);
    EXPECT_EQ(fmv_override_rate(), 0);
    EXPECT_EQ(slot_of(t), nullptr);
    EXPECT_EQ(fmv_interpolation().presented_generation, 0u);
    match(t, 0, 60);
    EXPECT_EQ(slot_of(t), nullptr) << "its records are gone";
    // 2 would pair with the recorded 1 if that picture had outlived its codec.
    record(2, 60);
    EXPECT_FALSE(movie_test::run_pending_job()) << "its previous picture is gone";
}

// Run as a child with the trace on: the switch is read once per process.
TEST_F(Recognition, DISABLED_Traced) {
    record(0, 60);
    record(1, 60);
    ASSERT_TRUE(movie_test::run_pending_job());
    uint8_t* t = texture(0);
    match(t, 0, 60);
    FmvPresentChoice choice{};
    // Present 3 shows the original and present 4 the in-between picture; the parent test looks for
    // the 4 in the trace.
    ASSERT_EQ(select(t, 3, choice), 0);
    ASSERT_EQ(select(t, 4, choice), 1);
    std::vector<uint8_t> out(size_t{kW} * kH * 4);
    ASSERT_EQ(fmv_take_interpolated(choice, out.data(), out.size(), 4), 1);
    // The address differs from run to run, so the parent needs it to build the pattern for the
    // trace line.
    std::printf("texture=%llx\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(t)));
}

TEST(RecognitionTrace, SaysEachOriginalAndEachPicturePresented) {
    nx::test::ChildOptions options;
    options.environment = {{L"VORELIN_TRACE_INTERPOLATION", L"1"}};
    options.output = nx::test::ChildOutput::capture_stdout;
    const nx::test::ChildResult r =
        nx::test::run_this_test(L"Recognition.DISABLED_Traced", options);
    ASSERT_EQ(r.exit_code, 0u) << r.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.output, m, std::regex("texture=([0-9a-f]+)"))) << r.output;
    const std::string texture = m[1];
    // The time is TestClock's starting value, which holds because the child runs one test that
    // never moves the clock. The optional \r allows for text-mode line ends.
    EXPECT_TRUE(std::regex_search(
        r.output, std::regex("FMV interpolation original generation=[1-9][0-9]* frame=0 "
                             "target=60 texture=" +
                             texture + " qpc=5000000000\r?\n")))
        << r.output;
    EXPECT_TRUE(std::regex_search(
        r.output, std::regex("FMV interpolation presented generation=[1-9][0-9]* right=1 "
                             "phase=1/2 present=4 qpc=5000000000\r?\n")))
        << r.output;
}

} // namespace
