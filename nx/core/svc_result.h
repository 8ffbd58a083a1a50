// Horizon kernel result codes as the guest expects them in X0: the kernel is
// module 1, and a code is module | (description << 9).
#pragma once

#include <cstdint>

namespace nx {

inline constexpr uint32_t kKernelModule = 1;

constexpr uint32_t make_result(uint32_t module, uint32_t description) {
    return module | (description << 9);
}

inline constexpr uint32_t kResultSuccess = 0;
inline constexpr uint32_t kResultInvalidSize = make_result(kKernelModule, 101);        // 0xCA01
inline constexpr uint32_t kResultInvalidAddress = make_result(kKernelModule, 102);     // 0xCC01
inline constexpr uint32_t kResultOutOfResource = make_result(kKernelModule, 103);      // 0xCE01
inline constexpr uint32_t kResultInvalidMemory = make_result(kKernelModule, 106);      // 0xD401
inline constexpr uint32_t kResultTooManyHandles = make_result(kKernelModule, 110);     // 0xDC01
inline constexpr uint32_t kResultInvalidHandle = make_result(kKernelModule, 114);      // 0xE401
inline constexpr uint32_t kResultTimedOut = make_result(kKernelModule, 117);           // 0xEA01
inline constexpr uint32_t kResultCancelled = make_result(kKernelModule, 118);          // 0xEC01
inline constexpr uint32_t kResultInvalidCombination = make_result(kKernelModule, 120); // 0xF001
inline constexpr uint32_t kResultInvalidState = make_result(kKernelModule, 125);       // 0xFA01

static_assert(kResultInvalidSize == 0xCA01);
static_assert(kResultInvalidAddress == 0xCC01);
static_assert(kResultOutOfResource == 0xCE01);
static_assert(kResultInvalidMemory == 0xD401);
static_assert(kResultTooManyHandles == 0xDC01);
static_assert(kResultInvalidHandle == 0xE401);
static_assert(kResultTimedOut == 0xEA01);
static_assert(kResultCancelled == 0xEC01);
static_assert(kResultInvalidCombination == 0xF001);
static_assert(kResultInvalidState == 0xFA01);

} // namespace nx
