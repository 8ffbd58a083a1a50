#include "nx/movie/fmv_recorder.h"

#include <atomic>

namespace nx::movie {

namespace {
std::atomic<uint64_t> last_generation{0};
std::atomic<uint64_t> recorded{0};
} // namespace

uint64_t fmv_new_generation() {
    return last_generation.fetch_add(1, std::memory_order_relaxed) + 1;
}

void fmv_record_decoded_frame(uint64_t, uint64_t, const FrameInfo&, int32_t) {
    recorded.fetch_add(1, std::memory_order_relaxed);
}

void fmv_forget_codec(uint64_t) {}

uint64_t fmv_recorded_frames() {
    return recorded.load(std::memory_order_relaxed);
}

} // namespace nx::movie
