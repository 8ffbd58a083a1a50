#include "nx/skin/source_watch.h"

#if defined(_WIN32)
#include "nx/nvn/resources/watched_geometry.h"
#endif

namespace nx::nvn::replay {

bool source_unchanged_since_match(SourceWatch& watch, const void* bytes, uint64_t size) {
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

} // namespace nx::nvn::replay
