// The form every generated command bridge takes: the command's arguments
// read where the guest's calling convention put them, each with the width of
// its host type, the host function loaded from the command's table slot at
// this call, and the result written to X0. Placement and widths follow from
// the slot's own function type, so a bridge cannot disagree with the host
// prototype it calls.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

namespace nx::vkbridge {

// How one host parameter is read from the guest.
enum class ArgWidth : uint8_t {
    Bits64,
    Bits32,        // the low half; on the stack the slot's first 4 bytes
    Bits16,        // the low 16 bits, zero-extended
    Float,         // the low 32 bits of a V register
    NullAllocator, // counted in the placement, never read: the host gets null
    Surface,       // 64 bits, a made-up guest surface becomes the host's
    Swapchain,     // 64 bits, a made-up guest swapchain becomes the host's
};

enum class ArgPlace : uint8_t { X, V, Stack };

struct ArgLocation {
    ArgPlace place;
    uint8_t index; // register number, or stack slot (SP + 8·index)
    ArgWidth width;
};

template <typename T> constexpr ArgWidth width_of() {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, const VkAllocationCallbacks*>)
        return ArgWidth::NullAllocator;
    else if constexpr (std::is_same_v<U, VkSurfaceKHR>)
        return ArgWidth::Surface;
    else if constexpr (std::is_same_v<U, VkSwapchainKHR>)
        return ArgWidth::Swapchain;
    else if constexpr (std::is_same_v<U, float>)
        return ArgWidth::Float;
    else if constexpr (std::is_pointer_v<U>)
        return ArgWidth::Bits64;
    else {
        static_assert(std::is_integral_v<U> || std::is_enum_v<U>,
                      "a bridged command takes a type the bridge form does not place");
        static_assert(sizeof(U) == 8 || sizeof(U) == 4 || sizeof(U) == 2,
                      "a bridged command takes a type the bridge form does not place");
        if constexpr (sizeof(U) == 8)
            return ArgWidth::Bits64;
        else if constexpr (sizeof(U) == 4)
            return ArgWidth::Bits32;
        else
            return ArgWidth::Bits16;
    }
}

template <typename... A> constexpr std::array<ArgLocation, sizeof...(A)> place_arguments() {
    constexpr std::array<ArgWidth, sizeof...(A)> widths{width_of<A>()...};
    std::array<ArgLocation, sizeof...(A)> out{};
    uint8_t next_x = 0, next_v = 0, next_slot = 0;
    for (size_t i = 0; i < widths.size(); ++i) {
        if (widths[i] == ArgWidth::Float) {
            // No bridged command has more floats than the V registers hold.
            if (next_v >= 8) throw "more float parameters than V registers";
            out[i] = {ArgPlace::V, next_v++, widths[i]};
        } else if (next_x < 8) {
            out[i] = {ArgPlace::X, next_x++, widths[i]};
        } else {
            out[i] = {ArgPlace::Stack, next_slot++, widths[i]};
        }
    }
    return out;
}

// What a bridge does with a made-up handle: the host's handle, or 0 when the
// value is one this process made up and no map holds any longer.
using HandleTranslation = uint64_t (*)(uint64_t guest);
uint64_t translate_surface(uint64_t guest);
uint64_t translate_swapchain(uint64_t guest);
// Called once per command whose slot was null at a call.
void report_unresolved(const char* name);

