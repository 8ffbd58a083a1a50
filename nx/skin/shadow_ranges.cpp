/*
 * Keeps upload-buffer copies of guest ranges whose newest bytes were not written by the guest, and
 * binds those copies when later commands use the ranges. A read takes one covering entry or
 * composes a temporary buffer from several; a write, through resolve_range, reuses a covering
 * entry or merges all it touches into a new one. Writes also drop state derived from the old
 * bytes. One byte, program_range_road, tells the inline binding that there is nothing to look up,
 * so a change of hook or of the map's emptiness has to refresh it.
 */
#include "nx/skin/shadow_ranges.h"

#include "nx/core/env_switch.h"
#include "nx/core/hook_census.h"
#include "nx/nvn/cmd/pass_hooks.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/skin/async_skin_submit.h"
#include "nx/skin/block_copy.h"
#include "nx/skin/replay_ranges.h"
#include "nx/skin/skin_output_memo.h"

#include "nx/core/console.h"
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

namespace nx::nvn::replay {

namespace {

constexpr uint64_t kPageShift = 14; // 16 KiB pages
// The distance between first and last page: 1023 still means 1024 pages, or 16 MiB, marked one by
// one.
constexpr uint64_t kSaturatingPageSpan = 1023;
// Room kept behind a merged range's bytes, so that a later binding padded past its end can still
// pass the capacity test of find_covering_range.
constexpr uint64_t kMergeSlack = 65552;
constexpr uint32_t kPassEndForDispatch = 2;

const bool hook_counted = nx::census::hook("nx/skin", "set_range_upload", detail::range_upload);

uintptr_t address(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// Unset, "0", "01" or "1 " all give 0: the text has to match exactly.
int exact_one_or_two(const char* name) {
    const std::optional<std::string> v = nx::env::value(name);
    if (v && *v == "1") return 1;
    if (v && *v == "2") return 2;
    return 0;
}

// A null host stays null instead of becoming a small invalid pointer.
UploadAllocation advanced(const UploadAllocation& a, uint64_t by) {
    return {a.buffer, a.offset + by, a.host ? a.host + by : nullptr};
}

// A copy or barrier recorded into the command buffer must not land inside an
// open render pass.
void close_open_pass(VkCommandBuffer cb) {
    const PassHooks& h = pass_hooks();
    if (h.pass_is_open && h.pass_is_open()) close_pass_through_hooks(cb, kPassEndForDispatch);
}

// Copies the run's bytes that fall in [p, p + n) from their entries into the
// target, then makes them visible to every later command.
void compose_on_gpu(VkCommandBuffer cb, const ShadowRangeMap::Run& run, uintptr_t p, uint64_t n,
                    const UploadAllocation& target) {
    // For an entry at [100, 200) and a request of 100 bytes at 150, lo is 150 and hi 200: 50 bytes
    // go from offset 50 of the entry's copy to offset 0 of the target. Callers close any open pass
    // first.
    for (auto it = run.first; it != run.last; ++it) {
        const uintptr_t start = it->first;
        ShadowRange& e = it->second;
        const uintptr_t lo = std::max(p, start);
        const uintptr_t hi = std::min(p + n, start + e.size);
        if (lo >= hi) continue;
        // A CPU job may still be writing this copy. It has to end before the copy is read, and
        // nothing in the command buffer would wait for it.
        join_shadow_job(e, AsyncSkinJoinReason::erase);
        e.gpu_reader = true;
        const VkBufferCopy region{e.copy.offset + (lo - start), target.offset + (lo - p), hi - lo};
        vkCmdCopyBuffer(cb, e.copy.buffer, target.buffer, 1, &region);
    }
    auto barrier = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0,
                         1, &barrier, 0, nullptr, 0, nullptr);
}

void fill_from(UploadAllocation& out, const ShadowRangeMap::Entries::value_type& entry,
               uintptr_t p) {
    // p must not lie below the entry's start, since the unsigned difference would wrap.
    out = advanced(entry.second.copy, p - entry.first);
}

} // namespace

const char* shadow_state_name(const ShadowRange& r) {
    // A writer is marked as a reader as well, so the writer flag is tested first.
    if (r.gpu_writer) return "GPU possible writer";
    return r.gpu_reader ? "GPU reader" : "CPU only";
}

namespace {
// The process's map became empty or stopped being so: the range binding's
// one-byte road test follows it.
void note_emptiness_changed(const ShadowRangeMap* map) {
    // A map that is not the published one, or not published yet, leaves the byte alone.
    if (map == detail::shadow_range_map.load(std::memory_order_acquire))
        detail::refresh_program_range_road();
}
} // namespace

// entries_ owns the values, while starts_ and placed_ are parallel arrays in the same address
// order that lookups scan. A start already present keeps its old value and the call returns false.
// Entries must not overlap: lookup relies on it.
bool ShadowRangeMap::insert(uintptr_t start, ShadowRange value) {
    const auto [at, made] = entries_.try_emplace(start, std::move(value));
    if (made) {
        const auto k = static_cast<ptrdiff_t>(starts_above(start));
        // Read from the stored entry, because value has been moved from. placed_ keeps its own
        // copy of the end, so a size changed after the insert would go unnoticed by lookup.
        const uint64_t size = at->second.size;
        starts_.insert(starts_.begin() + k, start);
        placed_.insert(placed_.begin() + k, {start + size, at});
        slices_stale_ = true;
        if (entries_.size() == 1) note_emptiness_changed(this);
    }
    return made;
}

ShadowRangeMap::Iterator ShadowRangeMap::erase(Iterator at) {
    // The position is found while the entry still exists; after entries_.erase its key is gone.
    const auto k = static_cast<ptrdiff_t>(position_of(at->first));
    starts_.erase(starts_.begin() + k);
    placed_.erase(placed_.begin() + k);
    slices_stale_ = true;
    const Iterator next = entries_.erase(at);
    if (entries_.empty()) note_emptiness_changed(this);
    return next;
}

ShadowRangeMap::Iterator ShadowRangeMap::erase(Iterator first, Iterator last) {
    if (first == last) return last;
    const auto from = static_cast<ptrdiff_t>(position_of(first->first));
    // end() has no start to look up, so the array's length stands for it. Erasing the second and
    // third of five entries gives from 1 and to 3.
    const auto to =
        static_cast<ptrdiff_t>(last == entries_.end() ? starts_.size() : position_of(last->first));
    starts_.erase(starts_.begin() + from, starts_.begin() + to);
    placed_.erase(placed_.begin() + from, placed_.begin() + to);
    slices_stale_ = true;
    while (first != last) first = entries_.erase(first);
    if (entries_.empty()) note_emptiness_changed(this);
    return last;
}

// Cuts the span of starts into equal slices of a power-of-two width and notes how many starts lie
// below each edge, so that a search can begin near its answer. Needs at least one entry, which
// search makes sure of before it calls lookup.
void ShadowRangeMap::make_slices() {
    slices_stale_ = false;
    slice_base_ = starts_.front();
    const uintptr_t span = starts_.back() - slice_base_;
    uint32_t shift = 0;
    while ((span >> shift) >= kSlices) ++shift;
    // The smallest shift that brings the last start's slice index below kSlices.
    slice_shift_ = shift;
    // The last slice ends past the last start: every start is below it.
    size_t k = 0;
    // k only moves forward, since the edges and the starts both ascend: one pass over the starts
    // fills the whole table.
    for (size_t s = 0; s < kSlices; ++s) {
        const uintptr_t edge = uintptr_t{s} << shift;
        while (k < starts_.size() && starts_[k] - slice_base_ < edge) ++k;
        slice_below_[s] = static_cast<uint32_t>(k);
    }
    slice_below_[kSlices] = static_cast<uint32_t>(starts_.size());
}

// Returns the entries that meet [p, p + n). With entries [100, 150) and [200, 260), a query of 70
// bytes at 140 finds one start at or below 140; that entry ends past 140, so from is 0. The end is
// 210, which lets in the start at 200, so to is 2 and both are returned.
ShadowRangeMap::Run ShadowRangeMap::lookup(uintptr_t p, uint64_t n) {
    if (slices_stale_) [[unlikely]]
        make_slices();
    const size_t count = starts_.size();
    const size_t above = sliced_starts_above(p);
    // One step back is enough: entries don't overlap, so if the nearest earlier one ends at or
    // before p, those before it do too.
    const size_t from = above > 0 && placed_[above - 1].end > p ? above - 1 : above;
    // A query that wraps round the address space is cut at the top instead of ending below its
    // start.
    const uintptr_t end = p + n < p ? UINTPTR_MAX : p + n;
    size_t to = above;
    while (to < count && starts_[to] < end) ++to;
    return {from < count ? placed_[from].entry : entries_.end(),
            to < count ? placed_[to].entry : entries_.end(), to - from};
}

// Mode 1 trusts a page miss and returns early. Mode 2 searches regardless and counts a mismatch
// when the filter would have skipped a range that is there. Mode 0 takes no notice of the filter.
ShadowRangeMap::Run ShadowRangeMap::search(uintptr_t p, uint64_t n) {
    if (n == 0) return {entries_.end(), entries_.end()};
    bool filtered = false;
    const bool marked = any_page_marked(p, n, filtered);
    const bool skip = filtered && !marked;
    if (skip && mode_ == 1) return {entries_.end(), entries_.end()};
    if (entries_.empty() && mode_ != 2) return {entries_.end(), entries_.end()};
    // The census counts an empty map's queries too.
    const Run run = entries_.empty() ? Run{entries_.end(), entries_.end()} : lookup(p, n);
    if (mode_ == 2) {
        ++census_.queries;
        if (skip) ++census_.possible_skips;
        if (run.empty()) ++census_.empty_tree_results;
        if (skip && !run.empty()) ++census_.mismatches;
    }
    return run;
}

// Sets a bit for each 16 KiB page touched: 0x2000 bytes at 0x7000 end at 0x8fff, which marks pages
// 1 and 2. erase leaves the bits set, so the filter may call for a needless search, but a marked
// page is not forgotten before clear.
void ShadowRangeMap::mark_written_pages(uintptr_t p, uint64_t n) {
    if (mode_ == 0 || saturated_ || n == 0) return;
    const uint64_t first = p >> kPageShift;
    const uint64_t last = (p + n - 1) >> kPageShift;
    // The wrap test runs before the distance counts for anything, as last is meaningless when p +
    // n overflows.
    if (p + n < p || last - first > kSaturatingPageSpan) {
        // Every bit set as well: the filtered lookup then tests no flag.
        saturated_ = 1;
        std::memset(bits_, 0xff, sizeof bits_);
        return;
    }
    for (uint64_t q = first; q <= last; ++q) {
        const uint32_t bit = page_bit(q);
        // Bit 70, for example, is bit 6 of word 1.
        bits_[bit >> 6] |= uint64_t{1} << (bit & 63);
    }
}

void ShadowRangeMap::clear() {
    // Taken before the clearing, so that a map already empty does not refresh the road for
    // nothing.
    const bool had_entries = !entries_.empty();
    entries_.clear();
    starts_.clear();
    placed_.clear();
    slices_stale_ = true;
    if (mode_ != 0) {
        std::memset(bits_, 0, sizeof bits_);
        saturated_ = 0;
    }
    if (had_entries) note_emptiness_changed(this);
}

ShadowRangeMap& detail::create_shadow_ranges() {
    // Never destroyed: a replay may still run while the process exits.
    static auto* const map = new ShadowRangeMap(written_page_prefilter_mode());
    // Published before the refresh, which keeps the road closed while this pointer is null.
    shadow_range_map.store(map, std::memory_order_release);
    refresh_program_range_road();
    return *map;
}

RangeStatistics& range_statistics() {
    static RangeStatistics s;
    return s;
}

uint64_t graphics_access_count() {
    // resolve_range raises it on each call, even one that then finds no upload room;
    // note_graphics_storage_write raises it when the write meets an entry.
    return range_flags().graphics_access_count;
}

ShadowRangeMap::Run find_overlapping_ranges(const void* p, uint64_t n) {
    return shadow_ranges().find_overlapping(address(p), n);
}

// Finds the single entry that can serve the whole request, or null. With an entry at 0x1000 of
// size 0x100 and capacity 0x200, p = 0x1040, n = 0x80 and need = 0x100 give d = 0x40: 0xc0 fits
// the size and 0x140 the capacity. The pointer is good until that entry is erased.
ShadowRangeMap::Entries::value_type* find_covering_range(const void* p, uint64_t n, uint64_t need,
                                                         uint64_t alignment,
                                                         const ShadowRangeMap::Run& run) {
    // Bytes spread over two entries live in two copies, which one binding cannot span.
    if (run.empty() || std::next(run.first) != run.last) return nullptr;
    ShadowRangeMap::Entries::value_type& entry = *run.first;
    const uintptr_t at = address(p);
    if (at < entry.first) return nullptr;
    const uint64_t d = at - entry.first;
    const ShadowRange& e = entry.second;
    if (e.size < n + d || e.capacity < need + d) return nullptr;
    // The caller's alignment counts only up to the device's own. 0 becomes 1, which also keeps the
    // remainder below from dividing by zero.
    const uint64_t m = std::min(binding_offset_alignment(), alignment ? alignment : 1);
    if ((d + e.copy.offset) % m != 0) return nullptr;
    return &entry;
}

void mark_written_pages(const void* p, uint64_t n) {
    shadow_ranges().mark_written_pages(address(p), n);
}

void join_shadow_job(ShadowRange& range, AsyncSkinJoinReason reason) {
    join_async_skin_job(range.job, reason);
}

// Whatever was worked out from the copy's former bytes is forgotten. The counter moves only if
// there was a mirror to lose.
void drop_derived_state(ShadowRange& r) {
    r.finite_count = 0;
    r.finite_stride = 0;
    r.mirror_requested = false;
    if (r.mirror.buffer) ++range_statistics().mirror_invalidations;
    r.mirror = {};
}

// Takes [from, to), as offsets from the entry's start, out of the spans where the guest's bytes
// win at write-back. The GPU is about to write there, which makes the copy the newer side again.
// Releasing [40, 60) from a kept [0, 100) leaves [0, 40) and [60, 100).
void release_kept_guest_spans(ShadowRange& r, uint64_t from, uint64_t to) {
    if (r.guest_kept.empty() || from >= to) return;
    std::vector<std::pair<uint64_t, uint64_t>> left;
    for (const auto& [a, b] : r.guest_kept) {
        // Spans that merely touch the released part are kept whole.
        if (b <= from || a >= to) {
            left.emplace_back(a, b);
            continue;
        }
        if (a < from) left.emplace_back(a, from);
        if (b > to) left.emplace_back(to, b);
    }
    r.guest_kept = std::move(left);
}

bool range_has_compute_writes(const void* source, uint64_t length) {
    if (!source || length == 0 || shadow_ranges().empty()) return false;
    return !find_overlapping_ranges(source, length).empty();
}

void note_graphics_storage_write(const void* source, uint64_t length) {
    observe_range_call("note_graphics_storage_write", source, length);
    if (!source || length == 0) return;
    RangeFlags& flags = range_flags();
    // Set even when the write meets no entry, unlike the count below.
    flags.graphics_storage_written = true;
    if (shadow_ranges().empty()) return;
    const ShadowRangeMap::Run run = find_overlapping_ranges(source, length);
    if (run.empty()) return;
    ++flags.graphics_access_count;
    const uintptr_t p = address(source);
    for (auto it = run.first; it != run.last; ++it) {
        join_shadow_job(it->second, AsyncSkinJoinReason::write);
        drop_derived_state(it->second);
        it->second.gpu_reader = true;
        it->second.gpu_writer = true;
        // For an entry at 1000 and a write of 300 bytes at 900, the released part is [0, 200). The
        // upper bound may pass the entry's end, which does no harm because it only cuts existing
        // spans.
        const uint64_t from = p > it->first ? p - it->first : 0;
        release_kept_guest_spans(it->second, from, p + length - it->first);
    }
}

void note_buffer_update(const void* host, uint64_t length) {
    observe_range_call("note_buffer_update", host, length);
    // Told before the early returns: the memo has to hear of writes even while the map is empty.
    note_memo_range_written(host, length);
    if (!host || length == 0 || shadow_ranges().empty()) return;
    const ShadowRangeMap::Run run = find_overlapping_ranges(host, length);
    if (run.empty()) return;
    // A mirror or a morph memo made from the old bytes no longer holds, and
    // a job still writing the copy would land over the guest's newer bytes.
    if (skin_device_mirror_mode() != 0 || async_cpu_skin_enabled())
        for (auto it = run.first; it != run.last; ++it) {
            join_shadow_job(it->second, AsyncSkinJoinReason::write);
            drop_derived_state(it->second);
        }
    // The guest's bytes are newer than the copy's: the write-back must not
    // put the copy's back over them.
    const uintptr_t p = address(host);
    for (auto it = run.first; it != run.last; ++it) {
        // Clipped to the entry: 100 bytes written at 1040 into a 64-byte entry at 1000 keep [40,
        // 64).
        const uint64_t from = p > it->first ? p - it->first : 0;
        const uint64_t to = std::min(p + length - it->first, it->second.size);
        // Spans are appended without being merged, so they may overlap; release_kept_guest_spans
        // trims each one by itself.
        if (from < to) it->second.guest_kept.emplace_back(from, to);
    }
    // The count goes on, but only the first 16 writes are printed.
    if (++range_statistics().guest_writes_into_ranges <= 16)
        nx::print(stderr,
                  "nvn: guest write into a compute-written range (%llu bytes): kept at "
                  "write-back\n",
                  static_cast<unsigned long long>(length));
}

namespace {

// bind_range_for_gpu once the map holds ranges: kept apart so that the
// common answer, an empty map, saves and restores no registers.
[[gnu::noinline]] bool bind_range_in_map(VkCommandBuffer cb, const void* p, uint64_t n,
                                         uint64_t need, uint64_t alignment, UploadAllocation& out,
                                         bool keep_job) {
    // False sends the caller to its ordinary upload of the guest's bytes.
    if (compute_separate_enabled()) return false;
    const ShadowRangeMap::Run run = find_overlapping_ranges(p, n);
    if (run.empty()) return false;
    if (auto* entry = find_covering_range(p, n, need, alignment, run)) {
        ShadowRange& e = entry->second;
        // With keep_job the job may still be filling the copy on return, and the join is left to
        // the caller.
        if (!keep_job) join_shadow_job(e, AsyncSkinJoinReason::read);
        ++range_statistics().written_copy_bindings;
        // resolve_range reads this flag to decide whether a write needs a barrier after earlier
        // reads.
        range_flags().written_copy_bound = true;
        e.gpu_reader = true;
        fill_from(out, *entry, address(p));
        return true;
    }
    // No single entry will do. The pass is closed before compose_on_gpu records copies, which
    // Vulkan does not allow inside one.
    close_open_pass(cb);
    const uint64_t bytes = std::max(n, need);
    const UploadAllocation target = upload_alloc(bytes, std::max<uint64_t>(alignment, 16));
    if (!target.host) return false; // the upload buffer said why
    // Guest bytes first, to fill the gaps between entries; the recorded copies run later on the
    // GPU and overwrite the parts the entries hold. With n = 100 and need = 128 the last 28 bytes
    // are zero.
    std::memcpy(target.host, p, n);
    std::memset(target.host + n, 0, bytes - n);
    compose_on_gpu(cb, run, address(p), n, target);
    ++range_statistics().composed_reads;
    out = target;
    return true;
}

} // namespace

// On false, out is untouched. That covers a null or empty request, no overlapping entry and a full
// upload buffer alike.
bool bind_range_for_gpu(VkCommandBuffer cb, const void* p, uint64_t n, uint64_t need,
                        uint64_t alignment, UploadAllocation& out, bool keep_job) {
    if (!p || n == 0 || shadow_ranges().empty()) return false;
    return bind_range_in_map(cb, p, n, need, alignment, out, keep_job);
}

bool bind_written_range(VkCommandBuffer cb, const void* host, uint64_t length, uint64_t padded,
                        uint64_t alignment, WrittenRangeBinding& binding) {
    UploadAllocation out;
    if (!bind_range_for_gpu(cb, host, length, padded, alignment, out, false)) return false;
    binding = {out.buffer, out.offset, padded};
    return true;
}

void set_range_upload(RangeUpload u) {
    // Stored before the refresh so that the road is judged by the new upload.
    detail::range_upload.store(u, std::memory_order_release);
    detail::refresh_program_range_road();
}

void detail::refresh_program_range_road() {
    // Whichever setter refreshes last reads both hooks as they end.
    static std::mutex refreshing;
    std::lock_guard hold(refreshing);
    // The road calls upload_guest_range_inline directly, so it may open only when that is the
    // upload in force, nobody observes, and a map exists and holds nothing. If one of these fails,
    // bindings take the slower tests.
    const bool plain =
        detail::range_upload.load(std::memory_order_acquire) == &upload_guest_range &&
        !detail::range_call_observer.load(std::memory_order_acquire) && no_shadow_ranges() &&
        detail::shadow_range_map.load(std::memory_order_acquire);
    detail::program_range_road.store(plain, std::memory_order_release);
}

namespace {

[[gnu::always_inline]] inline RangeBinding uploaded_range(const void* source, uint64_t length,
                                                          uint64_t padded, uint64_t alignment) {
    const RangeUpload u = detail::range_upload.load(std::memory_order_acquire);
    // With no upload set the binding comes back empty.
    if (!u) return RangeBinding{};
    const UploadAllocation a = u(address(source), length, padded, alignment);
    return {a.buffer, a.offset, padded, a.host};
}

} // namespace

// An observed call, or a range the map may hold: out of line, so that the
// common binding (no observer, an empty map) keeps no more than the upload
// needs.
[[gnu::noinline]] RangeBinding detail::observed_or_mapped_range(VkCommandBuffer cb,
                                                                const void* source, uint64_t length,
                                                                uint64_t padded,
                                                                uint64_t alignment) {
    observe_range_call("bind_buffer_range", source, length);
    if (source && length && !shadow_ranges().empty()) {
        UploadAllocation out;
        if (bind_range_in_map(cb, source, length, padded, alignment, out, false))
            return {out.buffer, out.offset, padded, out.host};
    }
    // Also reached when the map was asked but bound nothing.
    return uploaded_range(source, length, padded, alignment);
}

RangeBinding bind_buffer_range(VkCommandBuffer cb, const void* source, uint64_t length,
                               uint64_t padded, uint64_t alignment) {
    return bind_buffer_range_inline(cb, source, length, padded, alignment);
}

bool dispatch_indirect_from_written_args_in_ranges(VkCommandBuffer cb, const void* arguments) {
    UploadAllocation out;
    // 12 bytes are the three group counts of an indirect dispatch, and 4 is the offset alignment
    // Vulkan asks for it.
    if (!bind_range_for_gpu(cb, arguments, 12, 16, 4, out, false)) return false;
    vkCmdDispatchIndirect(cb, out.buffer, out.offset);
    ++range_statistics().indirect;
    return true;
}

// Gives a range the GPU will write a copy of its own in the map. If one entry covers it, that copy
// is reused; otherwise the range and all entries it meets become one new entry. False means the
// upload buffer had no room, and the old entries are then still in place.
bool resolve_range(VkCommandBuffer cb, const void* source, uint64_t n, uint64_t need,
                   UploadAllocation& out) {
    RangeFlags& flags = range_flags();
    ++flags.graphics_access_count;
    ShadowRangeMap& map = shadow_ranges();
    const uintptr_t p = address(source);
    const ShadowRangeMap::Run run = find_overlapping_ranges(source, n);
    for (auto it = run.first; it != run.last; ++it)
        join_shadow_job(it->second, AsyncSkinJoinReason::write);

    if (auto* entry = find_covering_range(source, n, need, binding_offset_alignment(), run)) {
        if (flags.written_copy_bound) {
            // Earlier commands may still read a written copy, so they must finish before a compute
            // shader writes it. Write after read needs only this execution dependency, hence no
            // memory barriers. Clearing the flag spares further writes the barrier until a copy is
            // bound for reading again.
            flags.written_copy_bound = false;
            close_open_pass(cb);
            vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 0, nullptr, 0,
                                 nullptr);
        }
        ShadowRange& e = entry->second;
        drop_derived_state(e);
        e.gpu_reader = true;
        e.gpu_writer = true;
        // The coming GPU write supersedes guest bytes kept in this part.
        release_kept_guest_spans(e, p - entry->first, p - entry->first + n);
        ++range_statistics().written_copy_bindings;
        fill_from(out, *entry, p);
        return true;
    }

