/*
 * Keeps what CPU dispatches write in upload memory, one map entry per destination range, and
 * decides who may touch those bytes. Readers get guest memory when no entry overlaps, or a pointer
 * into the one entry covering the whole request. Writers claim the range first, then either open
 * its copy in place or make a detached shadow, fill it and install it. A job still filling a copy
 * is joined before its bytes are handed out or overwritten.
 */
#include "nx/skin/destination_shadows.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "nx/skin/block_copy.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace nx::nvn::replay {

namespace {

uintptr_t address(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

bool lazy_tail() {
    // switch NX_CPU_LAZY_TAIL [off]: Exactly "1": a CPU-written shadow keeps only 16 bytes past
    // its range instead of 64 KiB more.
    static const bool on = nx::env::on_when_exactly_one("NX_CPU_LAZY_TAIL");
    return on;
}

// The one shadow of the run covering [p, p + n), or null.
ShadowRecord covering(const void* p, uint64_t n, const ShadowRangeMap::Run& run) {
    return find_covering_range(p, n, n, 1, run);
}

UploadAllocation shadow_upload(uint64_t capacity) {
    return upload_alloc(capacity + 256, 256);
}

void record_written(const void* p, uint64_t n) {
    mark_written_pages(p, n);
    note_guest_range_written(address(p), n);
}

} // namespace

uint64_t shadow_capacity(uint64_t n) {
    // For n = 1000 this is 66552 bytes, or 1016 with the lazy tail.
    return n + 16 + (lazy_tail() ? 0 : 65536);
}

const uint8_t* cpu_readable_bytes(const void* p, uint64_t n) {
    const ShadowRangeMap::Run run = find_overlapping_ranges(p, n);
    if (run.empty()) return static_cast<const uint8_t*>(p);
    const ShadowRecord e = covering(p, n, run);
    // Partly covered, the newest bytes are split between a copy and guest memory, so no single
    // pointer can serve them.
    if (!e) return nullptr;
    ShadowRange& r = e->second;
    // Tested before the join, so a read that will be refused does not wait for the job.
    if (r.gpu_reader && !r.gpu_writer) {
        if (r.mirror.buffer) ++range_statistics().mirror_blocked_reads;
        return nullptr;
    }
    join_shadow_job(r, AsyncSkinJoinReason::read);
    // A possible GPU writer is also a reader: its bytes may be the GPU's.
    if (r.gpu_reader) return nullptr;
    return r.copy.host + (address(p) - e->first);
}

const uint8_t* settled_range_bytes(const void* p, uint64_t n) {
    if (!p || n == 0) return nullptr;
    const ShadowRangeMap::Run run = find_overlapping_ranges(p, n);
    if (run.empty()) return static_cast<const uint8_t*>(p);
    const ShadowRecord e = covering(p, n, run);
    if (!e) return nullptr;
    ShadowRange& r = e->second;
    // A GPU reader is accepted here, unlike in cpu_readable_bytes, because reading leaves the
    // bytes as they are.
    if (r.gpu_writer) return nullptr;
    join_shadow_job(r, AsyncSkinJoinReason::provenance);
    return r.copy.host + (address(p) - e->first);
}

bool claim_destination_range(const void* p, uint64_t n, ShadowRecord& record) {
    record = nullptr;
    const ShadowRangeMap::Run run = find_overlapping_ranges(p, n);
    if (run.empty()) return true;
    for (auto it = run.first; it != run.last; ++it)
        join_shadow_job(it->second, AsyncSkinJoinReason::write);
    // record stays null on a refusal too, so callers must look at the result before taking null to
    // mean a new shadow.
    if (std::next(run.first) != run.last) return false;
    ShadowRange& r = run.first->second;
    const bool gpu_reads = r.gpu_reader || r.gpu_writer;
    if (r.gpu_reader && !r.gpu_writer && r.mirror.buffer)
        ++range_statistics().mirror_blocked_writes;
    // Not a GPU writer either: its later GPU writes would land over the
    // CPU's bytes, which replay computes ahead of them.
    if (run.first->first != address(p) || r.size < n || gpu_reads) return false;
    record = &*run.first;
    return true;
}

uint8_t* open_destination_shadow(const void* p, uint64_t n, ShadowRecord record) {
    if (!record) {
        const uint64_t capacity = shadow_capacity(n);
        const UploadAllocation copy = shadow_upload(capacity);
        if (!copy.host) return nullptr; // the upload buffer said why
        // Starting from the guest's bytes lets the caller write only part of the range and keep
        // the rest.
        std::memcpy(copy.host, p, n);
        // Bindings may be rounded up past n, so the tail must hold zeros, not leftovers of the
        // upload memory.
        zero_bytes(copy.host + n, capacity - n);
        ShadowRange made;
        made.size = n;
        made.capacity = capacity;
        made.copy = copy;
        made.snapshot = take_range_snapshot(p, n);
        ShadowRangeMap& map = shadow_ranges();
        map.insert(address(p), std::move(made));
        record_written(p, n);
        record = &*map.find(address(p));
    }
    ShadowRange& r = record->second;
    join_shadow_job(r, AsyncSkinJoinReason::write);
    drop_derived_state(r);
    return r.copy.host;
}

ShadowRange make_destination_shadow(const void* p, uint64_t n) {
    ShadowRange value;
    value.size = n;
    value.capacity = shadow_capacity(n);
    value.copy = shadow_upload(value.capacity);
    // Without the snapshot, install_destination_shadow takes the unwritten tail from guest memory
    // as it is by then.
    if (parallel107_mode() != 1) value.snapshot = take_range_snapshot(p, n);
    return value;
}

void install_destination_shadow(const void* p, uint64_t written, ShadowRange value) {
    if (!value.copy.host) return; // nothing to install: the caller's bytes went nowhere
    const uint64_t n = value.size;
    // With n = 1000 and written = 960, the last 40 bytes come from the previous contents.
    if (written < n) {
        const uint8_t* previous = value.snapshot && value.snapshot->size() >= n
                                      ? value.snapshot->data()
                                      : static_cast<const uint8_t*>(p);
        std::memcpy(value.copy.host + written, previous + written, n - written);
    }
    zero_bytes(value.copy.host + n, value.capacity - n);
    // Must precede the insert, which moves the value away.
    mark_shadow_cpu_written(value, written);
    shadow_ranges().insert(address(p), std::move(value));
    record_written(p, n);
}

void mark_shadow_cpu_written(ShadowRange& value, uint64_t written) {
    drop_derived_state(value);
    // A high-water mark within the range: 600 bytes, then 400, leaves 600.
    value.cpu_written = std::max(value.cpu_written, std::min(written, value.size));
    release_kept_guest_spans(value, 0, written);
    if (skin_device_mirror_mode() != 0 && !value.gpu_writer) {
        value.mirror_requested = true;
        range_flags().mirror_batch_pending = true;
    }
}

ShadowRecord find_shadow_at(const void* p) {
    ShadowRangeMap& map = shadow_ranges();
    const auto found = map.find(address(p));
    return found == map.end() ? nullptr : &*found;
}

bool upload_room_for_shadow(uint64_t n) {
    const uint64_t ring = upload_ring_size();
    // Two allocations of capacity + 256, plus up to 255 bytes of alignment: 2 * 256 + 255 = 767.
    const uint64_t need = 2 * shadow_capacity(n) + 767;
    // The first comparison keeps the unsigned subtraction from wrapping.
    return ring >= need && ring - need >= upload_bytes_in_submit();
}

} // namespace nx::nvn::replay
