/*
 * Answers whether a story movie plays or the UI is busy, and uses that answer to gate which movie
 * frames reach the interpolation. An offered frame must pass the rate setting, then the busy
 * answer, then the stream's own rate. The UI counter is shared by all threads, while the movie
 * state is read afresh from guest memory.
 */
#include "nx/pace/pace.h"

#include "nx/core/quiet_read.h"
#include "nx/movie/frame_match.h"
#include "nx/settings/settings.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace nx::pace {
namespace {

// The guest's story-movie player: a pointer that is set while one exists and
// its state word, below 7 while the movie plays.
inline constexpr uint64_t kStoryMoviePointer = 0x7000d063a8;
inline constexpr uint64_t kStoryMovieState = 0x7000d0637c;
inline constexpr uint32_t kStoryMovieFinishedState = 7;

// Fields of the game's movie records that the interpolation is offered.
inline constexpr size_t kStreamFrameNumber = 0;
inline constexpr size_t kStreamRateNumerator = 24;
inline constexpr size_t kStreamRateDenominator = 32;
inline constexpr size_t kFramePixels = 0;
inline constexpr size_t kFrameStride = 12;
inline constexpr size_t kPlayerWidth = 1464;
inline constexpr size_t kPlayerHeight = 1468;

// Copying the bytes keeps the read valid whatever the record's alignment or real type.
template <typename T> T field(const void* record, size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof value);
    return value;
}

std::atomic<int32_t>& ui_busy() {
    static std::atomic<int32_t> counter{0};
    return counter;
}

} // namespace

int story_movie_or_ui_busy() {
    // A non-zero counter answers before guest memory is touched; an unreadable pointer or state
    // counts as no movie.
    if (ui_busy().load(std::memory_order_relaxed) != 0) return 1;
    uint64_t movie = 0;
    if (!read_guest_quietly(kStoryMoviePointer, movie) || movie == 0) return 0;
    uint32_t state = 0;
    if (!read_guest_quietly(kStoryMovieState, state)) return 0;
    return state < kStoryMovieFinishedState ? 1 : 0;
}

// Calls must pair: two enters and one leave keep the count at 1, still busy, and an unmatched
// leave from 0 gives -1, which also reads as busy.
void set_ui_busy(uint32_t enter) {
    if (enter)
        ui_busy().fetch_add(1, std::memory_order_relaxed);
    else
        ui_busy().fetch_sub(1, std::memory_order_relaxed);
}

void offer_movie_frame_for_interpolation(const void* player, const void* stream,
                                         const void* frame) {
    const int32_t rate = settings::movie_interpolation_rate();
    if (rate == 0 || !player || !stream || !frame) return;
    if (story_movie_or_ui_busy() == 0) return;
    // 29970 over 1000 is 29.97 fps and passes; 30000 over 1001 is turned away by its denominator.
    const uint32_t numerator = field<uint32_t>(stream, kStreamRateNumerator);
    const uint32_t denominator = field<uint32_t>(stream, kStreamRateDenominator);
    // Only 30 fps story movies are interpolated.
    if ((numerator != 30000 && numerator != 29970) || denominator != 1000) return;
    movie::fmv_match_original_frame(
        reinterpret_cast<const uint8_t*>(field<uint64_t>(frame, kFramePixels)),
        field<uint32_t>(player, kPlayerWidth), field<uint32_t>(player, kPlayerHeight),
        field<uint32_t>(frame, kFrameStride), field<uint32_t>(stream, kStreamFrameNumber), rate);
}

} // namespace nx::pace
