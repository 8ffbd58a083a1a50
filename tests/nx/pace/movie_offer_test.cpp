// Story-movie pictures offered to the movie interpolation: only 30 fps story
// movies while the interpolation is on, with the fields the game's records
// hold.
#include "nx/core/address_space.h"
#include "nx/movie/frame_match.h"
#include "nx/pace/pace.h"
#include "nx/settings/settings.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr uint64_t kMoviePointer = 0x7000d063a8;
constexpr uint64_t kMovieState = 0x7000d0637c;

template <typename T> void put(void* record, size_t offset, T value) {
    std::memcpy(static_cast<uint8_t*>(record) + offset, &value, sizeof value);
}

struct Records {
    alignas(8) uint8_t player[1472] = {};
    alignas(8) uint8_t stream[40] = {};
    alignas(8) uint8_t frame[16] = {};
    uint8_t pixels[16] = {};
    Records(uint32_t numerator, uint32_t denominator) {
        put<uint32_t>(player, 1464, 1280);
        put<uint32_t>(player, 1468, 720);
        put<uint32_t>(stream, 0, 417);
        put<uint32_t>(stream, 24, numerator);
        put<uint32_t>(stream, 32, denominator);
        put<uint64_t>(frame, 0, reinterpret_cast<uint64_t>(pixels));
        put<uint32_t>(frame, 12, 5120);
    }
};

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
    Records r = thirty_fps();
    const uint64_t before = nx::movie::original_frames_offered();
    nx::pace::offer_movie_frame_for_interpolation(r.player, r.stream, r.frame);
    EXPECT_EQ(nx::movie::original_frames_offered(), before);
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
    for (const uint32_t numerator : {30000u, 29970u}) {
        Records r(numerator, 1000);
        const uint64_t before = nx::movie::original_frames_offered();
        nx::pace::offer_movie_frame_for_interpolation(r.player, r.stream, r.frame);
        ASSERT_EQ(nx::movie::original_frames_offered(), before + 1) << numerator;
        const nx::movie::OriginalFrameOffer o = nx::movie::last_original_frame_offer();
        EXPECT_EQ(o.pixels, r.pixels);
        EXPECT_EQ(o.width, 1280u);
        EXPECT_EQ(o.height, 720u);
        EXPECT_EQ(o.stride, 5120u);
        EXPECT_EQ(o.frame_number, 417u);
        EXPECT_EQ(o.rate, rate);
    }
    const uint64_t before = nx::movie::original_frames_offered();
    for (const auto& [numerator, denominator] :
         {std::pair{30000u, 1001u}, {24000u, 1000u}, {60000u, 1000u}}) {
        Records r(numerator, denominator);
        nx::pace::offer_movie_frame_for_interpolation(r.player, r.stream, r.frame);
    }
    Records r(30000, 1000);
    story_movie(false);
    nx::pace::offer_movie_frame_for_interpolation(r.player, r.stream, r.frame);
    EXPECT_EQ(nx::movie::original_frames_offered(), before) << "no other rate, and no movie";
    nx::settings::revert_to_snapshot();
}

} // namespace
