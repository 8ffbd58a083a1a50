/*
 * Reads the presented-frame count through one replaceable function pointer, which is never null
 * because no_frames stands in for a missing source, so the reader calls it without a test.
 */
#include "nx/nvn/resources/presented_frames.h"
#include "nx/core/hook_census.h"

#include <atomic>

namespace nx::nvn {
namespace {

uint64_t no_frames() {
    return 0;
}
std::atomic<PresentedFrames> g_source{no_frames};
const bool hook_counted =
    nx::census::hook_test("nx/nvn/resources", "set_presented_frames_source",
                          [] { return g_source.load(std::memory_order_relaxed) != no_frames; });

} // namespace

void set_presented_frames_source(PresentedFrames source) {
    g_source.store(source ? source : no_frames, std::memory_order_relaxed);
}

uint64_t presented_frames_so_far() {
    return g_source.load(std::memory_order_relaxed)();
}

} // namespace nx::nvn
