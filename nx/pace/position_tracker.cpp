/*
 * Judges each position write against the two positions kept in a tracker, and updates the tracker
 * to match. A write must pass validity, continuity and distance tests in turn; failing the first
 * empties the tracker, failing a later one starts a new path at the written position. Two pacing
 * words are kept because a write can be examined without moving anything: one dates the newest
 * position, the other the last write seen.
 */
#include "nx/pace/position_tracker.h"

#include <cmath>

namespace nx::pace {

namespace {

// Below 1.0f in the masked bits: finite, and less than a whole tick.
bool fraction_below_one(PacingWord word) {
    return pacing_fraction_bits(word) < kFractionOneBits;
}

bool finite3(const float v[3]) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Exact: a NaN component is never equal.
bool equal3(const float a[3], const float b[3]) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

void copy3(float to[3], const float from[3]) {
    to[0] = from[0];
    to[1] = from[1];
    to[2] = from[2];
}

// Compares squares, so no root is needed; a distance of exactly `step` is not farther. Doubles
// keep the squares of large floats from overflowing.
bool farther_than(const float a[3], const float b[3], double step) {
    double sum = 0;
    for (int i = 0; i < 3; ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
    }
    return sum > step * step;
}

void restart(PositionTracker& t, uint64_t owner, const float at[3], PacingWord word) {
    t.owner = owner;
    copy3(t.previous, at);
    copy3(t.current, at);
    t.current_word = word;
    t.seen_word = word;
    t.valid = 1;
    // With moved at 0, another write at the same word counts as an advance from here, not as a
    // revision.
    t.moved = 0;
}

} // namespace

PositionTracker fresh_position_tracker() {
    PositionTracker t{};
    t.max_step = kMaxStep;
    t.max_age = kMaxAge;
    t.max_interpolation_age = kMaxInterpolationAge;
    return t;
}

// From tick 10 and fraction 0.5 to tick 12 and fraction 0.25 is 1.75 ticks, which a bound of 2
// accepts.
bool ticks_between(PacingWord a, PacingWord b, double x) {
    if (!fraction_below_one(a) || !fraction_below_one(b)) return false;
    if (pacing_short_frame(a) != pacing_short_frame(b)) return false;
    // A negative zero passes the comparison with zero, as it should.
    if (!std::isfinite(x) || x < 0 || x > 65536.0) return false;
    // The difference is unsigned, so an earlier tick in b becomes a huge count and fails the next
    // test. A smaller fraction within the same tick gives a negative e and fails the last one.
    const uint32_t d = pacing_tick(b) - pacing_tick(a);
    if (static_cast<double>(d) > std::ceil(x) + 1) return false;
    const double e = static_cast<double>(d) + static_cast<double>(pacing_fraction(b)) -
                     static_cast<double>(pacing_fraction(a));
    return e >= 0 && e <= x;
}

PublicationResult compare_publication(PositionTracker& t, uint64_t owner, const float old[3],
                                      const float next[3], PacingWord word) {
    if (owner == 0 || !finite3(old) || !finite3(next) || !fraction_below_one(word) ||
        !std::isfinite(t.max_step) || t.max_step < 0) {
        // The positions stay as they were, but valid 0 makes the next good write restart the path.
        t.valid = 0;
        t.moved = 0;
        t.owner = 0;
        t.current_word = 0;
        t.seen_word = 0;
        return kPublicationInvalid;
    }
    // `old` must equal the recorded position exactly; a difference means the model was moved by
    // something this tracker did not see.
    if (!t.valid || t.owner != owner || !ticks_between(t.seen_word, word, t.max_age) ||
        !equal3(old, t.current) || farther_than(next, t.current, t.max_step)) {
        restart(t, owner, next, word);
        return kPublicationRestarted;
    }
    if (equal3(next, t.current)) {
        // Only the seen word advances. The next move is then measured in age from this write, and
        // a move at this later word is an advance, not a revision.
        t.seen_word = word;
        return kPublicationUnchanged;
    }
    // A second write within the tick that already moved the character: the
    // path still starts where that tick started.
    const bool revise = t.moved && word == t.current_word;
    // The step from current was tested above, but a revision keeps the older start. With previous
    // at 0, current at 200 and next at 300, the step of 100 passes, yet the path of 300 exceeds
    // 256.
    if (revise && farther_than(next, t.previous, t.max_step)) {
        restart(t, owner, next, word);
        return kPublicationRestarted;
    }
    if (!revise) copy3(t.previous, t.current);
    copy3(t.current, next);
    t.current_word = word;
    t.seen_word = word;
    // A revision back to the starting point clears moved, so a third write in that tick counts as
    // an advance.
    t.moved = equal3(t.previous, t.current) ? 0 : 1;
    return revise ? kPublicationRevised : kPublicationAdvanced;
}

} // namespace nx::pace
