/*
 * Answers the renderer's questions about a playing movie: which rate it wants, whether an
 * in-between picture is due, and the picture itself. Selecting matches a texture to a slot of the
 * shared interpolation state under its lock, and names a pair and a phase. That choice then goes
 * to the availability check and the take, which ask the backend. In each step an installed seam
 * entry answers first.
 */
#include "nx/movie/movie_frames.h"

#include "nx/movie/fmv_interpolation.h"
#include "nx/movie/interpolation_backend.h"

#include "nx/core/console.h"
#include <atomic>
#include <cstdio>

namespace nx::movie {

namespace {

std::atomic<const MovieFrameSeam*> g_seam{nullptr};

const MovieFrameSeam* seam() {
    return g_seam.load(std::memory_order_acquire);
}

} // namespace

int32_t fmv_override_rate() {
    if (const MovieFrameSeam* s = seam(); s && s->override_rate) return s->override_rate();
    const FmvInterpolation& f = fmv_interpolation();
    const uint64_t deadline = f.override_deadline.load(std::memory_order_relaxed);
    // A deadline of 0 means no override is set; reaching the deadline exactly already ends it.
    if (deadline == 0 || movie_clock_now() >= deadline) return 0;
    return static_cast<int32_t>(f.override_rate.load(std::memory_order_relaxed));
}

int fmv_select_present_frame(const uint8_t* pixels, int32_t width, int32_t height, int32_t stride,
                             uint64_t present, FmvPresentChoice& choice) {
    choice = {};
    if (const MovieFrameSeam* s = seam(); s && s->select_present_frame)
        return s->select_present_frame(pixels, width, height, stride, present, choice);
    // Goes through the function above, so a seam's rate counts here even when its select entry is
    // null.
    const int32_t rate = fmv_override_rate();
    if (present == 0 || rate == 0) return 0;
    FmvInterpolation& f = fmv_interpolation();
    const uint64_t now = movie_clock_now();
    FmvLocked hold(f);
    FmvTextureSlot* slot = nullptr;
    for (FmvTextureSlot& s : f.slots) {
        // The address alone does not identify a picture: size, stride, rate and the presented
        // generation must agree too, and the slot must not have expired.
        if (s.texture && s.texture == pixels && int64_t{s.width} == width &&
            int64_t{s.height} == height && int64_t{s.stride} == stride &&
            s.generation == f.presented_generation && s.deadline > now && int64_t{s.rate} == rate) {
            slot = &s;
            break;
        }
    }
    if (!slot) return 0;
    // Zero can stand for not yet shown because a present of 0 was turned away above.
    if (slot->first_present == 0) {
        slot->first_present = present; // the original itself shows now
        return 0;
    }
    if (present <= slot->first_present) return 0;
    const uint64_t n = present - slot->first_present;
    const uint32_t c = phase_count_for_rate(slot->rate);
    // Rounds to the nearest phase, with c phases in each 1/30 second. At rate 120 with c = 4, n =
    // 2 gives (240 + 60) / 120 = 2. The cap below holds the last phase when presents run on.
    const uint64_t timed = (n * c * 30 + slot->rate / 2) / slot->rate;
    const uint32_t phase = n >= c ? c - 1 : static_cast<uint32_t>(timed < c - 1 ? timed : c - 1);
    // The slot's own frame is the left picture; the backend knows a pair by its right one, hence +
    // 1.
    choice = {slot->generation, slot->frame_number + 1, c, phase};
    return 1;
}

int fmv_interpolated_available(const FmvPresentChoice& choice) {
    if (const MovieFrameSeam* s = seam(); s && s->interpolated_available)
        return s->interpolated_available(choice);
    return interpolation_frame_ready(choice.generation, choice.right_frame_number,
                                     choice.phase_count, choice.phase);
}

int fmv_take_interpolated(const FmvPresentChoice& choice, void* destination, uint64_t byte_size,
                          uint64_t present) {
    if (const MovieFrameSeam* s = seam(); s && s->take_interpolated)
        return s->take_interpolated(choice, destination, byte_size, present);
    if (!interpolation_take_frame(choice.generation, choice.right_frame_number, choice.phase_count,
                                  choice.phase, destination, byte_size))
        return 0;
    if (interpolation_trace_on()) {
        nx::print(stdout,
                  "FMV interpolation presented generation=%llu right=%llu phase=%u/%u "
                  "present=%llu qpc=%llu\n",
                  static_cast<unsigned long long>(choice.generation),
                  static_cast<unsigned long long>(choice.right_frame_number), choice.phase,
                  choice.phase_count, static_cast<unsigned long long>(present),
                  static_cast<unsigned long long>(movie_clock_now()));
        std::fflush(stdout);
    }
    return 1;
}

void set_movie_frame_seam(const MovieFrameSeam* s) {
    // Only the pointer is kept, so the seam must outlive its use.
    g_seam.store(s, std::memory_order_release);
    movie_clock_override(s ? s->clock : nullptr);
}

} // namespace nx::movie
