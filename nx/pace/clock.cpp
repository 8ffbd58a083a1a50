#include "nx/pace/clock.h"

#include "nx/core/host_thread_state.h"
#include "nx/nvn/queue/present_pacing.h"
#include "nx/pace/thread_state.h"

#include <bit>
#include <xmmintrin.h>

namespace nx::pace {

namespace detail {
// Before the first frame every gate sees a tick.
std::atomic<uint32_t> published_tick_due{1};
std::atomic<PacingWord> published_pacing_word{0};
std::atomic<uint64_t> published_last_frame_record{0};
std::atomic<const std::atomic<uint8_t>*> presentation_word{&nvn::detail::high_frame_rate_flag};
std::atomic<int (*)()> presentation_source{nullptr};
static_assert(std::atomic<PacingWord>::is_always_lock_free, "one aligned 64-bit store");
} // namespace detail

namespace {

constexpr double kTick = 1.0 / 30.0; // 0x3FA1111111111111
static_assert(std::bit_cast<uint64_t>(kTick) == 0x3FA1111111111111ull);
constexpr double kTickSlack = 1e-8;
constexpr uint32_t kLongestFrameBits = 0x3DCCCCCD; // 0.1f: still accumulates
constexpr uint32_t kShortFrameBits = 0x3CFDF3B6;   // 0.031f: no longer short
constexpr uint32_t kNegativeZeroBits = 0x80000000;
constexpr uint32_t kDefaultMxcsr = 0x1F80; // round to nearest, no flush to zero, all masked

// Written by the main loop alone.
uint32_t tick_count = 0;
std::atomic<uint32_t> snapshot_tick{0};
std::atomic<uint32_t> snapshot_taken{0};

struct FrameDecision {
    bool tick;
    float fraction;
};

// Kept out of line so that its arithmetic runs under the rounding mode the
// caller set, not the guest's: the guest keeps its own rounding and
// flush-to-zero in the same register, and a flushed subnormal would change
// the fraction.
[[gnu::noinline]] FrameDecision step_accumulator(double& acc, uint32_t dt_bits, bool accumulates) {
    bool tick = true;
    if (accumulates) {
        acc += static_cast<double>(std::bit_cast<float>(dt_bits));
        if (acc + kTickSlack >= kTick) {
            acc -= kTick;
            // At most one tick a frame: time beyond one more whole tick is dropped.
            if (acc < 0.0 || acc >= kTick) acc = 0.0;
        } else {
            tick = false;
        }
    } else {
        acc = 0.0;
    }
    return {tick, static_cast<float>(acc * 30.0)};
}

} // namespace

void set_presentation_flag_for_testing(int (*source)()) {
    detail::presentation_source.store(source, std::memory_order_relaxed);
}

float accumulate_frame_time(uint32_t dt_bits) {
    PaceThreadState& state = pace_thread_state();
    if (++state.frame_counter == 0) state.frame_counter = 1;
    detail::published_last_frame_record.store((uint64_t{state.frame_counter} << 32) | dt_bits,
                                              std::memory_order_relaxed);

    // On the bits, so that no floating-point mode can change the decision:
    // finite, not below zero (a negative zero is zero) and at most 0.1f.
    const bool usable = dt_bits <= kLongestFrameBits || dt_bits == kNegativeZeroBits;
    const bool accumulates = presentation_flag() == 1 && usable;

    const unsigned saved_mxcsr = _mm_getcsr();
    _mm_setcsr(kDefaultMxcsr);
    const FrameDecision d = step_accumulator(state.accumulator, dt_bits, accumulates);
    _mm_setcsr(saved_mxcsr);

    detail::published_tick_due.store(d.tick ? 1 : 0, std::memory_order_relaxed);
    tick_count += d.tick ? 1 : 0;
    // A positive finite time (subnormals too) below 0.031 s, while paced.
    const bool short_frame = presentation_flag() == 1 && dt_bits != 0 && dt_bits < kShortFrameBits;
    detail::published_pacing_word.store(
        make_pacing_word(tick_count, std::bit_cast<uint32_t>(d.fraction), short_frame),
        std::memory_order_relaxed);
    return d.fraction;
}

void mark_tick_snapshot() {
    snapshot_tick.store(pacing_tick(pacing_word()), std::memory_order_relaxed);
    snapshot_taken.store(1, std::memory_order_release);
}

PacingWord pacing_word_for_renderer() {
    const PacingWord w = pacing_word();
    if (snapshot_taken.load(std::memory_order_acquire) &&
        pacing_tick(w) - snapshot_tick.load(std::memory_order_relaxed) < 2)
        return w;
    return w & ~kShortFrameBit;
}

PaceThreadState& make_pace_thread_state(HostThreadState& host) {
    host.pace = new PaceThreadState{};
    return *host.pace;
}

} // namespace nx::pace
