// Story-movie pictures offered to the movie interpolation: only 30 fps story
// movies while the interpolation is on, with the fields the game's records
// hold. An offered picture that shows a recorded decoded picture is
// recognised; the backend is marked ready without loading anything.
#include "nx/core/address_space.h"
#include "nx/movie/fmv_interpolation.h"
#include "nx/movie/fmv_recorder.h"
#include "nx/movie/interpolation_backend.h"
#include "nx/movie/nv12_bgra.h"
#include "nx/pace/pace.h"
#include "nx/settings/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Both words lie in the same 64 KiB block, so the single commit in story_movie covers them.
constexpr uint64_t kMoviePointer = 0x7000d063a8;
constexpr uint64_t kMovieState = 0x7000d0637c;

template <typename T> void put(void* record, size_t offset, T value) {
    std::memcpy(static_cast<uint8_t*>(record) + offset, &value, sizeof value);
}

constexpr uint32_t kWidth = 1280, kHeight = 720;
constexpr uint64_t kFrameNumber = 417;

// The decoded picture and the game's conversion of it.
struct Movie {
    // NV12 takes one and a half bytes a pixel, 1,382,400 bytes here, and BGRA four, 3,686,400.
    std::vector<uint8_t> nv12 = std::vector<uint8_t>(size_t{kWidth} * kHeight * 3 / 2);
    std::vector<uint8_t> bgra = std::vector<uint8_t>(size_t{kWidth} * kHeight * 4);
    Movie() {
        // A pattern that changes from byte to byte (0, 4, 8, 13, 17 and on), so the picture is not
        // one flat colour.
        for (size_t i = 0; i < nv12.size(); ++i) nv12[i] = static_cast<uint8_t>(i * 31 / 7);
        nx::movie::nv12_to_bgra(nv12.data(), bgra.data(), kWidth, kHeight);
    }
};
Movie& movie() {
    // Built once and shared, so all Records point at the same pixels. A slot left from one case
    // would match the next, which is why the tests forget the codec after use.
    static Movie m;
    return m;
}

// A codec of its own recorded the picture; 0 when nothing was recorded.
uint64_t record_the_picture() {
    // Sets the worker's two flags by hand, takes a fresh generation and records the picture under
    // it. The generation is returned only if the record counter rose by exactly one.
    nx::movie::InterpolationWorker& w = nx::movie::interpolation_worker();
    w.started.store(1);
    w.ready.store(1);
    const uint64_t generation = nx::movie::fmv_new_generation();
    const nx::movie::FrameInfo frame{
        movie().nv12.data(), movie().nv12.size(), kWidth, kHeight, 0, 0, kWidth, kHeight, 0, 0};
    const uint64_t before = nx::movie::fmv_interpolation().record_counter;
    nx::movie::fmv_record_decoded_frame(generation, kFrameNumber, frame, 60);
    return nx::movie::fmv_interpolation().record_counter == before + 1 ? generation : 0;
}

// The texture slot the recognition armed for the pixels, if any.
const nx::movie::FmvTextureSlot* recognised(const uint8_t* pixels) {
    // A slot belongs to a picture by the address of its pixels, not by their content.
    for (const nx::movie::FmvTextureSlot& s : nx::movie::fmv_interpolation().slots)
        if (s.texture == pixels) return &s;
    return nullptr;
}

// The three records the offer reads, with just the fields it needs: the size in the last eight
// bytes of the player, the frame number and rate in the stream, and the pixel pointer and stride,
// 4 * 1280 = 5120, in the frame.
struct Records {
    alignas(8) uint8_t player[1472] = {};
    alignas(8) uint8_t stream[40] = {};
    alignas(8) uint8_t frame[16] = {};
    uint8_t* pixels = movie().bgra.data();
    Records(uint32_t numerator, uint32_t denominator) {
        put<uint32_t>(player, 1464, kWidth);
        put<uint32_t>(player, 1468, kHeight);
        put<uint32_t>(stream, 0, uint32_t{kFrameNumber});
        put<uint32_t>(stream, 24, numerator);
        put<uint32_t>(stream, 32, denominator);
        put<uint64_t>(frame, 0, reinterpret_cast<uint64_t>(pixels));
        put<uint32_t>(frame, 12, 4 * kWidth);
    }
};

