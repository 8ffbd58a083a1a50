#include "nx/movie/movie_frames.h"

#include <atomic>

namespace nx::movie {

namespace {

std::atomic<const MovieFrameSeam*> g_seam{nullptr};

} // namespace

int32_t fmv_override_rate() {
    const MovieFrameSeam* seam = g_seam.load(std::memory_order_acquire);
    return seam && seam->override_rate ? seam->override_rate() : 0;
}

bool fmv_select_present_frame(uint64_t storage_address, uint32_t width, uint32_t height,
                              uint32_t stride, uint64_t replayed_frame, FmvSelection& out) {
    out = {};
    const MovieFrameSeam* seam = g_seam.load(std::memory_order_acquire);
    if (!seam || !seam->select_present_frame) return false;
    return seam->select_present_frame(storage_address, width, height, stride, replayed_frame, out);
}

bool fmv_fetch_interpolated(const FmvSelection& selection) {
    const MovieFrameSeam* seam = g_seam.load(std::memory_order_acquire);
    return seam && seam->fetch_interpolated && seam->fetch_interpolated(selection);
}

bool fmv_note_presented(const FmvSelection& selection, void* destination, size_t bytes,
                        uint64_t replayed_frame) {
    const MovieFrameSeam* seam = g_seam.load(std::memory_order_acquire);
    return seam && seam->note_presented &&
           seam->note_presented(selection, destination, bytes, replayed_frame);
}

void set_movie_frame_seam(const MovieFrameSeam* seam) {
    g_seam.store(seam, std::memory_order_release);
}

} // namespace nx::movie
