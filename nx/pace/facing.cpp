/*
 * Each rotation write is folded into a tracker by update_yaw, and yaw_correction later reads that
 * tracker to turn a displayed matrix part of the way back. Both measure time in ticks, as tick
 * number plus fraction. Input that does not fit the tracked turn restarts the tracker or yields no
 * correction.
 */
#include "nx/pace/facing.h"

#include <cmath>

namespace nx::pace {

namespace {

bool usable_short_word(PacingWord word) {
    return pacing_short_frame(word) && pacing_fraction_bits(word) < kFractionOneBits;
}

bool usable_word(PacingWord word) {
    return pacing_fraction_bits(word) < kFractionOneBits;
}

double fraction(PacingWord word) {
    return static_cast<double>(pacing_fraction(word));
}

} // namespace

double yaw_difference(double a, double b) {
    return std::remainder(a - b, kFullTurn);
}

void update_yaw(YawTracker& t, uint64_t owner, double before, double after, PacingWord word) {
    if (!std::isfinite(before) || !std::isfinite(after) || owner == 0 || !usable_short_word(word)) {
        t = YawTracker{};
        return;
    }
    const PacingWord seen = t.seen_word;
    if (owner == t.owner && usable_word(seen) &&
        pacing_short_frame(seen) == pacing_short_frame(word)) {
        const uint32_t ticks = pacing_tick(word) - pacing_tick(seen);
        // From tick 7 at 0.75 to tick 8 at 0.25 is 0.5 ticks.
        const double elapsed = ticks + fraction(word) - fraction(seen);
        // The write must start from the heading the tracker holds: anything
        // else turned the character by a road the tracker did not see.
        if (ticks < 65538 && elapsed >= 0 && elapsed <= 65536 &&
            std::fabs(yaw_difference(before, t.current_yaw)) <= 1e-5) {
            t.seen_word = word;
            // A negligible change still advances seen_word, but change_word stays, so the turn in
            // progress keeps its timing.
            if (std::fabs(yaw_difference(after, t.current_yaw)) < 1e-7) return;
            // Writes under one identical word merge into one turn: 0 to 0.1, then 0.1 to 0.3,
            // leaves previous 0 and current 0.3.
            if (!(t.changed && word == t.change_word)) t.previous_yaw = before;
            t.current_yaw = after;
            t.change_word = word;
            t.changed = 1;
            return;
        }
    }
    // With both headings equal and changed clear, no correction results until a later write
    // continues from here.
    t.owner = owner;
    t.seen_word = word;
    t.change_word = word;
    t.previous_yaw = after;
    t.current_yaw = after;
    t.changed = 0;
}

YawPart yaw_correction(const YawTracker& t, uint64_t owner, double observed, PacingWord now,
                       const float pivot[3]) {
    YawPart part{};
    for (int i = 0; i < 3; ++i) part.pivot[i] = pivot[i];
    if (!std::isfinite(observed) || owner == 0 || owner != t.owner || !t.changed) return part;
    // A matrix still showing an older heading is the game's own business.
    if (!(std::fabs(yaw_difference(observed, t.current_yaw)) <= 1e-5)) return part;
    const PacingWord change = t.change_word;
    if (!usable_word(change) || !usable_word(now) ||
        pacing_short_frame(change) != pacing_short_frame(now))
        return part;
    const uint32_t ticks = pacing_tick(now) - pacing_tick(change);
    if (ticks > 3) return part;
    const double g = fraction(now) + ticks - fraction(change);
    if (!(g >= 0 && g < 1)) return part;
    // With previous 0, current 0.4 and g = 0.25, delta is 0.75 * -0.4 = -0.3, so the character
    // shows at 0.1.
    part.delta = (1 - g) * yaw_difference(t.previous_yaw, t.current_yaw);
    part.has_yaw = std::fabs(part.delta) > 1e-7;
    return part;
}

} // namespace nx::pace
