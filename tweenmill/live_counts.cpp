/*
 * Keeps one process-wide atomic tally per kind of record and reads the tallies out together.
 */
#include "tweenmill/live_counts.h"

namespace tweenmill {
namespace {

std::atomic<int64_t> g_live[5];

std::atomic<int64_t>& counter(LiveKind kind) {
    // The enumerator's value is the index, so the array needs an element for each LiveKind.
    return g_live[int(kind)];
}

} // namespace

LiveCounts live_counts() {
    // Each tally is loaded on its own, so a snapshot taken while records come and go may mix
    // moments.
    auto get = [](LiveKind k) { return counter(k).load(std::memory_order_acquire); };
    return {get(LiveKind::Frame), get(LiveKind::PlaneBuffer), get(LiveKind::Node),
            get(LiveKind::Slot), get(LiveKind::Job)};
}

void count_created(LiveKind kind) noexcept {
    counter(kind).fetch_add(1, std::memory_order_relaxed);
}
void count_destroyed(LiveKind kind) noexcept {
    counter(kind).fetch_sub(1, std::memory_order_acq_rel);
}

} // namespace tweenmill
