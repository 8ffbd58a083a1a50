/*
 * Prints the trapping guest address to stderr, then ends the process; the context is not read.
 */
#include "nx/core/guest_trap.h"

#include "nx/core/process_exit.h"

#include "nx/core/console.h"
#include <cstdio>

namespace nx {

void guest_trap(GuestContext*, uint64_t guest_address) {
    nx::print(stderr, "Guest trap %#llx\n", static_cast<unsigned long long>(guest_address));
    end_process(kExitGuestTrap);
}

} // namespace nx
