#include "nx/skin/write_back.h"

#include "nx/core/console.h"
#include "nx/core/env_switch.h"
#include "nx/core/hook_census.h"
#include "nx/skin/parallel80_pool.h"
#include "nx/skin/range_snapshot.h"
#include "nx/skin/shadow_ranges.h"
#include "nx/skin/skin_output_memo.h"
#include "nx/vkdefer/install.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace nx::nvn::replay {

namespace {

struct Pending {
    std::mutex mutex;
    WriteBackRegions regions;
};

Pending& pending() {
    static Pending* const instance = new Pending; // replay may run at exit
    return *instance;
}

std::atomic<WriteBackScan> g_scan{nullptr};
const bool hook_counted = nx::census::hook("nx/skin", "set_write_back_scan", g_scan);

void scan_before_write(const WriteBackRegion& r) {
    const WriteBackScan scan = g_scan.load(std::memory_order_acquire);
    if (scan && r.size && r.source) scan(r.source, r.guest, r.size);
}

// The background write-back: the regions (sharing their snapshots, which
// keep the bytes they compare against alive) and the serial that owns them.
// Touched under the submission lock; the owner is also read by the threads
// that wait on a submission.
struct AsyncWriteBacks {
    WriteBackRegions queue;
    std::atomic<uint64_t> owner{0};
};

AsyncWriteBacks& async_state() {
    static AsyncWriteBacks* const instance = new AsyncWriteBacks;
    return *instance;
}

Cmd107Counts g_cmd107;

// The per-thread list of host-ready indices: a plain pointer, so that the
// thread's end has nothing to destroy; the list grows once and is reused.
struct IndexList {
    uint32_t* data = nullptr;
    uint32_t size = 0, capacity = 0;
    void clear() { size = 0; }
    void push(uint32_t v) {
        if (size == capacity) {
            const uint32_t grown = capacity ? capacity * 2 : 64;
            void* p = std::realloc(data, sizeof(uint32_t) * grown);
            if (!p) std::abort();
            data = static_cast<uint32_t*>(p);
            capacity = grown;
        }
        data[size++] = v;
    }
};
thread_local IndexList t_indices;
static_assert(std::is_trivially_destructible_v<decltype(t_indices)>);

void verify_cmd107(const WriteBackRegions& regions) {
    for (const WriteBackRegion& r : regions) {
        if (!r.host_ready || !r.snapshot || r.snapshot->size() < r.size) continue;
        g_cmd107.compared += 1;
        if (r.size && r.guest &&
            std::memcmp(reinterpret_cast<const void*>(static_cast<uintptr_t>(r.guest)),
                        r.snapshot->data(), r.size) != 0)
            g_cmd107.changed += 1;
    }
    if (++g_cmd107.collections % 600 == 0)
        nx::print(stderr,
                  "cmd107 verify: %llu host-ready regions checked, %llu had guest bytes changed "
                  "since their snapshot\n",
                  static_cast<unsigned long long>(g_cmd107.compared),
                  static_cast<unsigned long long>(g_cmd107.changed));
}

// Keeps the regions that were not written, in their order.
void remove_host_ready(WriteBackRegions& regions) {
    size_t kept = 0;
    for (size_t i = 0; i < regions.size(); ++i)
        if (!regions[i].host_ready) {
            if (kept != i) regions[kept] = std::move(regions[i]);
            ++kept;
        }
    regions.resize(kept);
}

// The parts of a region outside the spans a guest write kept, each with
// its own slice of the snapshot: the lane compare starts at a part's start.
void append_around_kept_spans(WriteBackRegions& out, const WriteBackRegion& whole,
                              std::vector<std::pair<uint64_t, uint64_t>> kept) {
    std::sort(kept.begin(), kept.end());
    const bool full_snapshot = whole.snapshot && whole.snapshot->size() >= whole.size;
    uint64_t at = 0;
    const auto part = [&](uint64_t from, uint64_t to) {
        if (from >= to) return;
        WriteBackRegion r;
        r.source = static_cast<const uint8_t*>(whole.source) + from;
        r.guest = whole.guest + from;
        r.size = to - from;
        r.owner = whole.owner;
        r.host_ready = whole.host_ready;
        if (full_snapshot)
            r.snapshot = std::make_shared<const RangeSnapshot>(
                whole.snapshot->begin() + static_cast<ptrdiff_t>(from),
                whole.snapshot->begin() + static_cast<ptrdiff_t>(to));
        out.push_back(std::move(r));
    };
    for (const auto& [a, b] : kept) {
        part(at, std::min(a, whole.size));
        at = std::max(at, b);
        if (at >= whole.size) return;
    }
    part(at, whole.size);
}

} // namespace

void queue_write_back_region(WriteBackRegion region) {
    Pending& p = pending();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.regions.push_back(std::move(region));
}

