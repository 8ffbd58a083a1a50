// Live render resolution: the game rebuilds its render targets at the height
// the window side asked for. The main loop claims a request at a message-free
// pass and behaves as if the game's resize message had arrived; before the
// game's rebuild runs, every block it will allocate is reserved in the game's
// render heap through the game's own allocator, and the rebuild's
// allocations are handed those blocks one by one. The result is verified
// field by field. A change without room goes through 720 lines first, is
// retried, and at worst restores the previous height.
//
// The window side's requests and the state it reads are in nx/pace/pace.h.
#pragma once

#include "nx/core/guest_context.h"
#include "nx/pace/live_resolution_claim.h"

#include <cstdint>

namespace nx::pace {

// The game's main loop, on its own thread, once per message-free pass: 1
// when this pass must behave as if the resize message had arrived.
uint32_t claim_live_resolution();
// When the main loop handles the resize message: 1 when the game's
// render-target rebuild must run now, 0 when it must be skipped.
uint32_t step_live_resolution(GuestContext* ctx);
// After the rebuild. Ends the process when the rebuild departed from the
// reservation.
void verify_live_resolution();

// Woven into the game's code.
// The rebuild's height: the reserved one while this thread expects a rebuild,
// else the current height.
uint32_t live_resolution_target_height();
// 1 while this thread's reservation is open: the rebuild keeps its index owner.
uint32_t live_resolution_reserving();
// At the entry of the game's render-heap allocator: 1 with X0 = the reserved
// allocation record (the allocator returns at once), 0 when no reservation
// is open on this thread. Ends the process when the allocation departs from
// the reservation.
uint32_t check_render_allocation_contract(GuestContext* ctx);
// In place of the renderer initialisation's allocation of the render heap:
// asks for 768 MiB in place of 512 MiB, so that the blocks of a larger
// height fit beside the current ones.
void enlarge_render_heap_request(GuestContext* ctx);

// The pieces, for the probe and the tests (the trace switch's reader is in
// nx/pace/pace_switches.h).
void trace_live_resolution_event(const char* event, uint32_t height);
void finish_live_resolution(bool applied);
// 1 reserved, 0 out of capacity (nothing kept), -1 not a renderer this
// recognises.
int reserve_live_resolution_heap(GuestContext* ctx, uint32_t height);
void trace_live_resolution_heap_invalid(uint32_t height, uint32_t source_line);
// The record is owned by the heap, holds at least `minimum` bytes and lies
// inside it; false for anything that cannot be read.
bool allocation_inside_heap(uint64_t allocation, uint64_t heap, uint64_t minimum);
void release_live_resolution_reservations(GuestContext* ctx);
// The descriptor at `descriptor` (guest memory) agrees with the recorded one
// in every byte the game's allocation depends on.
bool render_target_metadata_matches(const LiveResolutionRole& role, uint64_t descriptor);
// The renderer's height when it exists and is ready, else 0.
uint32_t guest_render_height();
bool verify_live_resolution_heap(uint32_t height);
// This thread's claim record; made with the thread's pacing block.
LiveResolutionClaim& live_resolution_claim();

// The wait for an idle GPU before a reserve; null restores the submission
// path's own. For tests and the probe, which have no device of their own.
void set_gpu_idle_wait_for_testing(bool (*wait)());

} // namespace nx::pace
