// The host ranges that compute on the CPU wrote into copies ("shadows") in
// upload memory, one ordered map per process that lives for one submission:
// later draws and dispatches of the submission bind the copy instead of the
// stale guest bytes, a binding over several copies is composed on the GPU, a
// binding the GPU may write is merged into one copy that becomes its home,
// and the map's entries are written back to guest memory at submit. Guest
// memory is identity-mapped: a host address is its guest address.
//
// Everything here runs on the replay thread under the Vulkan mutex.
#pragma once

#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "nx/skin/async_skin_job.h"
#include "nx/skin/range_snapshot.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace nx::nvn::replay {

// The device-local copy of an entry the draw path may keep.
struct DeviceMirror {
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t offset = 0;
    const uint8_t* source = nullptr; // the copy's host bytes when mirrored
    uint64_t bytes = 0;
};

struct ShadowRange {
    uint64_t size = 0;
    uint64_t capacity = 0; // bytes from size to capacity are zero
    UploadAllocation copy;
    SnapshotRef snapshot; // the guest bytes when the entry was made, or empty
    bool gpu_reader = false;
    bool gpu_writer = false; // written back only after the submission's fence
    bool mirror_requested = false;
    DeviceMirror mirror;
    uint64_t finite_count = 0;
    uint32_t finite_stride = 0;
    // The longest prefix a CPU write covered (0: not known, the whole range).
    // Without a snapshot only it goes back to the guest, whose writes to the
    // rest no kernel touched.
    uint64_t cpu_written = 0;
    // Spans (offsets from the start) a replayed guest write stored into
    // since the entry's copy was made: the write-back leaves them alone
    // until a CPU write or a GPU writer's binding covers them again.
    std::vector<std::pair<uint64_t, uint64_t>> guest_kept;
    std::shared_ptr<AsyncSkinJob> job; // the only writer of copy until joined
};

// "CPU only", "GPU reader" or "GPU possible writer".
const char* shadow_state_name(const ShadowRange& range);

struct PageCensus {
    uint64_t queries = 0, possible_skips = 0, empty_tree_results = 0, mismatches = 0;
};

// Ordered by start, entries never overlap, and the first insert at a start
// wins. A hashed filter of the 16 KiB pages entries touch answers most
// misses of small ranges without a search (mode 1), or checks itself
// against the search (mode 2, the census). The search bisects a flat array
// of the starts kept beside the tree and reads the ends beside them: the
// tree's nodes, each as large as a whole entry, would spread a lookup over
// as many cache lines as it has levels. A table of 256 equal slices of the
// span from the first start to the last, each with the number of starts
// below it, narrows the bisection to one slice first; it is made again on
// the first lookup after the entries changed. An entry's size is fixed
// once it is in the map.
class ShadowRangeMap {
public:
    using Entries = std::map<uintptr_t, ShadowRange>;
    using Iterator = Entries::iterator;
    struct Run {
        Iterator first, last;
        size_t entries = 0;
        bool empty() const { return first == last; }
        size_t count() const { return entries; }
    };

    explicit ShadowRangeMap(int filter_mode) : mode_(filter_mode) {}
    // The start array holds iterators into this map's own tree.
    ShadowRangeMap(const ShadowRangeMap&) = delete;
    ShadowRangeMap& operator=(const ShadowRangeMap&) = delete;

    // False when an entry at that start stays and the value was dropped.
    bool insert(uintptr_t start, ShadowRange value);
    // Most queries find nothing: an empty map or a filter miss answers here,
    // inline; a search is a call.
    [[gnu::always_inline]] Run find_overlapping(uintptr_t p, uint64_t n) {
        // The filtered mode first: its skips are the cheapest answer there is.
        if (mode_ == 1) [[likely]] {
            if (n == 0 || entries_.empty() || !may_hold(p, n))
                return {entries_.end(), entries_.end()};
            return lookup(p, n);
        }
        if (mode_ == 2) return search(p, n);
        if (n == 0 || entries_.empty()) return {entries_.end(), entries_.end()};
        return lookup(p, n);
    }
    void mark_written_pages(uintptr_t p, uint64_t n);
    Iterator erase(Iterator at);
    // The entries [first, last) in start order, one by one.
    Iterator erase(Iterator first, Iterator last);
    // Every entry and, with the filter on, the filter too.
    void clear();

    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    Iterator begin() { return entries_.begin(); }
    Iterator end() { return entries_.end(); }
    Iterator find(uintptr_t start) { return entries_.find(start); }
    int filter_mode() const { return mode_; }
    bool saturated() const { return saturated_ != 0; }
    PageCensus& census() { return census_; }