    // Widened to whole entries, since those are erased below. Entries [1000, 1100) and [1150,
    // 1300) with 150 bytes asked for at 1050 give s = 1000 and e = 1300, so d is 50 and size 300.
    uintptr_t s = p, e = p + n;
    if (!run.empty()) {
        s = std::min(s, run.first->first);
        const auto last = std::prev(run.last);
        e = std::max(e, last->first + last->second.size);
    }
    const uint64_t d = p - s, size = e - s;
    const uint64_t capacity = std::max(need + d, size + kMergeSlack);
    // The spare 256 bytes pay for the shift below, at most 255. With d = 50 the copy starts 206
    // bytes in, which puts p's byte at 256.
    const UploadAllocation whole = upload_alloc(capacity + 256, 256);
    if (!whole.host) return false; // the upload buffer said why
    // The byte for p on a 256-byte boundary, where any binding may start.
    const UploadAllocation copy = advanced(whole, (256 - d % 256) % 256);
    // The guest's bytes form the base and the rest of the capacity is zeroed; what the old entries
    // hold is laid over it by compose_on_gpu.
    std::memcpy(copy.host, reinterpret_cast<const void*>(s), size);
    zero_bytes(copy.host + size, capacity - size);
    SnapshotRef snapshot = take_range_snapshot(reinterpret_cast<const void*>(s), size);
    if (!run.empty()) {
        // The snapshot is new and held only by this merge (and the cache,
        // which hands it out only once it is free), so it may still change:
        // where an old entry had its own snapshot, those bytes are the
        // guest's previous contents, not what the guest holds now.
        auto& bytes = const_cast<RangeSnapshot&>(*snapshot);
        for (auto it = run.first; it != run.last; ++it)
            if (const SnapshotRef& old = it->second.snapshot)
                std::memcpy(bytes.data() + (it->first - s), old->data(),
                            std::min<uint64_t>(old->size(), it->second.size));
        close_open_pass(cb);
        // Composed before the erase, which ends the run's iterators and the entries that name the
        // source buffers.
        compose_on_gpu(cb, run, s, size, copy);
        map.erase(run.first, run.last);
        ++range_statistics().merged;
    }
    note_guest_range_written(s, size);
    ShadowRange merged;
    merged.size = size;
    merged.capacity = capacity;
    merged.copy = copy;
    merged.snapshot = std::move(snapshot);
    merged.gpu_reader = true;
    merged.gpu_writer = true;
    // Cannot meet an existing start: an entry at s would have been in the run just erased.
    map.insert(s, std::move(merged));
    // Without the marks, a prefilter in mode 1 would skip the new entry and later reads would get
    // the guest's old bytes.
    map.mark_written_pages(s, size);
    fill_from(out, *map.find(s), p);
    return true;
}