void collect_write_back_regions(WriteBackRegions& out) {
    join_pending_skin_jobs(AsyncSkinJoinReason::seal);
    const size_t collected = out.size();
    {
        Pending& p = pending();
        std::lock_guard<std::mutex> lock(p.mutex);
        for (WriteBackRegion& r : p.regions) out.push_back(std::move(r));
        p.regions.clear();
    }
    const size_t first = out.size();
    // The copies live in this submission's upload memory, which the next
    // submission reuses: every entry leaves with this list.
    for (auto& [start, range] : shadow_ranges())
        if (range.copy.host && range.size) {
            WriteBackRegion r;
            r.source = range.copy.host;
            r.guest = start;
            r.size = range.size;
            // Compared against a snapshot, unwritten bytes store nothing;
            // copied whole, they would undo the guest's writes since.
            if (!range.snapshot && !range.gpu_writer && range.cpu_written)
                r.size = std::min(r.size, range.cpu_written);
            r.owner = range.snapshot;
            r.snapshot = range.snapshot;
            r.host_ready = range.gpu_writer ? 0 : 1;
            if (range.guest_kept.empty())
                out.push_back(std::move(r));
            else
                append_around_kept_spans(out, r, range.guest_kept);
        }
    // The memo's pending outputs learn where their bytes wait, so that the
    // write-back can confirm them from there.
    for (size_t k = collected; k < out.size(); ++k)
        locate_memo_outputs(out[k].source, out[k].guest, out[k].size);
    if (parallel107_mode() == 2)
        verify_cmd107(WriteBackRegions(out.begin() + static_cast<ptrdiff_t>(first), out.end()));
    reset_compute_ranges();
}

Cmd107Counts cmd107_counts() {
    return g_cmd107;
}

void write_back_region_on(Parallel80Pool& pool, const WriteBackRegion& region, WriteBackMode mode) {
    if (region.size <= 0x7fff || !write_back_uses_blocks(region, mode) ||
        pool.helper_count() == 0) {
        write_back_one_region(region, mode);
        return;
    }
    WriteBackPieceJob job;
    job.region = &region;
    job.snapshot = region.snapshot->data();
    job.length = region.size & ~uint64_t{31};
    const uint64_t pieces = (job.length + kWriteBackPieceBytes - 1) / kWriteBackPieceBytes;
    pool.run_chunks(write_back_piece_item, &job, static_cast<uint32_t>(pieces));
    write_back_words_and_tail(region, job.length);
}

void write_back_region(const WriteBackRegion& region) {
    const WriteBackMode mode = write_back_mode();
    if (region.size <= 0x7fff || !write_back_uses_blocks(region, mode))
        write_back_one_region(region, mode);
    else
        write_back_region_on(parallel80_pool(), region, mode);
    refresh_memo_after_region(region);
}

void write_back_traced_region(const WriteBackRegion& region) {
    scan_before_write(region);
    write_back_region(region);
}

size_t write_back_regions(WriteBackRegions& regions) {
    finish_async_write_backs();
    IndexList& indices = t_indices;
    indices.clear();
    for (size_t i = 0; i < regions.size(); ++i)
        if (regions[i].host_ready) indices.push(static_cast<uint32_t>(i));
    if (indices.size == 0) return 0;
    for (uint32_t k = 0; k < indices.size; ++k) scan_before_write(regions[indices.data[k]]);
    if (indices.size > 1) {
        WriteBackListJob job{&regions, indices.data};
        parallel80_pool().run_chunks(write_back_list_item, &job, indices.size);
    } else {
        write_back_one_region(regions[indices.data[0]]);
    }
    for (uint32_t k = 0; k < indices.size; ++k) refresh_memo_after_region(regions[indices.data[k]]);
    const size_t written = indices.size;
    remove_host_ready(regions);
    return written;
}

void set_write_back_scan(WriteBackScan scan) {
    g_scan.store(scan, std::memory_order_release);
}

void join_async_jobs_at_submit() {
    join_pending_skin_jobs(AsyncSkinJoinReason::submit);
}

void reset_for_submit() {
    nx::vkdefer::on_submit();
    advance_skin_output_memo_epoch();
    reset_compute_ranges();
    RangeFlags& flags = range_flags();
    flags.graphics_storage_written = false;
    flags.written_copy_bound = false;
}

bool async_write_backs_enabled() {
    // switch VORELIN_ASYNC_WRITE_BACKS [on]: A value beginning with "0" writes host-ready
    // compute-written ranges back at submit on the replay thread instead of in the background on
    // the parallel80 helpers.
    static const bool on = nx::env::first_character("VORELIN_ASYNC_WRITE_BACKS") != '0';
    return on && parallel80_pool().helper_count() > 0;
}

size_t start_async_write_backs(WriteBackRegions& regions, uint64_t owner) {
    bool any = false;
    for (const WriteBackRegion& r : regions) any = any || r.host_ready;
    if (!any) return 0;
    finish_async_write_backs();
    AsyncWriteBacks& a = async_state();
    for (const WriteBackRegion& r : regions)
        if (r.host_ready) {
            scan_before_write(r);
            a.queue.push_back(r);
        }
    a.owner.store(owner, std::memory_order_release);
    parallel80_pool().post_background_job(async_write_back_item, &a.queue,
                                          static_cast<uint32_t>(a.queue.size()));
    remove_host_ready(regions);
    return a.queue.size();
}

uint64_t async_write_back_owner() {
    return async_state().owner.load(std::memory_order_acquire);
}

bool async_write_back_done() {
    AsyncWriteBacks& a = async_state();
    if (a.owner.load(std::memory_order_acquire) == 0) return true;
    return parallel80_pool().background_job_done();
}

void finish_async_write_backs() {
    AsyncWriteBacks& a = async_state();
    if (a.queue.empty()) return;
    parallel80_pool().finish_background_job();
    for (const WriteBackRegion& r : a.queue) refresh_memo_after_region(r);
    a.queue.clear();
    a.owner.store(0, std::memory_order_release);
}

} // namespace nx::nvn::replay
