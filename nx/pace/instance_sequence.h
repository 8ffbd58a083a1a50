// The sequence numbers of a smoothing instance: lifetimes, history entries
// and recorded matrices each take the next one, always under the instance's
// lock. 0 is never handed out, so 0 can mean "none".
#pragma once

#include <cstdint>

namespace nx::pace {

constexpr uint64_t next_sequence(uint64_t& counter) {
    counter = counter + 1 == 0 ? 1 : counter + 1;
    return counter;
}

} // namespace nx::pace
