// Statistics lines are printed at the first event and then at every N-th, so
// a long run shows that a path is taken without a line per event.
#pragma once

#include <cstdint>

namespace nx::nvn {

constexpr bool first_or_every(uint64_t count, uint64_t every) {
    return count == 1 || (every != 0 && count % every == 0);
}

} // namespace nx::nvn
