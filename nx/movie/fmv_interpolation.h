// What the movie-frame recorder, the recognition of the game's converted
// pictures and the present side share: fingerprints of the decoded pictures,
// the textures recognised as showing one, and the presentation-rate
// override. Its lock comes before the interpolation backend's.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace nx::movie {

inline constexpr uint32_t kFrameSamples = 16;
inline constexpr uint32_t kFrameRecords = 16;
inline constexpr uint32_t kTextureSlots = 6;

struct FmvFrameRecord {
    uint64_t generation; // 0 = empty
    uint64_t frame_number;
    uint32_t width, height;
    uint32_t samples[kFrameSamples]; // B low, then G, R, A = 255
};

struct FmvTextureSlot {
    const uint8_t* texture; // BGRA pixels in guest memory; null = empty
    uint64_t generation;
    uint64_t frame_number; // of the original it shows
    uint64_t deadline;
    uint64_t first_present; // presentation frame that first showed it; 0 = not yet
    uint32_t width, height, stride, rate;
};

// One per process, never freed.
struct FmvInterpolation {
    SRWLOCK lock = SRWLOCK_INIT; // guards everything but the generation counter
    std::atomic<uint64_t> generation_counter{0};
    // Read by the present path without the lock; a stale value is harmless.
    std::atomic<uint64_t> override_deadline{0};
    std::atomic<uint32_t> override_rate{0};
    FmvFrameRecord records[kFrameRecords] = {};
    FmvTextureSlot slots[kTextureSlots] = {};
    uint64_t record_counter = 0;
    uint64_t slot_counter = 0;
    uint64_t presented_generation = 0; // 0 = none
};

FmvInterpolation& fmv_interpolation();

struct FmvLocked {
    explicit FmvLocked(FmvInterpolation& f) : state(f) { AcquireSRWLockExclusive(&f.lock); }
    ~FmvLocked() { ReleaseSRWLockExclusive(&state.lock); }
    FmvLocked(const FmvLocked&) = delete;
    FmvLocked& operator=(const FmvLocked&) = delete;
    FmvInterpolation& state;
};

// Rates outside this range turn recording and recognition off.
inline bool interpolation_rate_valid(int32_t rate) {
    return rate >= 31 && rate <= 240;
}
// Presentation frames per 30 Hz movie frame, rounded up.
inline uint32_t phase_count_for_rate(uint32_t rate) {
    return (rate + 29) / 30;
}

// Where sample i lies, in chroma rows and columns (the pixel is twice them).
struct SamplePosition {
    uint32_t cx, cy;
};
SamplePosition sample_position(uint32_t i, uint32_t width, uint32_t height);
// The 16 samples of a decoded NV12 picture, converted as the game converts it.
void nv12_samples(const uint8_t* nv12, uint32_t width, uint32_t height,
                  uint32_t samples[kFrameSamples]);

// VORELIN_TRACE_INTERPOLATION, read once.
bool interpolation_trace_on();

} // namespace nx::movie
