/*
 * Turns a model's angle, which changes once a game tick, into one for the frame being shown, by
 * moving from the last tick's target toward this tick's. Each call's word carries the tick in its
 * high 32 bits, a fast flag in bit 31 and, below that, the bits of a float fraction.
 * smooth_model_angle finds or makes the key's entry in the one shared table; input it cannot
 * smooth gives back the caller's current angle.
 */
#include "nx/fast/angle_smoother.h"

#include <bit>
#include <cmath>

namespace nx::fast {

namespace {

constexpr uint64_t kFastBit = uint64_t{1} << 31;

float as_float(uint32_t bits) {
    return std::bit_cast<float>(bits);
}

void remove(AngleSmoother& smoother, SmootherEntry* entry) {
    if (!entry || !entry->used) return;
    *entry = SmootherEntry{};
    --smoother.count;
}

void reset_entry(SmootherEntry& e, uint64_t word, uint32_t tick, double target, uint32_t current) {
    e.last_word = word;
    e.last_tick = tick;
    e.previous = e.current = target;
    e.interpolating = 0;
    e.result = current;
}

// The turn between two ticks taken the short way round: a turn across 0
// degrees (350 to 10) must pass through 0, not through 180, since the game
// stores what it is given as the facing.
double shortest_turn(double from, double to) {
    // The result lies from -180 up to but not including 180: 350 to 10 gives -340, which becomes
    // 20, and 10 to 350 gives 340, which becomes -20.
    double d = std::fmod(to - from, 360.0);
    if (d >= 180.0) d -= 360.0;
    if (d < -180.0) d += 360.0;
    return d;
}

} // namespace

SmootherEntry* AngleSmoother::find(const SmootherKey& key) {
    for (SmootherEntry& e : entries)
        if (e.used && e.key == key) return &e;
    return nullptr;
}

AngleSmoother& angle_smoother() {
    static AngleSmoother* smoother = new AngleSmoother; // guest threads outlive exit
    return *smoother;
}

SmootherKey smoother_key(const CaptureKey& key) {
    return {key.identity.instance, key.identity.owner, key.identity.resource,
            key.identity.root_parent, key.identity_stamp};
}

void drop_smoother_entries(uint64_t instance) {
    AngleSmoother& smoother = angle_smoother();
    for (SmootherEntry& e : smoother.entries)
        if (e.used && e.key.instance == instance) remove(smoother, &e);
}

void reset_angle_smoother() {
    angle_smoother() = AngleSmoother{};
}

uint32_t smooth_model_angle(const SmootherKey& key, uint64_t word, uint32_t target,
                            uint32_t current, uint32_t factor, uint32_t frame_time) {
    AngleSmoother& smoother = angle_smoother();
    // Entries of the same instance under another key go first, so an instance holds at most one
    // entry and a stale one takes no room.
    for (SmootherEntry& e : smoother.entries)
        if (e.used && e.key.instance == key.instance && !(e.key == key)) remove(smoother, &e);
    SmootherEntry* entry = smoother.find(key);
    const float target_f = as_float(target);
    const bool fast = (word & kFastBit) != 0;
    const auto give_up = [&] {
        remove(smoother, entry);
        return current;
    };
    if (!std::isfinite(target_f)) return give_up();

    if ((frame_time & 0x7fffffffu) == 0 && factor == kDegreeToRadianBits && !fast && entry) {
        // A frame that advanced no time repeats what the last fast frame gave.
        if ((entry->last_word & kFastBit) && word == (entry->last_word & ~kFastBit) &&
            target_f == static_cast<float>(entry->current))
            return entry->result;
        return give_up();
    }

    const float factor_f = as_float(factor);
    if (!fast || !std::isfinite(factor_f)) return give_up();
    // The mask clears the sign bit, so the fraction cannot be negative and only NaN, infinity and
    // values above 1 need refusing.
    const float fraction = as_float(static_cast<uint32_t>(word & 0x7fffffffu));
    if (std::isnan(fraction) || std::isinf(fraction) || fraction > 1.0f) return give_up();
    const uint32_t tick = static_cast<uint32_t>(word >> 32);
    const double target_d = target_f;

    if (!entry) {
        // With the table full, a new model is simply left unsmoothed; no other entry is pushed
        // out.
        if (smoother.count >= kSmootherEntries) return current;
        for (SmootherEntry& e : smoother.entries)
            if (!e.used) {
                e = SmootherEntry{};
                e.used = 1;
                e.key = key;
                reset_entry(e, word, tick, target_d, current);
                ++smoother.count;
                break;
            }
        return current;
    }

    SmootherEntry& e = *entry;
    // Nonnegative floats order like their bits, so the word grows with the tick and, within a
    // tick, with the fraction. A smaller word means time went back.
    if (word < e.last_word) return give_up();
    // A repeated call in one frame gets the same answer, provided its target has not changed.
    if (word == e.last_word) return e.current == target_d ? e.result : give_up();
    // The word has grown, so the tick is not below last_tick and the subtraction cannot wrap.
    const uint32_t gap = tick - e.last_tick;
    if (gap >= 2) {
        reset_entry(e, word, tick, target_d, current);
        return current;
    }
    if (gap == 1) {
        e.previous = e.current;
        e.current = target_d;
        e.interpolating = 1;
    } else if (std::fmod(target_d - e.current, 360.0) != 0.0) {
        // The target moved within one tick by other than whole turns, so the entry starts over
        // from it.
        reset_entry(e, word, tick, target_d, current);
        return current;
    } else if (!e.interpolating) {
        // No earlier tick is known yet, so there is nothing to turn from and only the time is
        // noted.
        e.last_word = word;
        e.last_tick = tick;
        e.result = current;
        return current;
    }
    uint32_t result = current;
    if (e.interpolating) {
        // From 350 to 10 at fraction 0.5 this gives 0.5 * 20 + 350 = 360 degrees, which the factor
        // pi/180 makes about 6.283.
        const double degrees =
            static_cast<double>(fraction) * shortest_turn(e.previous, e.current) + e.previous;
        result = std::bit_cast<uint32_t>(static_cast<float>(degrees) * factor_f);
    }
    e.last_word = word;
    e.last_tick = tick;
    e.result = result;
    return result;
}

} // namespace nx::fast
