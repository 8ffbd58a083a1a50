// The 30 Hz game-tick clock. The game's main loop feeds it the frame time once
// per pass, before the frame update, and it publishes for that frame the
// tick-due flag, the pacing word and the last frame record. Hundreds of gates
// woven into the game's functions read them every frame, so they are plain
// globals read by inline loads: no lock, no call, no side effect. Each is
// written with one aligned store of its own width by the main loop alone; a
// reader on another thread sees the previous frame's value or this one's,
// never a mix. A reader that needs tick, fraction and short-frame bit of one
// frame together reads the word once.
#pragma once

#include "nx/core/pacing_word.h"

#include <atomic>
#include <cstdint>

namespace nx::pace {

namespace detail {
extern std::atomic<uint32_t> published_tick_due;
extern std::atomic<PacingWord> published_pacing_word;
extern std::atomic<uint64_t> published_last_frame_record;
// Where the presentation flag is read: the present path's own flag unless a
// test points the word elsewhere; a test's function, when set, answers
// instead.
extern std::atomic<const std::atomic<uint8_t>*> presentation_word;
extern std::atomic<int (*)()> presentation_source;
} // namespace detail

// 1 when the current frame is a 30 Hz tick; 1 before the first frame and on
// every frame while presentation runs at 30 Hz or below.
inline uint32_t tick_due() {
    return detail::published_tick_due.load(std::memory_order_relaxed);
}

inline PacingWord pacing_word() {
    return detail::published_pacing_word.load(std::memory_order_relaxed);
}

// The frame counter in the high half, the frame time's float bits as passed
// in the low half.
inline uint64_t last_frame_record() {
    return detail::published_last_frame_record.load(std::memory_order_relaxed);
}

// Feeds one frame's time (seconds, as the bits of a float) and answers the
// fraction of the tick the display has moved past the last one.
float accumulate_frame_time(uint32_t frame_time_bits);

// The word with its short-frame bit kept only while the player object was
// stepped during the current or the previous tick: what a submission carries.
PacingWord pacing_word_for_renderer();

// Called by the game's player-object step: notes the tick it ran in.
void mark_tick_snapshot();

// The present path's own flag, whatever a test puts in its place.
inline int present_path_flag() {
    const std::atomic<uint8_t>* word = detail::presentation_word.load(std::memory_order_relaxed);
    return word->load(std::memory_order_relaxed) & 1;
}

// The presentation flag the clock and the gates take: the present path's
// high-frame-rate flag. Hooks the game calls on every object test it before
// anything else, so it is two loads, not a call.
inline int presentation_flag() {
    const auto source = detail::presentation_source.load(std::memory_order_relaxed);
    if (source) [[unlikely]]
        return source();
    return present_path_flag();
}

// For a hook that answers at once at 30 Hz and does its work out of line,
// which asks presentation_flag() again: true only when the present path's
// flag says 30 Hz and no test's function stands in for it. No call, so such
// a hook needs no stack frame of its own for its answer.
inline bool presentation_plainly_slow() {
    if (detail::presentation_source.load(std::memory_order_relaxed)) [[unlikely]]
        return false;
    return present_path_flag() == 0;
}

// Replaces the presentation flag with `source` (null: the present path's).
// Tests and the probe only.
void set_presentation_flag_for_testing(int (*source)());

} // namespace nx::pace
