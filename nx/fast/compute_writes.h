// Whether compute on the CPU wrote any of a host range, for the vertex-c3
// chain, which asks on every read: most submissions compute nothing, and an
// empty range map answers inline without the call. Replay thread only.
#pragma once

#include "nx/skin/shadow_ranges.h"

#include <cstdint>

namespace nx::fast {

[[gnu::always_inline]] inline bool compute_wrote(const void* host, uint64_t length) {
    using namespace nx::nvn::replay;
    if (no_shadow_ranges()) [[likely]]
        return false;
    return range_has_compute_writes(host, length);
}

} // namespace nx::fast
