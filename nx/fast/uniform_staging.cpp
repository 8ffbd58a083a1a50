#include "nx/fast/uniform_staging.h"
#include "nx/core/hook_census.h"
#include "nx/skin/replay_ranges.h"

#include <atomic>
#include <cstring>

namespace nx::fast {

namespace {
std::atomic<bool> write_back_all{false};
std::atomic<StagingAlloc> staging_alloc{nullptr};
std::atomic<StagingWriteBack> staging_write_back{nullptr};
const bool hooks_counted =
    nx::census::hook("nx/fast", "set_staging_alloc", staging_alloc) &&
    nx::census::hook("nx/fast", "set_staging_write_back", staging_write_back);

void list_write_back(const nx::nvn::replay::RangeBinding& b, const void* source, uint64_t length) {
    const StagingWriteBack sink = staging_write_back.load(std::memory_order_acquire);
    // Without staged host bytes there is nothing to copy back.
    if (!sink || !b.host || !source || length == 0) return;
    // No snapshot and not host-ready: copied whole once the GPU is done.
    sink({b.host, reinterpret_cast<uint64_t>(source), length, nullptr, nullptr, 0});
}
} // namespace

void set_write_back_all_stagings(bool on) {
    write_back_all.store(on, std::memory_order_relaxed);
}

void set_staging_alloc(StagingAlloc alloc) {
    staging_alloc.store(alloc, std::memory_order_release);
}

void set_staging_write_back(StagingWriteBack sink) {
    staging_write_back.store(sink, std::memory_order_release);
}

namespace {

using nx::nvn::replay::RangeBinding;

// A binding's own unwritten bytes: bound where they lie, or uploaded. Inline
// in the entry, the binding's test with it: the common road is the entry and
// the range upload's call.
[[gnu::always_inline]] inline RangeBinding
bound_range(VkCommandBuffer command_buffer, const void* source, uint64_t length, uint64_t size) {
    RangeBinding b =
        nx::nvn::replay::bind_buffer_range_inline(command_buffer, source, length, size, 256);
    b.range = size;
    return b;
}

// Every other staging: written bytes, a substitute, a scratch block, none.
[[gnu::noinline]] RangeBinding staged_elsewhere(VkCommandBuffer command_buffer, const void* source,
                                                uint64_t length, uint64_t size, bool written,
                                                bool own) {
    using namespace nx::nvn::replay;
    const bool has_bytes = source && length;
    // Every road fills the one result in place: a copy of a binding just
    // returned would wait on the stores that wrote it.
    RangeBinding b;
    if (written && has_bytes && !compute_separate_enabled()) {
        // The range's one home among the compute-written ranges, which the
        // submit writes back itself: a second region from the same copy
        // could land after a later merge's and undo it.
        b = resolve_range_for_graphics(command_buffer, source, length, size);
        if (b.buffer) {
            b.range = size;
            return b;
        }
    }
    const StagingAlloc alloc = staging_alloc.load(std::memory_order_acquire);
    b = alloc ? alloc(size, 256) : RangeBinding{};
    if (!b.host) {
        b = RangeBinding{};
        return b;
    }
    std::memset(b.host, 0, size);
    b.range = size;
    if (!has_bytes) return b;
    std::memcpy(b.host, source, length);
    if (own && (written || write_back_all.load(std::memory_order_relaxed)))
        list_write_back(b, source, length);
    return b;
}

} // namespace

namespace {

// Every road the entry does not take inline, from the entry's own
// arguments: the entry's frame holds only what its common road needs.
[[gnu::noinline]] RangeBinding staged_off_road(VkCommandBuffer command_buffer, const void* source,
                                               uint64_t length, uint64_t minimum, bool written,
                                               bool source_is_bound_range) {
    const uint64_t rounded = (length + 15) & ~uint64_t{15};
    const uint64_t size = rounded > minimum ? rounded : minimum;
    const bool own = source && length && source_is_bound_range;
    if (own && !written) return bound_range(command_buffer, source, length, size);
    return staged_elsewhere(command_buffer, source, length, size, written, own);
}

} // namespace

nx::nvn::replay::RangeBinding stage_uniform_bytes(VkCommandBuffer command_buffer,
                                                  const void* source, uint64_t length,
                                                  uint64_t minimum, bool written,
                                                  bool source_is_bound_range) {
    using namespace nx::nvn::replay;
    // The common road tested inline: an own unwritten range, the program's
    // range upload with no observer and an empty shadow map, the flat cache.
    if (!source || !length || !source_is_bound_range || written ||
        !detail::program_range_road.load(std::memory_order_acquire)) [[unlikely]]
        return staged_off_road(command_buffer, source, length, minimum, written,
                               source_is_bound_range);
    const uint64_t rounded = (length + 15) & ~uint64_t{15};
    const uint64_t size = rounded > minimum ? rounded : minimum;
    // A repeat is answered here; any other request is one call from this
    // frame.
    const nx::nvn::UploadAllocation a =
        nx::nvn::upload_guest_range_inline(reinterpret_cast<uintptr_t>(source), length, size, 256);
    return {a.buffer, a.offset, size, a.host};
}

} // namespace nx::fast
