// The guest register file as registered host entry functions see it. The
// order and widths are an interface shared with every host entry function,
// the generated Vulkan thunks included (they read stack arguments through the
// SP slot), so every offset is fixed here. Needs nothing but <cstdint>.
#pragma once

#include <cstdint>

namespace nx {

// One SIMD/floating-point register, Q form; S and D are its low bits.
struct alignas(16) CpuVector {
    uint64_t lo;
    uint64_t hi;
};

struct CPU {
    uint64_t x[31]; // X0..X30; arguments from X0 upward, the result in X0
    uint64_t sp;    // the guest stack pointer, the 32nd 64-bit slot
    CpuVector v[32];
    uint8_t flag_n; // each flag is 0 or 1; any non-zero value counts as set
    uint8_t flag_z;
    uint8_t flag_c;
    uint8_t flag_v;
    uint64_t fpcr;
    uint64_t fpsr;
    uint64_t tpidr_el0;
    uint64_t tpidrro_el0; // the thread's TLS page
    uint64_t exclusive_address;
    uint64_t exclusive_value;
    uint64_t system_word;
};

static_assert(sizeof(CpuVector) == 16 && alignof(CpuVector) == 16);
static_assert(__builtin_offsetof(CPU, x) == 0);
static_assert(__builtin_offsetof(CPU, sp) == 248);
static_assert(__builtin_offsetof(CPU, v) == 256);
static_assert(__builtin_offsetof(CPU, flag_n) == 768);
static_assert(__builtin_offsetof(CPU, flag_z) == 769);
static_assert(__builtin_offsetof(CPU, flag_c) == 770);
static_assert(__builtin_offsetof(CPU, flag_v) == 771);
static_assert(__builtin_offsetof(CPU, fpcr) == 776);
static_assert(__builtin_offsetof(CPU, fpsr) == 784);
static_assert(__builtin_offsetof(CPU, tpidr_el0) == 792);
static_assert(__builtin_offsetof(CPU, tpidrro_el0) == 800);
static_assert(__builtin_offsetof(CPU, exclusive_address) == 808);
static_assert(__builtin_offsetof(CPU, exclusive_value) == 816);
static_assert(__builtin_offsetof(CPU, system_word) == 824);
static_assert(sizeof(CPU) == 832 && alignof(CPU) == 16);

// Floating-point arguments and results in their S and D forms.
inline float s_register(const CPU& cpu, unsigned index) {
    return __builtin_bit_cast(float, static_cast<uint32_t>(cpu.v[index].lo));
}
inline double d_register(const CPU& cpu, unsigned index) {
    return __builtin_bit_cast(double, cpu.v[index].lo);
}
// Writing S or D clears the rest of the register, as the guest's scalar
// writes do.
inline void set_s_register(CPU& cpu, unsigned index, float value) {
    cpu.v[index] = {__builtin_bit_cast(uint32_t, value), 0};
}
inline void set_d_register(CPU& cpu, unsigned index, double value) {
    cpu.v[index] = {__builtin_bit_cast(uint64_t, value), 0};
}

} // namespace nx