// Whether a movie plays is told by the pointer alone; the state word is 3 either way, so the
// stopped case differs in one thing.
void story_movie(bool playing) {
    ASSERT_TRUE(nx::commit_guest_range(kMoviePointer & ~0xFFFFull, 0x10000));
    *reinterpret_cast<uint64_t*>(kMoviePointer) = playing ? 0x7100000000 : 0;
    *reinterpret_cast<uint32_t*>(kMovieState) = 3;
}

Records thirty_fps() {
    return Records(30000, 1000);
}

TEST(Offer, NothingWhileTheInterpolationIsOff) {
    ASSERT_EQ(nx::settings::movie_interpolation_rate(), 0) << "off by default";
    story_movie(true);
    // The recording succeeds with the interpolation off, so the missing slot below comes from the
    // offer being refused and not from an unknown picture.
    const uint64_t generation = record_the_picture();
    ASSERT_NE(generation, 0u);
    Records r = thirty_fps();
    nx::pace::offer_movie_frame_for_interpolation(r.player, r.stream, r.frame);
    EXPECT_EQ(recognised(r.pixels), nullptr);
    nx::movie::fmv_forget_codec(generation);
}

TEST(Offer, ThirtyFpsStoryMoviesReachTheRecognitionWhileItIsOn) {
    // Held as the options screen holds it, so that nothing is saved.
    nx::settings::take_snapshot();
    nx::settings::Settings settings;
    nx::settings::get_settings(settings);
    settings.MovieInterpolation = 60;
    ASSERT_TRUE(nx::settings::apply_settings(settings, false));
    const int32_t rate = nx::settings::movie_interpolation_rate();
    ASSERT_EQ(rate, 60);
    story_movie(true);
    // With a denominator of 1000 these are 30 and 29.97 frames a second, and both count as 30 fps
    // movies.
    for (const uint32_t numerator : {30000u, 29970u}) {
        const uint64_t generation = record_the_picture();
        ASSERT_NE(generation, 0u);
        Records r(numerator, 1000);
        nx::pace::offer_movie_frame_for_interpolation(r.player, r.stream, r.frame);
        const nx::movie::FmvTextureSlot* slot = recognised(r.pixels);
        ASSERT_NE(slot, nullptr) << numerator;
        EXPECT_EQ(slot->generation, generation);
        EXPECT_EQ(slot->frame_number, kFrameNumber);
        EXPECT_EQ(slot->width, kWidth);
        EXPECT_EQ(slot->height, kHeight);
        EXPECT_EQ(slot->stride, 4 * kWidth);
        EXPECT_EQ(slot->rate, uint32_t(rate));
        nx::movie::fmv_forget_codec(generation);
    }
    // Recorded afresh so that the picture could be recognised if one of the refused offers got
    // through. The pair 30000 / 1001 is also about 29.97 but must be refused.
    const uint64_t generation = record_the_picture();
    ASSERT_NE(generation, 0u);
    for (const auto& [numerator, denominator] :
         {std::pair{30000u, 1001u}, {24000u, 1000u}, {60000u, 1000u}}) {
        Records r(numerator, denominator);
        nx::pace::offer_movie_frame_for_interpolation(r.player, r.stream, r.frame);
    }
    Records r(30000, 1000);
    story_movie(false);
    nx::pace::offer_movie_frame_for_interpolation(r.player, r.stream, r.frame);
    EXPECT_EQ(recognised(r.pixels), nullptr) << "no other rate, and no movie";
    nx::movie::fmv_forget_codec(generation);
    // Puts the rate back to what it was, since the settings are shared by the whole process and
    // the test above expects the default.
    nx::settings::revert_to_snapshot();
}

} // namespace
