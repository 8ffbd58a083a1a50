// Reads of the game's own structures from host code: the pointers followed
// there may be stale, released or protected, so a read that would fault
// answers false instead, and a refused read is an ordinary failed test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace nx::fast {

// The read every follower of the game's pointers uses: the fault-guarded copy
// by default, the decide-first read when VORELIN_ROOT9_GUARDED_READ begins
// with 0.
bool guarded_instance_read(uint64_t source, void* destination, uint64_t length);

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

} // namespace nx::fast
