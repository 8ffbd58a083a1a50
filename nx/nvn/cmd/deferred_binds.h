// Deferred array binds: op 37 records only the guest array's address, and
// the submit takes the array's words as guest memory holds them then, so that
// replay binds what the game had in place when it submitted, not whatever the
// array holds by the time the replay thread gets to it.
#pragma once

#include "nx/nvn/cmd/cmd.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace nx::nvn {

struct Fnv1a64 {
    size_t operator()(uint64_t key) const noexcept {
        uint64_t h = 0xcbf29ce484222325ull;
        for (int k = 0; k < 8; ++k) h = (h ^ ((key >> (8 * k)) & 0xFF)) * 0x100000001b3ull;
        return static_cast<size_t>(h);
    }
};

// By array address, the array's 64-bit words: one a handle (textures,
// images), two an {address, size} range (uniform and storage buffers).
using DeferredBindSnapshot = std::unordered_map<uint64_t, std::vector<uint64_t>, Fnv1a64>;
inline constexpr uint32_t kDeferredBindMaxElements = 64;
inline constexpr uint32_t kDeferredCallDepth = 8; // lists at depth 8 are walked, not followed

// Walks the lists and those they call, first copy of an address winning.
// Runs on the submitting thread, before the job leaves it.
DeferredBindSnapshot collect_deferred_binds(const std::vector<CmdListRef>& lists);

// NX_DEFERRED_BINDS present.
bool deferred_binds_enabled();

} // namespace nx::nvn
