#include "nx/core/fp_rounding.h"

#include <bit>

namespace nx {

namespace {

constexpr uint64_t kDoubleSign = 0x8000000000000000ull;
constexpr uint64_t kDoubleExponent = 0x7FF0000000000000ull;
constexpr uint64_t kDoubleFraction = 0x000FFFFFFFFFFFFFull;
constexpr uint32_t kSingleDefaultNan = 0x7FC00000u;
constexpr uint32_t kSingleExponent = 0x7F800000u;

// Kept out of line: next to _mm_setcsr the compiler may compute an inlined
// conversion before the rounding control takes effect.
__attribute__((noinline)) uint32_t narrow_in_current_mode(uint64_t bits) {
    volatile double d = std::bit_cast<double>(bits);
    volatile float f = static_cast<float>(d);
    return std::bit_cast<uint32_t>(static_cast<float>(f));
}

} // namespace

uint32_t guest_double_to_single(uint64_t bits, uint64_t fpcr) {
    const uint32_t sign = static_cast<uint32_t>((bits & kDoubleSign) >> 32);
    const uint64_t exponent = bits & kDoubleExponent;
    const uint64_t fraction = bits & kDoubleFraction;
    if (exponent == kDoubleExponent && fraction != 0) {
        if (fpcr_default_nan(fpcr)) return kSingleDefaultNan;
        // Quieted, sign and the top 22 payload bits kept.
        return sign | kSingleExponent | 0x00400000u | static_cast<uint32_t>(fraction >> 29);
    }
    const bool flush = fpcr_flush_to_zero(fpcr);
    if (flush && exponent == 0) return sign;
    uint32_t single;
    if ((fpcr >> 22) & 3) {
        const ScopedGuestRounding rounding(fpcr);
        single = narrow_in_current_mode(bits);
    } else {
        single = narrow_in_current_mode(bits);
    }
    if (flush && (single & kSingleExponent) == 0) return sign;
    return single;
}

} // namespace nx
