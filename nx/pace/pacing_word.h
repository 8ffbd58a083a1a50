// The pacing word stamped on each submission: which 30 Hz logic tick, and
// which fraction of it, the frame's work belongs to. Pacing does not run
// yet, so the renderer's word is zero: tick 0, no fraction, no flags.
#pragma once

#include <cstdint>

namespace nx::pace {

struct PacingWord {
    uint32_t ticks = 0;
    uint32_t fraction = 0; // bit 31: fast frame; bit 30: short frame
    bool operator==(const PacingWord&) const = default;
};

inline PacingWord pacing_word_for_renderer() {
    return {};
}

} // namespace nx::pace
