// The operating system's write watch over the guest heap as a pre-check for
// the caches that keep a copy of a guest source and compare it with the
// source on every use. Where the watch shows the source's pages unwritten
// since the copy last matched them, the compare could only find equal bytes
// and is skipped; where it cannot tell (outside the heap, a failed query, no
// match yet, a host without the watch) the caller compares as before.
// Replay thread only, as the watch's page stamps are.
#pragma once

#if defined(_WIN32)
#include "nx/nvn/resources/watched_geometry.h"
#endif

#include <cstdint>

namespace nx::nvn::replay {

struct SourceWatch {
    uint64_t address = 0, size = 0; // the range the state belongs to
    uint64_t stamp = 0, heap_token = 0;
    bool matched = false; // the cached copy equalled the range at `stamp`
};

// Queries the watch over [bytes, bytes + size): true only when that range
// last matched its copy and is certainly unwritten since. Either way the
// earlier match is spent; the caller notes a new one once its copy equals
// the bytes again (after this query, so a write racing the compare shows in
// the next one).
//
// Inline, as are the source caches' steps around it: every function still
// on the stack when the system call returns costs a mispredicted return
// (about 10 ns each under Wine), so the query is made from as few frames
// as the callers' own.
inline bool source_unchanged_since_match(SourceWatch& watch, const void* bytes, uint64_t size) {
    const uint64_t address = reinterpret_cast<uintptr_t>(bytes);
    const bool same_range = watch.address == address && watch.size == size;
    const bool was_matched = watch.matched && same_range;
    watch.matched = false;
    if (!same_range) watch = SourceWatch{address, size};
#if defined(_WIN32)
    nx::nvn::RangeWatchState state{watch.stamp, watch.heap_token};
    const std::optional<bool> written = nx::nvn::range_written_since(address, size, state);
    if (!written) {
        // No answer: nothing before this point can be trusted later either.
        watch.stamp = watch.heap_token = 0;
        return false;
    }
    watch.stamp = state.stamp;
    watch.heap_token = state.heap_token;
    return was_matched && !*written;
#else
    // Native builds (the thread sanitizer's) have no write watch: compare.
    (void)was_matched;
    return false;
#endif
}

// The copy equals the bytes of the last query's range.
inline void note_source_match(SourceWatch& watch) {
    watch.matched = watch.stamp != 0;
}

} // namespace nx::nvn::replay
