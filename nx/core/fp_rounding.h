// The guest's floating-point control word as generated support routines use
// it: FPCR.RMode mapped to the host's MXCSR rounding control for the length of
// one routine. The runtime itself leaves MXCSR at its default.
#pragma once

#include <cstdint>
#include <xmmintrin.h>

namespace nx {

inline constexpr uint32_t kMxcsrRoundingMask = 0x6000;

// FPCR bits 23..22: 0 nearest, 1 towards +inf, 2 towards -inf, 3 towards zero.
constexpr uint32_t mxcsr_rounding_for_fpcr(uint64_t fpcr) {
    constexpr uint32_t table[4] = {0x0000, 0x4000, 0x2000, 0x6000};
    return table[(fpcr >> 22) & 3];
}

// FPCR byte 322 of the context (bits 16..23) at 64 or more: a directed mode.
constexpr bool fpcr_directed_rounding(uint64_t fpcr) {
    return ((fpcr >> 16) & 0xFF) >= 64;
}
constexpr bool fpcr_flush_to_zero(uint64_t fpcr) {
    return (fpcr >> 24) & 1;
}
constexpr bool fpcr_default_nan(uint64_t fpcr) {
    return (fpcr >> 25) & 1;
}

// Applies the guest rounding mode while alive and puts the previous rounding
// control back; MXCSR is written only when the mode differs.
class ScopedGuestRounding {
public:
    explicit ScopedGuestRounding(uint64_t fpcr) {
        const uint32_t current = _mm_getcsr();
        const uint32_t wanted = mxcsr_rounding_for_fpcr(fpcr);
        previous_ = current & kMxcsrRoundingMask;
        changed_ = previous_ != wanted;
        if (changed_) _mm_setcsr((current & ~kMxcsrRoundingMask) | wanted);
    }
    ~ScopedGuestRounding() {
        if (changed_) _mm_setcsr((_mm_getcsr() & ~kMxcsrRoundingMask) | previous_);
    }
    ScopedGuestRounding(const ScopedGuestRounding&) = delete;
    ScopedGuestRounding& operator=(const ScopedGuestRounding&) = delete;

private:
    uint32_t previous_;
    bool changed_;
};

// A guest double (its bits) narrowed to single precision (its bits) as the
// guest's FCVT does under this FPCR: FZ flushes subnormal inputs and results
// to a signed zero, DN makes every NaN the default one, RMode picks the
// rounding. MXCSR is as before on return.
uint32_t guest_double_to_single(uint64_t double_bits, uint64_t fpcr);

} // namespace nx
