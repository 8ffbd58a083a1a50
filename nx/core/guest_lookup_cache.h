// Per-thread direct-mapped cache of guest address to host function, in front
// of the module function tables. Entries are overwritten, never invalidated:
// the tables are constant.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>

namespace nx {

struct GuestLookupCache {
    static constexpr uint32_t kEntries = 1024;

    struct Entry {
        uint64_t address;
        GuestFunction function; // null: the entry holds nothing
    };

    static constexpr uint32_t index_of(uint64_t address) {
        return static_cast<uint32_t>(((address >> 2) ^ (address >> 20)) & (kEntries - 1));
    }

    Entry entries[kEntries];
};

static_assert(sizeof(GuestLookupCache::Entry) == 16);

} // namespace nx
