#include "nx/skin/write_back.h"

#include "nx/core/hook_census.h"
#include "nx/skin/shadow_ranges.h"
#include "nx/vkdefer/install.h"

#include <atomic>
#include <cstring>
#include <mutex>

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

} // namespace

void queue_write_back_region(WriteBackRegion region) {
    Pending& p = pending();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.regions.push_back(std::move(region));
}

void collect_write_back_regions(WriteBackRegions& out) {
    join_async_jobs_at_submit();
    {
        Pending& p = pending();
        std::lock_guard<std::mutex> lock(p.mutex);
        for (WriteBackRegion& r : p.regions) out.push_back(std::move(r));
        p.regions.clear();
    }
    // Every shadow is copied back whole: its bytes live in this submission's
    // upload memory, which the next submission reuses, so none outlives it.
    for (auto& [start, range] : shadow_ranges())
        if (range.copy.host && range.size)
            out.push_back({range.copy.host, start, range.size, range.snapshot});
    reset_compute_ranges();
}

void write_back_region(const WriteBackRegion& region) {
    if (region.size && region.source && region.guest)
        std::memcpy(reinterpret_cast<void*>(region.guest), region.source, region.size);
}

size_t write_back_regions(const WriteBackRegions& regions) {
    const WriteBackScan scan = g_scan.load(std::memory_order_acquire);
    for (const WriteBackRegion& r : regions) {
        if (scan && r.size && r.source) scan(r.source, r.guest, r.size);
        write_back_region(r);
    }
    return regions.size();
}

void set_write_back_scan(WriteBackScan scan) {
    g_scan.store(scan, std::memory_order_release);
}

void join_async_jobs_at_submit() {}

void reset_for_submit() {
    nx::vkdefer::on_submit();
    reset_compute_ranges();
    RangeFlags& flags = range_flags();
    flags.graphics_storage_written = false;
    flags.written_copy_bound = false;
}

} // namespace nx::nvn::replay
