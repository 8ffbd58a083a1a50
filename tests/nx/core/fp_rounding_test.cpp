// Narrowing a guest double under the guest's FPCR: each rounding mode, the
// flush and default-NaN controls, and MXCSR as it was afterwards.
#include "nx/core/fp_rounding.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <xmmintrin.h>

namespace nx {
namespace {

constexpr uint64_t kFz = 1ull << 24;
constexpr uint64_t kDn = 1ull << 25;
constexpr uint64_t rmode(uint64_t r) {
    return r << 22;
}

// Values come through a volatile so that no conversion is folded at build
// time, where the compiler rounds correctly whatever MXCSR says.
uint64_t bits_of(double d) {
    volatile double v = d;
    return std::bit_cast<uint64_t>(static_cast<double>(v));
}

TEST(GuestDoubleToSingle, FollowsTheGuestControlWord) {
    struct Case {
        const char* what;
        uint64_t in;
        uint64_t fpcr;
        uint32_t out;
    } cases[] = {
        {"0.1 to nearest", bits_of(0.1), rmode(0), 0x3DCCCCCD},
        {"0.1 towards +inf", bits_of(0.1), rmode(1), 0x3DCCCCCD},
        {"0.1 towards -inf", bits_of(0.1), rmode(2), 0x3DCCCCCC},
        {"0.1 towards zero", bits_of(0.1), rmode(3), 0x3DCCCCCC},
        {"-0.1 towards -inf", bits_of(-0.1), rmode(2), 0xBDCCCCCD},
        {"1e-40 stays subnormal", bits_of(1e-40), 0, 0x000116C2},
        {"1e-40 flushed", bits_of(1e-40), kFz, 0x00000000},
        {"-1e-40 flushed keeps the sign", bits_of(-1e-40), kFz, 0x80000000},
        {"subnormal double flushed", 0x0000000000000001ull, kFz | rmode(1), 0x00000000},
        {"subnormal double towards +inf", 0x0000000000000001ull, rmode(1), 0x00000001},
        {"signalling NaN quieted", 0xFFF4000000000000ull, 0, 0xFFE00000},
        {"NaN made default", 0xFFF4000000000000ull, kDn, 0x7FC00000},
        {"infinity", 0x7FF0000000000000ull, kDn | kFz, 0x7F800000},
        {"overflow towards zero", bits_of(1e300), rmode(3), 0x7F7FFFFF},
    };
    const uint32_t mxcsr = _mm_getcsr();
    for (const Case& c : cases) {
        EXPECT_EQ(guest_double_to_single(c.in, c.fpcr), c.out) << c.what;
        EXPECT_EQ(_mm_getcsr() & ~0x3Fu, mxcsr & ~0x3Fu) << c.what << ": MXCSR not restored";
    }
}

TEST(GuestDoubleToSingle, PutsBackACallersOwnRounding) {
    const uint32_t mxcsr = _mm_getcsr();
    _mm_setcsr((mxcsr & ~kMxcsrRoundingMask) | 0x6000);
    const uint32_t got = guest_double_to_single(bits_of(0.1), rmode(1));
    const uint32_t after = _mm_getcsr() & kMxcsrRoundingMask;
    _mm_setcsr(mxcsr);
    EXPECT_EQ(got, 0x3DCCCCCDu);
    EXPECT_EQ(after, 0x6000u);
}

} // namespace
} // namespace nx
