// What the main-loop thread keeps while it works on a live resolution change:
// the claim and, from a successful reserve until the rebuild is verified, the
// blocks reserved for the rebuild in the game's render heap with what the
// game's allocation of each must look like.
#pragma once

#include <cstdint>

namespace nx::pace {

// One block of the rebuild, in the game's order of allocation.
struct LiveResolutionRole {
    uint64_t heap;           // the render heap record it must come from
    uint64_t request_size;   // size + alignment - 1, what the allocator is asked for
    uint64_t allocation;     // the reserved allocation record; 0 until allocated
    uint64_t return_address; // where the game's allocation call returns to
    uint64_t size;
    uint64_t alignment;
    uint64_t descriptor[4];   // the first 32 bytes of the target descriptor
    uint64_t descriptor_tail; // low half: its 32-bit word at +32
};
static_assert(sizeof(LiveResolutionRole) == 11 * sizeof(uint64_t));

inline constexpr uint32_t kLiveResolutionRoles = 9;

struct LiveResolutionReservation {
    LiveResolutionRole roles[kLiveResolutionRoles];
    uint64_t renderer; // as seen at reserve time
    uint64_t render_heap;
    uint64_t index_owner;
    uint32_t next_role; // roles the rebuild has taken, 0 to 9
    uint32_t open;
};

struct LiveResolutionClaim {
    uint64_t generation; // 0: no claim
    uint32_t desired_height;
    uint32_t previous_height;
    uint32_t reserved_height;
    uint32_t attempt;  // failed reserves in this phase
    uint32_t delay;    // message-free passes to wait before resuming
    uint32_t phase;    // 0 first reserve, 1 retry the desired height, 2 restore the previous one
    uint8_t reserving; // a rebuild is expected: from the reserve until verification
    uint8_t claimed;   // the current pass owns the change
    LiveResolutionReservation reservation;
};

} // namespace nx::pace