    static uint32_t page_bit(uint64_t page) {
        return static_cast<uint32_t>(((page >> 26) ^ (page >> 13) ^ page) % 16384);
    }

private:
    // False only when the filter applies (`filtered`) and no page of the
    // range is marked.
    bool any_page_marked(uintptr_t p, uint64_t n, bool& filtered) const {
        filtered = false;
        if (mode_ == 0 || saturated_ || p + n < p) return true;
        const uint64_t first = p >> 14, last = (p + n - 1) >> 14;
        if (last - first > 7) return true; // 8 pages at most, else the search
        filtered = true;
        for (uint64_t q = first; q <= last; ++q) {
            const uint32_t bit = page_bit(q);
            if (bits_[bit >> 6] >> (bit & 63) & 1) return true;
        }
        return false;
    }
    // any_page_marked for the filtered mode, n > 0: a saturated filter has
    // every bit set, so only the span decides before the bits do. Most
    // queries lie in one page: that test runs straight through.
    [[gnu::always_inline]] bool may_hold(uintptr_t p, uint64_t n) const {
        const uint64_t first = p >> 14, last = (p + n - 1) >> 14;
        if (((first ^ last) | (p + n < p ? 1 : 0)) == 0) [[likely]]
            return page_marked(first);
        if (p + n < p || last - first > 7) return true;
        uint64_t q = first;
        do {
            if (page_marked(q)) return true;
        } while (q++ != last);
        return false;
    }
    [[gnu::always_inline]] bool page_marked(uint64_t page) const {
        const uint32_t bit = page_bit(page);
        return bits_[bit >> 6] >> (bit & 63) & 1;
    }
    Run search(uintptr_t p, uint64_t n);
    // The run over [p, p + n), n > 0, the map not empty. Out of line, so
    // that the inlined answers before it stay a few instructions.
    Run lookup(uintptr_t p, uint64_t n);
    // starts_above through the slice table, which is current.
    size_t sliced_starts_above(uintptr_t p) const {
        if (p < slice_base_) return 0;
        const uintptr_t slice = (p - slice_base_) >> slice_shift_;
        if (slice >= kSlices) return starts_.size();
        // Every start below the slice is at or below p, every one above it
        // above p.
        const size_t lo = slice_below_[slice], hi = slice_below_[slice + 1];
        const uintptr_t* a = starts_.data();
        if (hi - lo > 8) return lo + starts_above_in(a + lo, hi - lo, p);
        size_t at = lo;
        for (size_t k = lo; k < hi; ++k) at += a[k] <= p ? 1 : 0;
        return at;
    }
    // The position in the start array of the first start above p, that is
    // how many starts are at or below it.
    [[gnu::always_inline]] size_t starts_above(uintptr_t p) const {
        return starts_.empty() ? 0 : starts_above_in(starts_.data(), starts_.size(), p);
    }
    // starts_above over the n > 0 starts at a. A first step that leaves a
    // window of a power of two, then halvings of it, without branches:
    // which half a lookup goes on is as good as random. The starts before
    // the window are all at or below p.
    [[gnu::always_inline]] static size_t starts_above_in(const uintptr_t* a, size_t n,
                                                         uintptr_t p) {
        size_t step = size_t{1} << (63 - __builtin_clzll(n));
        size_t at = a[step - 1] <= p ? n - step : 0;
        for (step >>= 1; step; step >>= 1) at = a[at + step - 1] <= p ? at + step : at;
        return at + (a[at] <= p ? 1 : 0);
    }
    // The slice table for the starts as they are now (at least one).
    void make_slices();
    size_t position_of(uintptr_t start) const { return starts_above(start) - 1; }

    struct Placed {
        uintptr_t end;
        Iterator entry;
    };

    static constexpr size_t kSlices = 256;

    Entries entries_;
    std::vector<uintptr_t> starts_; // in start order, one per entry
    std::vector<Placed> placed_;    // beside starts_
    // Slice s covers the addresses slice_base_ + (s << slice_shift_) up to
    // the next slice; slice_below_[s] starts are below it.
    uintptr_t slice_base_ = 0;
    uint32_t slice_shift_ = 0;
    bool slices_stale_ = true;
    uint32_t slice_below_[kSlices + 1] = {};
    int mode_;
    uint64_t bits_[256] = {};
    uint8_t saturated_ = 0;
    PageCensus census_;
};

int written_page_prefilter_mode();
namespace detail {
// Set by the first call of shadow_ranges(), before that call returns.
inline std::atomic<ShadowRangeMap*> shadow_range_map{nullptr};
ShadowRangeMap& create_shadow_ranges();
} // namespace detail
// The process's map, its filter in the mode NX_WRITTEN_PAGE_PREFILTER gives;
// inline, as every draw asks it first and most submissions compute nothing.
inline ShadowRangeMap& shadow_ranges() {
    ShadowRangeMap* map = detail::shadow_range_map.load(std::memory_order_acquire);
    return map ? *map : detail::create_shadow_ranges();
}
// Whether no shadow range exists, without making the map: no map yet holds
// none, as the first range made makes it. For readers that ask per draw.
[[gnu::always_inline]] inline bool no_shadow_ranges() {
    const ShadowRangeMap* map = detail::shadow_range_map.load(std::memory_order_acquire);
    return !map || map->empty();
}

