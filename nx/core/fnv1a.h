// FNV-1a over bytes, 64 bits: the digest the game's data tables are keyed by
// (vertex data, scripts, sources), and the one the tools and samples that
// fill such tables compute.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nx {

inline constexpr uint64_t kFnv1a64Basis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnv1a64Prime = 0x100000001b3ull;

inline uint64_t fnv1a64(const void* bytes, size_t size, uint64_t h = kFnv1a64Basis) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= kFnv1a64Prime;
    }
    return h;
}

} // namespace nx
