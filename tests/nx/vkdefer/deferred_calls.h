// Callers of the plain deferred kinds, generated from the registry, with
// arguments drawn from a seed; and the checked-in record size of every
// deferred kind.
#pragma once

#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace nx::vkdefer::calls {

// Deterministic argument values: the same seed gives the same calls.
struct Arguments {
    uint64_t state;
    uint64_t next_word() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state ^ (state >> 29);
    }
    template <typename T> T next() {
        const uint64_t word = next_word();
        if constexpr (std::is_pointer_v<T>) {
            return reinterpret_cast<T>(static_cast<uintptr_t>(word | 1));
        } else {
            T value;
            std::memcpy(&value, &word, sizeof value);
            return value;
        }
    }
    // Floats from integers, so that no value is a NaN whose bits a copy may change.
    float next_float() { return static_cast<float>(next_word() % 100000) / 8.0f; }
};

struct PlainCall {
    const char* name;
    uint32_t record_size; // as the generator computed it
    void (*call)(Arguments&);
};
extern const PlainCall kPlainCalls[];
extern const unsigned kPlainCallCount;

struct ListedSize {
    const char* name;
    uint32_t size;
    bool in_table; // the function table holds it, so it has a wrapper
};
extern const ListedSize kListedSizes[];
extern const unsigned kListedSizeCount;

} // namespace nx::vkdefer::calls
