// Load-exclusive / store-exclusive pairs as the translator turns them into
// host compare-and-swap loops. The reservation lives in the context; the store
// compares against the value the load saw, with a locked compare-exchange.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>
#include <type_traits>

namespace nx {

// LDXR/STXR of one register, and LDXP/STXP of two 32-bit registers, which is
// one 8-byte exclusive with the first register in the low word.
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

// LDXP/STXP of two 64-bit registers: a 16-byte exclusive on a 16-byte aligned
// address (the guest faults on any other). The context has room for one
// loaded word only, so it records the first and the caller's loop keeps the
// whole pair for its store: comparing one half would let a store through
// after the other half changed, which is exactly what tagged pointers and
// ABA counters rely on to fail.
struct ExclusivePair {
    uint64_t first;  // Xt1, the lower address
    uint64_t second; // Xt2
};

namespace detail {
// lock cmpxchg16b: on failure expected receives the current contents.
inline bool compare_exchange_16(uint64_t address, ExclusivePair& expected, ExclusivePair value) {
    bool stored;
    asm volatile("lock cmpxchg16b %1"
                 : "=@ccz"(stored), "+m"(*reinterpret_cast<volatile unsigned __int128*>(address)),
                   "+a"(expected.first), "+d"(expected.second)
                 : "b"(value.first), "c"(value.second)
                 : "memory");
    return stored;
}
} // namespace detail

inline ExclusivePair load_exclusive_pair(GuestContext* ctx, uint64_t address) {
    // A compare-exchange that cannot change memory is the host's single-copy
    // atomic 16-byte read: both halves come from one moment.
    ExclusivePair value{0, 0};
    detail::compare_exchange_16(address, value, value);
    ctx->exclusive_address = address;
    ctx->exclusive_value = value.first;
    return value;
}

// Returns the guest status register value: 0 stored, 1 failed.
inline uint32_t store_exclusive_pair(GuestContext* ctx, uint64_t address, ExclusivePair loaded,
                                     ExclusivePair value) {
    ctx->exclusive_address = kNoExclusive;
    return detail::compare_exchange_16(address, loaded, value) ? 0 : 1;
}

} // namespace nx
