#include "nx/movie/frame_match.h"

#include <mutex>

namespace nx::movie {

namespace {

struct Offers {
    std::mutex mutex;
    uint64_t count = 0;
    OriginalFrameOffer last{};
};

Offers& offers() {
    static Offers* const instance = new Offers; // offered from guest threads until exit
    return *instance;
}

} // namespace

void fmv_match_original_frame(const uint8_t* pixels, uint32_t width, uint32_t height,
                              uint32_t stride, uint32_t frame_number, int32_t rate) {
    Offers& o = offers();
    std::lock_guard lock(o.mutex);
    ++o.count;
    o.last = {pixels, width, height, stride, frame_number, rate};
}

uint64_t original_frames_offered() {
    Offers& o = offers();
    std::lock_guard lock(o.mutex);
    return o.count;
}

OriginalFrameOffer last_original_frame_offer() {
    Offers& o = offers();
    std::lock_guard lock(o.mutex);
    return o.last;
}

} // namespace nx::movie