RangeBinding resolve_range_for_graphics(VkCommandBuffer cb, const void* source, uint64_t length,
                                        uint64_t padded) {
    observe_range_call("resolve_range_for_graphics", source, length);
    UploadAllocation out;
    // A null source, a zero length or a full upload buffer all give an empty binding.
    if (!source || length == 0 || !resolve_range(cb, source, length, padded, out)) return {};
    return {out.buffer, out.offset, padded, out.host};
}

void reset_compute_ranges() {
    // Jobs write into copies the entries describe, so they are ended before the map lets go of
    // them.
    join_pending_skin_jobs(AsyncSkinJoinReason::reset);
    ShadowRangeMap& map = shadow_ranges();
    // Every job of the map was pending: these joins find them retired.
    for (auto& entry : map) join_shadow_job(entry.second, AsyncSkinJoinReason::reset);
    range_flags().mirror_batch_pending = false;
    map.clear();
    // The entries held the last jobs the pool could not trim.
    trim_async_skin_job_pool();
}

// The strictest of 16 and the two device limits: 64 for storage and 256 for uniform give 256. If
// the Vulkan function is not loaded the limits stay zero and 16 is returned. The device is asked
// again on each call.
uint64_t binding_offset_alignment() {
    VkPhysicalDeviceProperties p{};
    if (vkGetPhysicalDeviceProperties) vkGetPhysicalDeviceProperties(vk_physical_device(), &p);
    return std::max<uint64_t>(
        {16, p.limits.minStorageBufferOffsetAlignment, p.limits.minUniformBufferOffsetAlignment});
}

int written_page_prefilter_mode() {
    // switch NX_WRITTEN_PAGE_PREFILTER [0]: Lookups of compute-written ranges first test a filter
    // of the 16 KiB pages they touch: exactly "1" skips the search on a miss, exactly "2" searches
    // anyway and counts where the filter was wrong; anything else searches always.
    static const int mode = exact_one_or_two("NX_WRITTEN_PAGE_PREFILTER");
    return mode;
}

int skin_device_mirror_mode() {
    // switch VORELIN_SKIN_DEVICE_MIRROR [0]: Exactly "1" or "2": CPU-written shadows ask for a
    // device-local mirror, so guest writes into them drop it; anything else: none.
    static const int mode = exact_one_or_two("VORELIN_SKIN_DEVICE_MIRROR");
    return mode;
}

} // namespace nx::nvn::replay
