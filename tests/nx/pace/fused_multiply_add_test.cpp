// The fused multiply-add against an exact evaluation in integers: both the
// instruction and the software path must round once.
#include "nx/pace/fused_multiply_add.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using nx::pace::fused_multiply_add;
using nx::pace::fused_multiply_add_hardware;
using nx::pace::fused_multiply_add_software;
using nx::pace::has_fma_instruction;

// The pair is exact for the finite floats the tests use, which lets the sum be formed in integers
// without any rounding.
struct Split {
    int64_t mantissa; // signed, 24 bits of magnitude
    int exponent;     // value = mantissa x 2^exponent
};

Split split(float f) {
    int e = 0;
    const float m = std::frexp(f, &e); // f = m x 2^e, 0.5 <= |m| < 1
    // A float has 24 significant bits, so scaling by 2^24 gives a whole number. For 1.5, m = 0.75
    // and e = 1, which gives 12582912 x 2^-23.
    return {static_cast<int64_t>(std::ldexp(m, 24)), e - 24};
}

// a x b + c rounded once to nearest, ties to even, from the integers; the
// cases keep every exponent small enough that no float here is subnormal.
uint32_t exact(float a, float b, float c) {
    const Split sa = split(a), sb = split(b), sc = split(c);
    const __int128 product = static_cast<__int128>(sa.mantissa) * sb.mantissa;
    const int pe = sa.exponent + sb.exponent;
    // Both terms are shifted left to the smaller exponent, so no bit is lost. The widest gap here
    // is the 2^-80 case: the product moves up 57 places to about 2^103, which still fits in 127
    // bits.
    const int e = std::min(pe, sc.exponent);
    const __int128 sum =
        (product << (pe - e)) + (static_cast<__int128>(sc.mantissa) << (sc.exponent - e));
    if (sum == 0) return 0;
    unsigned __int128 magnitude = sum < 0 ? -sum : sum;
    int width = 0;
    for (unsigned __int128 m = magnitude; m; m >>= 1) ++width;
    int exponent = e;
    if (width > 24) {
        const int drop = width - 24;
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (drop - 1);
        // The bits about to be dropped. With two of them half is 2: low = 3 rounds up, 1 rounds
        // down, and 2 is a tie that goes to the even neighbour.
        const unsigned __int128 low = magnitude & ((half << 1) - 1);
        magnitude >>= drop;
        exponent += drop;
        if (low > half || (low == half && (magnitude & 1))) ++magnitude;
    }
    // The magnitude is at most 2^24, even after a carry, so the conversion to float is exact and
    // the rounding above stays the only one.
    const float value = std::ldexp(static_cast<float>(static_cast<uint64_t>(magnitude)), exponent);
    return std::bit_cast<uint32_t>(sum < 0 ? -value : value);
}

struct Path {
    const char* name;
    float (*fma)(float, float, float);
};

std::vector<Path> paths() {
    std::vector<Path> all = {{"dispatching", &fused_multiply_add},
                             {"software", &fused_multiply_add_software}};
    // The hardware path is offered only where the instruction exists. There are at most three
    // paths, which the mismatch array in the random test relies on.
    if (has_fma_instruction()) all.push_back({"hardware", &fused_multiply_add_hardware});
    return all;
}

// Run-time values: a call the compiler could fold would hide a wrong library.
volatile float g_one_plus = 1.0f + 0x1p-12f;
volatile float g_tiny = 0x1p-80f;

TEST(FusedMultiplyAdd, RoundsOnceWhereARoundedProductWouldNot) {
    for (const Path& p : paths()) {
        // The square is 1 + 2^-11 + 2^-24, exactly halfway between two floats. Rounded by itself
        // it goes to the even 0x3f801000, and 2^-80 is then lost. Rounded once, the tiny addend
        // breaks the tie upwards.
        EXPECT_EQ(std::bit_cast<uint32_t>(p.fma(g_one_plus, g_one_plus, g_tiny)), 0x3f801001u)
            << p.name;
        EXPECT_EQ(exact(g_one_plus, g_one_plus, g_tiny), 0x3f801001u) << "the oracle";
    }
}

TEST(FusedMultiplyAdd, EqualsTheExactEvaluationOverRandomCases) {
    std::mt19937 random(20261219);
    std::uniform_int_distribution<uint32_t> mantissa(0x800000, 0xffffff);
    std::uniform_int_distribution<int> exponent(-12, 12), shift(-30, 30), ulps(-3, 3);
    std::bernoulli_distribution negative(0.5);
    auto make = [&](int e) {
        const float f = std::ldexp(static_cast<float>(mantissa(random)), e - 24);
        return negative(random) ? -f : f;
    };
    const std::vector<Path> all = paths();
    uint32_t mismatches[3] = {};
    for (int i = 0; i < 100000; ++i) {
        const float a = make(exponent(random)), b = make(exponent(random));
        float c;
        if (i % 2 == 0) {
            // Cancelling: c within a few units of -a x b rounded.
            const uint32_t near = std::bit_cast<uint32_t>(-(a * b));
            c = std::bit_cast<float>(near + static_cast<uint32_t>(ulps(random)));
        } else {
            int e = 0;
            std::frexp(a * b, &e);
            // c lies up to 30 powers of two above or below the product, so either term may be the
            // one that mostly disappears in rounding.
            c = make(e + shift(random));
        }
        const uint32_t want = exact(a, b, c);
        for (size_t p = 0; p < all.size(); ++p) {
            const uint32_t got = std::bit_cast<uint32_t>(all[p].fma(a, b, c));
            // All mismatches are counted, but just the first five of each path are printed.
            if (got != want && mismatches[p]++ < 5)
                ADD_FAILURE() << all[p].name << " " << std::hexfloat << a << " * " << b << " + "
                              << c << ": " << std::hex << got << " not " << want;
        }
    }
    for (size_t p = 0; p < all.size(); ++p) EXPECT_EQ(mismatches[p], 0u) << all[p].name;
}

TEST(FusedMultiplyAdd, InfinitiesAndNaNsPassThrough) {
    const float inf = std::numeric_limits<float>::infinity();
    volatile float big = 0x1p127f;
    for (const Path& p : paths()) {
        EXPECT_EQ(p.fma(big, big, 1.0f), inf) << p.name << ": overflow";
        // Infinity times zero is NaN whatever is added to it.
        EXPECT_TRUE(std::isnan(p.fma(inf, 0.0f, 1.0f))) << p.name;
        EXPECT_EQ(p.fma(2.0f, 3.0f, -inf), -inf) << p.name;
    }
}

} // namespace
