// Reads of the game's own structures from host code: the pointers followed
// there may be stale, released or protected, so a read that would fault
// answers false instead, and a refused read is an ordinary failed test.
#pragma once

#include "nx/pace/guarded_access.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace nx::fast {

// How the decide-first read reached its answer.
enum WorkingSetReadStatus : int32_t {
    kRefusedBeforeWalk = 0,
    kWorkingSetAllowed = 1,
    kRegionWalk = 2, // whatever the walk answered
};

// Decides from the operating system's view of the pages before copying: the
// working set for one or two pages, else a walk over the regions. The copy
// itself is still guarded, since a page another thread releases between the
// decision and the copy must not end the process; on such a fault the
// destination may hold part of the bytes.
bool working_set_guest_read(uint64_t source, void* destination, uint64_t length,
                            int32_t* status = nullptr);

// The working-set judgement alone, over the attributes of the first page and
// of the second when the range touches two (the query's flag words).
enum class WorkingSetVerdict : uint8_t { refuse, copy, walk };
WorkingSetVerdict judge_working_set(std::span<const uint64_t> page_attributes);

namespace guarded_read_detail {
// The switch as read: -1 until the first read asks, then 1 for the guarded
// copy, 0 for the decide-first read. Kept where the read is inlined, so that
// a read of a length known at its call stays a few instructions in place.
inline std::atomic<int8_t> guarded_copy_choice{-1};
bool read_guarded_copy_switch();

[[gnu::always_inline]] inline bool guarded_copy_chosen() {
    const int8_t choice = guarded_copy_choice.load(std::memory_order_relaxed);
    if (choice >= 0) [[likely]]
        return choice != 0;
    return read_guarded_copy_switch();
}
} // namespace guarded_read_detail

// The read every follower of the game's pointers uses: the fault-guarded copy
// by default, the decide-first read when VORELIN_ROOT9_GUARDED_READ begins
// with 0.
[[gnu::always_inline]] inline bool guarded_instance_read(uint64_t source, void* destination,
                                                         uint64_t length) {
    if (guarded_read_detail::guarded_copy_chosen())
        return pace::guarded_guest_read(source, destination, length);
    return working_set_guest_read(source, destination, length);
}

} // namespace nx::fast
