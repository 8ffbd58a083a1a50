// A stand-in Vulkan driver for the deferral tests: one entry per command of
// the function table (generated from the registry), each logging its name,
// its thread and its arguments, with results and blocking set per command.
#pragma once

#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace nx::vkdefer::fake {

struct FakeCall {
    std::string name;
    uint32_t thread = 0;
    // Who held the ring's executor lock during the call: 0 nobody, 1 the
    // recorder, 2 a draining thread running the records itself.
    uint32_t executor = 0;
    std::vector<uint64_t> arguments; // each by value: pointers as addresses, floats as bits
    std::vector<bool> pointers;      // which arguments are addresses of the caller's data
    // The arrays the registry gives a length for, one level deep: the bytes
    // of the elements (a pNext in them as its address).
    std::vector<std::vector<uint8_t>> arrays;
};

// Every slot of the table now names the fake's entry.
void fill_table();

// The log so far, in the order the calls reached the fake; clear_log empties it.
std::vector<FakeCall> log();
void clear_log();
// Names only, in order.
std::vector<std::string> names();

// What `name` returns from now on (a VkResult for commands that return one).
void set_result(const char* name, int32_t result);
// Calls of `name` wait inside the fake until release();
// wait_until_entered() waits until one made since block() has arrived.
void block(const char* name);
void wait_until_entered(const char* name);
void release(const char* name);

// For the generated entries.
FakeCall begin_call(const char* name);
int32_t end_call(FakeCall call);

// `pointer`: the parameter is an address the caller passes (not a handle).
template <typename T> void add_argument(FakeCall& call, T value, bool pointer) {
    uint64_t word = 0;
    if constexpr (std::is_pointer_v<T>) {
        word = reinterpret_cast<uintptr_t>(value);
    } else if constexpr (std::is_floating_point_v<T> || std::is_class_v<T>) {
        std::memcpy(&word, &value, sizeof value < sizeof word ? sizeof value : sizeof word);
    } else {
        word = static_cast<uint64_t>(value);
    }
    call.arguments.push_back(word);
    call.pointers.push_back(pointer);
}

template <typename T, typename N> void add_array(FakeCall& call, const T* values, N count) {
    using Element = std::remove_cv_t<T>;
    // A count passed by pointer marks an array the driver fills: nothing to log.
    if constexpr (!std::is_pointer_v<N>) {
        size_t bytes = 0;
        if constexpr (std::is_void_v<Element>) {
            bytes = static_cast<size_t>(count);
        } else {
            bytes = static_cast<size_t>(count) * sizeof(Element);
        }
        const auto* first = static_cast<const uint8_t*>(static_cast<const void*>(values));
        call.arrays.emplace_back(values ? first : nullptr, values ? first + bytes : nullptr);
    }
}

template <typename T, typename N> void add_array(FakeCall& call, T* const* values, N count) {
    if constexpr (!std::is_pointer_v<N>)
        add_array(call, static_cast<const void*>(values), static_cast<size_t>(count) * sizeof(T*));
}

} // namespace nx::vkdefer::fake
