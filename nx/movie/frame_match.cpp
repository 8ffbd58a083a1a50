/*
 * Compares a converted BGRA picture with the recorded fingerprints of the same frame number and
 * size, all under the shared lock. A single matching stream arms the slot of that texture with the
 * picture's identity and a time limit; no match empties the slot. When the first in-between
 * picture is ready, the override rate and its deadline are renewed too.
 */
#include "nx/movie/frame_match.h"

#include "nx/movie/fmv_interpolation.h"
#include "nx/movie/interpolation_backend.h"
#include "nx/movie/movie_clock.h"

#include "nx/core/console.h"
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace nx::movie {

namespace {

// The game converts with its own code: a channel may differ by a rounding
// step or two from ours, and an opaque picture has alpha 255 throughout.
bool matches(const FmvFrameRecord& r, const uint8_t* pixels, uint32_t width, uint32_t height,
             uint32_t stride) {
    for (uint32_t i = 0; i < kFrameSamples; ++i) {
        const SamplePosition p = sample_position(i, width, height);
        // Samples sit on even rows and columns: cx 5 and cy 3 read row 6 at byte 40, which is
        // pixel 10 of 4 bytes.
        const uint8_t* px = pixels + size_t{2 * p.cy} * stride + size_t{8} * p.cx;
        if (px[3] != 255) return false;
        for (int c = 0; c < 3; ++c) {
            const int recorded = static_cast<int>(r.samples[i] >> (8 * c) & 0xFF);
            if (std::abs(int{px[c]} - recorded) > 2) return false;
        }
    }
    return true;
}

} // namespace

void fmv_match_original_frame(const uint8_t* pixels, uint32_t width, uint32_t height,
                              uint32_t stride, uint64_t frame_number, int32_t rate) {
    if (!interpolation_rate_valid(rate) || !pixels || !interpolation_backend_ready() ||
        uint64_t{stride} != uint64_t{4} * width || width < 2 || width > 1920 || height < 2 ||
        height > 1088)
        return;
    FmvInterpolation& f = fmv_interpolation();
    FmvLocked hold(f);
    const FmvFrameRecord* candidate = nullptr;
    for (const FmvFrameRecord& r : f.records) {
        if (r.generation == 0 || r.frame_number != frame_number || r.width != width ||
            r.height != height || !matches(r, pixels, width, height, stride))
            continue;
        // The stream already presented wins over other matches, so the search can stop here.
        if (r.generation == f.presented_generation) {
            candidate = &r;
            break;
        }
        if (!candidate) {
            candidate = &r;
        } else if (candidate->generation != r.generation) {
            return; // two streams show this picture: which one the game shows is unknown
        }
    }

    FmvTextureSlot* slot = nullptr;
    for (FmvTextureSlot& s : f.slots)
        if (s.texture == pixels) {
            slot = &s;
            break;
        }
    if (!candidate) {
        // The texture now holds a picture that is not recognised, so its old slot must not stay
        // armed.
        if (slot) *slot = {};
        return;
    }
    // A texture without a slot takes the next one in turn, replacing whatever that held.
    if (!slot) slot = &f.slots[f.slot_counter++ % kTextureSlots];

    const uint64_t now = movie_clock_now();
    const uint64_t generation = candidate->generation;
    if (generation != f.presented_generation) {
        // The old stream's deadline must not carry over to the new one.
        f.override_deadline.store(0, std::memory_order_relaxed);
        f.presented_generation = generation;
    }
    const uint32_t phases = phase_count_for_rate(static_cast<uint32_t>(rate));
    // A pair is named by its right picture, so the pictures between 7 and 8 are found under 8.
    if (interpolation_frame_ready(generation, frame_number + 1, phases, 1)) {
        f.override_rate.store(static_cast<uint32_t>(rate), std::memory_order_relaxed);
        // A third of a second: with a 10 MHz counter that is 3333333 ticks. Each matched picture
        // with a ready in-between extends it.
        f.override_deadline.store(now + qpc_frequency() / 3, std::memory_order_relaxed);
    }
    if (slot->generation == generation && slot->frame_number == frame_number &&
        slot->rate == static_cast<uint32_t>(rate))
        return; // the same original again: its phases go on counting
    *slot = {pixels, generation, frame_number, now + qpc_frequency() / 10, 0,
             width,  height,     stride,       static_cast<uint32_t>(rate)};
    if (interpolation_trace_on()) {
        nx::print(stdout,
                  "FMV interpolation original generation=%llu frame=%llu target=%d texture=%llx "
                  "qpc=%llu\n",
                  static_cast<unsigned long long>(generation),
                  static_cast<unsigned long long>(frame_number), rate,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pixels)),
                  static_cast<unsigned long long>(now));
        std::fflush(stdout);
    }
}

} // namespace nx::movie
