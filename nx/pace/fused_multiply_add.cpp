#include "nx/pace/fused_multiply_add.h"

#include <bit>
#include <cstdint>
#include <immintrin.h>

namespace nx::pace {

// The product of two floats is exact in a double (48 significant bits of 53),
// and so is the error of the double sum (two-sum). Rounding that sum to odd
// and then to float rounds once: the double keeps more than two bits beyond
// the float's, and the odd last bit stands for whatever was lost. No double
// here can overflow or go subnormal, since float products stay within
// 2^±300.
float fused_multiply_add_software(float a, float b, float c) {
    const double p = static_cast<double>(a) * static_cast<double>(b);
    const double s = p + static_cast<double>(c);
    if (!(s - s == 0.0)) return static_cast<float>(s); // an infinity or a NaN
    const double pv = s - static_cast<double>(c);
    const double cv = s - pv;
    const double error = (p - pv) + (static_cast<double>(c) - cv);
    uint64_t bits = std::bit_cast<uint64_t>(s);
    if (error != 0.0 && (bits & 1) == 0) {
        // Move one unit towards the lost part: away from zero when it has the
        // sum's sign, else towards zero.
        const bool same_sign = (error > 0.0) == (s > 0.0);
        if (s == 0.0) return static_cast<float>(error);
        bits += same_sign ? 1 : -1;
    }
    return static_cast<float>(std::bit_cast<double>(bits));
}

[[gnu::target("fma")]] float fused_multiply_add_hardware(float a, float b, float c) {
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

bool has_fma_instruction() {
    static const bool has = __builtin_cpu_supports("fma");
    return has;
}

float fused_multiply_add(float a, float b, float c) {
    return has_fma_instruction() ? fused_multiply_add_hardware(a, b, c)
                                 : fused_multiply_add_software(a, b, c);
}

} // namespace nx::pace