namespace detail {

inline uint64_t raw_argument(const CPU& cpu, ArgLocation at) {
    switch (at.place) {
    case ArgPlace::X:
        return cpu.x[at.index];
    case ArgPlace::V:
        return static_cast<uint32_t>(cpu.v[at.index].lo);
    case ArgPlace::Stack:
        break;
    }
    // Guest memory is host memory; a 32-bit or 16-bit slot is read no wider
    // than its value, so a slot at the stack's very top stays in bounds.
    const auto* slot =
        reinterpret_cast<const unsigned char*>(static_cast<uintptr_t>(cpu.sp + 8u * at.index));
    if (at.width == ArgWidth::Bits32 || at.width == ArgWidth::Bits16) {
        uint32_t v;
        std::memcpy(&v, slot, sizeof v);
        return v;
    }
    uint64_t v;
    std::memcpy(&v, slot, sizeof v);
    return v;
}

template <typename T> T convert(uint64_t raw, ArgWidth width) {
    if constexpr (std::is_same_v<T, float>) {
        return __builtin_bit_cast(float, static_cast<uint32_t>(raw));
    } else if constexpr (std::is_pointer_v<T>) {
        if (width == ArgWidth::NullAllocator) return nullptr;
        return reinterpret_cast<T>(static_cast<uintptr_t>(raw));
    } else if constexpr (sizeof(T) == 2) {
        return static_cast<T>(static_cast<uint16_t>(raw));
    } else if constexpr (sizeof(T) == 4) {
        return static_cast<T>(static_cast<uint32_t>(raw));
    } else {
        return static_cast<T>(raw);
    }
}

template <typename R> void store_result(CPU& cpu, R result) {
    if constexpr (std::is_same_v<R, void>) {
    } else if constexpr (sizeof(R) == 8) {
        cpu.x[0] = static_cast<uint64_t>(result);
    } else {
        static_assert(sizeof(R) == 4,
                      "a bridged command returns a type the bridge form does not store");
        cpu.x[0] = static_cast<uint32_t>(result);
    }
}

// The result of a call that did not reach the host.
template <typename R> void store_refusal(CPU& cpu, VkResult code) {
    if constexpr (std::is_same_v<R, void>) {
    } else if constexpr (std::is_same_v<R, VkResult>) {
        cpu.x[0] = static_cast<uint32_t>(code);
    } else {
        cpu.x[0] = 0;
    }
}

template <typename Pfn> struct Signature;
template <typename R, typename... A> struct Signature<R(VKAPI_PTR*)(A...)> {
    using Result = R;
    static constexpr std::array<ArgLocation, sizeof...(A)> places = place_arguments<A...>();

    template <size_t... I>
    static void call(CPU& cpu, R(VKAPI_PTR* host)(A...), std::index_sequence<I...>) {
        std::array<uint64_t, sizeof...(A)> raw{};
        ((raw[I] = raw_argument(cpu, places[I])), ...);
        bool refused = false;
        VkResult refusal = VK_ERROR_SURFACE_LOST_KHR;
        (
            [&] {
                if (places[I].width == ArgWidth::Surface ||
                    places[I].width == ArgWidth::Swapchain) {
                    const uint64_t guest = raw[I];
                    raw[I] = places[I].width == ArgWidth::Surface ? translate_surface(guest)
                                                                  : translate_swapchain(guest);
                    if (guest && !raw[I] && !refused) {
                        refused = true;
                        refusal = places[I].width == ArgWidth::Surface ? VK_ERROR_SURFACE_LOST_KHR
                                                                       : VK_ERROR_OUT_OF_DATE_KHR;
                    }
                }
            }(),
            ...);
        if (refused) {
            store_refusal<R>(cpu, refusal);
            return;
        }
        if constexpr (std::is_same_v<R, void>) {
            host(convert<A>(raw[I], places[I].width)...);
        } else {
            store_result<R>(cpu, host(convert<A>(raw[I], places[I].width)...));
        }
    }
};

} // namespace detail

// The bridge of the command whose table slot is `Slot`.
template <auto* Slot> void bridge(CPU& cpu, const char* name) {
    using Pfn = std::remove_pointer_t<decltype(Slot)>;
    using Sig = detail::Signature<Pfn>;
    // One aligned 8-byte load, so a slot refilled or wrapped under the call
    // is seen whole, old or new.
    const Pfn host = __atomic_load_n(Slot, __ATOMIC_ACQUIRE);
    if (!host) {
        static std::atomic<bool> reported{false};
        if (!reported.exchange(true, std::memory_order_relaxed)) report_unresolved(name);
        detail::store_refusal<typename Sig::Result>(cpu, VK_ERROR_INITIALIZATION_FAILED);
        return;
    }
    Sig::call(cpu, host, std::make_index_sequence<Sig::places.size()>{});
}

// Where a command's parameters come from, for the probe and the tests.
struct BridgedCommand {
    const char* name;
    PFN_vkVoidFunction* slot;
    void (*bridge)(CPU&);
    const ArgLocation* places;
    uint8_t parameter_count;
    uint8_t result_bytes; // 0 for void
};

template <auto* Slot> constexpr auto places_of() {
    return detail::Signature<std::remove_pointer_t<decltype(Slot)>>::places;
}
template <auto* Slot> constexpr uint8_t result_bytes_of() {
    using R = typename detail::Signature<std::remove_pointer_t<decltype(Slot)>>::Result;
    if constexpr (std::is_same_v<R, void>)
        return 0;
    else
        return sizeof(R);
}

} // namespace nx::vkbridge
