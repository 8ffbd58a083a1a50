// Guest fibers run on Windows fibers of the host thread that switches to them.
// Each thread keeps its own list of records in its HostThreadState; nothing
// here is shared between threads.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>

namespace nx {

struct HostFiber {
    uint64_t guest_fiber; // address of the guest's fiber object
    void* windows_fiber;
    GuestContext context; // the fiber's private guest context
    HostFiber* next;      // the thread's list
};

inline constexpr uint64_t kHostFiberStackBytes = 0x100000;

// The guest SDK's fiber switch, taken over by the dispatcher: X0 is the guest
// fiber to switch to, 0 to go back to the thread's own flow.
void switch_guest_fiber(GuestContext* ctx);

// The guest re-initialises its fiber object: drop this thread's record of it.
// Ends the process (status 4) when that fiber is the one running.
void forget_host_fiber(uint64_t guest_fiber);

// The Windows fiber routine of a record.
void host_fiber_entry(HostFiber* fiber);

} // namespace nx