struct RangeStatistics {
    uint64_t written_copy_bindings = 0, merged = 0, composed_reads = 0, indirect = 0;
    uint64_t mirror_invalidations = 0, guest_writes_into_ranges = 0;
    uint64_t mirror_blocked_reads = 0, mirror_blocked_writes = 0;
};
struct RangeFlags {
    bool graphics_storage_written = false;
    bool written_copy_bound = false;
    bool mirror_batch_pending = false;
    uint64_t graphics_access_count = 0; // never reset
};
RangeStatistics& range_statistics();
inline RangeFlags& range_flags() {
    static RangeFlags f;
    return f;
}
uint64_t graphics_access_count();

ShadowRangeMap::Run find_overlapping_ranges(const void* p, uint64_t n);
// The one entry of the run that serves [p, p + n) with room for need bytes
// at an offset the alignment (capped by the device's) allows; null for none.
ShadowRangeMap::Entries::value_type* find_covering_range(const void* p, uint64_t n, uint64_t need,
                                                         uint64_t alignment,
                                                         const ShadowRangeMap::Run& run);
void mark_written_pages(const void* p, uint64_t n);

// Waits for the entry's asynchronous job, if any: its copy is then final.
// The entry keeps the retired job until it is dropped.
void join_shadow_job(ShadowRange& range, AsyncSkinJoinReason reason);
// The state derived from an entry's bytes: the morph's finite memo and the
// device mirror.
void drop_derived_state(ShadowRange& range);
// Writes covering [from, to) of the entry again: kept guest spans there end.
void release_kept_guest_spans(ShadowRange& range, uint64_t from, uint64_t to);

bool range_has_compute_writes(const void* source, uint64_t length);
// A graphics program binds storage it may write: the submission's skins go
// to the GPU from now on, and the entries under it become GPU writers.
void note_graphics_storage_write(const void* source, uint64_t length);
// Replay wrote `length` guest bytes at `host` itself (a uniform-buffer update,
// a counter report): the entries' bytes overwrite it at write-back wherever
// they differ from their snapshot, which the first 16 such writes say.
void note_buffer_update(const void* host, uint64_t length);

// Gives a GPU binding of [p, p + n), need bytes readable, the computed bytes:
// the covering entry's copy, else a fresh upload of the guest bytes with the
// entries' bytes copied over on the GPU. False when no entry overlaps, the
// map is empty or compute runs separately (NX_COMPUTE_SEPARATE).
bool bind_range_for_gpu(VkCommandBuffer command_buffer, const void* p, uint64_t n, uint64_t need,
                        uint64_t alignment, UploadAllocation& out, bool keep_job);
bool bind_written_range(VkCommandBuffer command_buffer, const void* host, uint64_t length,
                        uint64_t padded, uint64_t alignment, WrittenRangeBinding& binding);
// bind_range_for_gpu, else an upload of the guest bytes through the range
// upload the draw path sets.
RangeBinding bind_buffer_range(VkCommandBuffer command_buffer, const void* source, uint64_t length,
                               uint64_t padded, uint64_t alignment);
// Records an indirect dispatch from the copy of a 12-byte argument block
// that compute wrote; false when there is none.
bool dispatch_indirect_from_written_args_in_ranges(VkCommandBuffer command_buffer,
                                                   const void* arguments);
// For storage the GPU may write: the range's one home copy, merged from the
// entries it overlaps when no single one covers it.
bool resolve_range(VkCommandBuffer command_buffer, const void* p, uint64_t n, uint64_t need,
                   UploadAllocation& out);
RangeBinding resolve_range_for_graphics(VkCommandBuffer command_buffer, const void* source,
                                        uint64_t length, uint64_t padded);
// Joins the pending jobs, empties the map, its filter and the mirror batch
// and trims the idle job pool; write-back calls it.
void reset_compute_ranges();

// The largest of the device's storage and uniform offset alignments and 16.
uint64_t binding_offset_alignment();
int skin_device_mirror_mode();

// The draw path's upload of a host range: `size` bytes at host `address`
// padded with zeros to `padded` (nx::nvn::upload_guest_range, whose
// identical-upload reuse it keeps). Called straight from the range binding:
// a wrapper of the draw path's would add a call to every staged range.
using RangeUpload = UploadAllocation (*)(uint64_t address, uint64_t size, uint64_t padded,
                                         uint64_t alignment);
void set_range_upload(RangeUpload upload);

namespace detail {
inline std::atomic<RangeUpload> range_upload{nullptr};
// The range upload is the program's own (upload_guest_range), no range
// call observer is set, and the process's shadow map is made and empty: one
// byte for the range binding's inline test to read, kept by both setters,
// the map's making and every change of the map between empty and not.
inline std::atomic<bool> program_range_road{false};
// Sets program_range_road from the two hooks as they stand.
void refresh_program_range_road();
// bind_buffer_range past its inline test: an observer, a map that is not
// known to be empty, or no range upload set.
RangeBinding observed_or_mapped_range(VkCommandBuffer command_buffer, const void* source,
                                      uint64_t length, uint64_t padded, uint64_t alignment);
} // namespace detail

} // namespace nx::nvn::replay
