// The game's function at 0x70002f38a0 (the checkpoint menu's offset draw and
// the call the tick caches freeze) as a counting fixture: every call counts
// and leaves results that tell the calls apart.
#pragma once

#include <cstdint>

namespace nx::test {

struct CountingGuestCall {
    uint32_t calls;
};
CountingGuestCall& counting_guest_call();

} // namespace nx::test
