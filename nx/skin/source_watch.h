// The operating system's write watch over the guest heap as a pre-check for
// the caches that keep a copy of a guest source and compare it with the
// source on every use. Where the watch shows the source's pages unwritten
// since the copy last matched them, the compare could only find equal bytes
// and is skipped; where it cannot tell (outside the heap, a failed query, no
// match yet, a host without the watch) the caller compares as before.
// Replay thread only, as the watch's page stamps are.
#pragma once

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
bool source_unchanged_since_match(SourceWatch& watch, const void* bytes, uint64_t size);

// The copy equals the bytes of the last query's range.
inline void note_source_match(SourceWatch& watch) {
    watch.matched = watch.stamp != 0;
}

} // namespace nx::nvn::replay
