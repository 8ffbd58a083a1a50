// The guest's generated code keeps its rounding and flush-to-zero modes in
// the SSE control register while it runs, so a hook that does host
// arithmetic in the middle of a guest function must hand the register back
// exactly as it found it, on every way out. Every smoothing hook opens one of
// these before its first floating-point operation.
#pragma once

#include <xmmintrin.h>

namespace nx::pace {

class FloatingPointGuard {
public:
    FloatingPointGuard() : saved_(_mm_getcsr()) {}
    ~FloatingPointGuard() { _mm_setcsr(saved_); }
    FloatingPointGuard(const FloatingPointGuard&) = delete;
    FloatingPointGuard& operator=(const FloatingPointGuard&) = delete;

private:
    unsigned saved_;
};

} // namespace nx::pace
