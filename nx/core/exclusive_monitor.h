// Load-exclusive / store-exclusive pairs as the translator turns them into
// host compare-and-swap loops. The reservation lives in the context; the store
// compares against the value the load saw, with a locked compare-exchange.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>
#include <type_traits>

namespace nx {

template <typename T>
concept ExclusiveWord = std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
    std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>;

template <ExclusiveWord T> T load_exclusive(GuestContext* ctx, uint64_t address) {
    const T value = __atomic_load_n(reinterpret_cast<T*>(address), __ATOMIC_SEQ_CST);
    ctx->exclusive_address = address;
    ctx->exclusive_value = value;
    return value;
}

// Returns the guest status register value: 0 stored, 1 failed.
template <ExclusiveWord T> uint32_t store_exclusive(GuestContext* ctx, uint64_t address, T value) {
    ctx->exclusive_address = kNoExclusive;
    T expected = static_cast<T>(ctx->exclusive_value);
    const bool stored = __atomic_compare_exchange_n(reinterpret_cast<T*>(address), &expected, value,
                                                    false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return stored ? 0 : 1;
}

inline void clear_exclusive(GuestContext* ctx) {
    ctx->exclusive_address = kNoExclusive;
}

} // namespace nx
