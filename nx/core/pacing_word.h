// The pacing word: one 64-bit snapshot of the 30 Hz game-tick clock, published
// once per frame by frame pacing and stamped on every submission, so replay-side
// smoothing sees the tick and fraction of the frame its work belongs to. Bits
// 63..32 the tick count, bit 31 the short-frame bit, bits 30..0 the fraction
// of the current tick as the bits of a non-negative float. The fraction is
// never negative, so its sign bit is free to carry the short-frame bit.
#pragma once

#include <bit>
#include <cstdint>

namespace nx::pace {

using PacingWord = uint64_t;

inline constexpr PacingWord kShortFrameBit = PacingWord{1} << 31;
inline constexpr uint32_t kFractionMask = 0x7fffffffu;
inline constexpr uint32_t kFractionOneBits = 0x3f800000u; // 1.0f

constexpr PacingWord make_pacing_word(uint32_t tick, uint32_t fraction_bits, bool short_frame) {
    return (PacingWord{tick} << 32) | (fraction_bits & kFractionMask) |
           (short_frame ? kShortFrameBit : 0);
}

constexpr uint32_t pacing_tick(PacingWord word) {
    return static_cast<uint32_t>(word >> 32);
}

constexpr bool pacing_short_frame(PacingWord word) {
    return (word & kShortFrameBit) != 0;
}

constexpr uint32_t pacing_fraction_bits(PacingWord word) {
    return static_cast<uint32_t>(word) & kFractionMask;
}

constexpr float pacing_fraction(PacingWord word) {
    return std::bit_cast<float>(pacing_fraction_bits(word));
}

// Whether the fraction can be blended with: finite and within [0, 1]. With its
// sign bit cleared, that is exactly a bit pattern no greater than 1.0f's.
constexpr bool pacing_fraction_usable(PacingWord word) {
    return pacing_fraction_bits(word) <= kFractionOneBits;
}

} // namespace nx::pace
