// A recording stand-in for any bridged command: put in the command's table
// slot, it keeps every parameter the host would receive, widened to 64 bits
// (a float as its bits), and answers a result the caller chose. The probe and
// the tests see through it exactly what a bridge hands the host.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "nx/nvn/vulkan/vulkan_headers.h"

namespace nx::vkbridge {

struct CapturedCall {
    unsigned calls = 0;
    std::vector<uint64_t> parameters; // of the last call
    uint64_t answer = 0;              // what the stand-in returns, cut to its result type
};
CapturedCall& captured_call();

// The stand-in for the command's function type, or null for a name that is
// not bridged.
PFN_vkVoidFunction capturing_function(const char* name);

template <typename T> uint64_t widened(T value) {
    if constexpr (std::is_same_v<T, float>)
        return __builtin_bit_cast(uint32_t, value);
    else if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<uintptr_t>(value);
    else
        return static_cast<uint64_t>(value);
}

template <typename Pfn> struct CaptureOf;
template <typename R, typename... A> struct CaptureOf<R(VKAPI_PTR*)(A...)> {
    static R VKAPI_PTR record(A... a) {
        CapturedCall& c = captured_call();
        ++c.calls;
        c.parameters = {widened(a)...};
        if constexpr (std::is_enum_v<R>)
            return static_cast<R>(static_cast<int32_t>(c.answer));
        else if constexpr (!std::is_same_v<R, void>)
            return static_cast<R>(c.answer);
    }
};

template <typename Pfn> constexpr Pfn capture_for() {
    return &CaptureOf<Pfn>::record;
}

} // namespace nx::vkbridge
