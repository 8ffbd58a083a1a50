#include "nx/skin/write_back.h"

#include "nx/vkdefer/setup.h"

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

} // namespace

void queue_write_back_region(WriteBackRegion region) {
    Pending& p = pending();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.regions.push_back(std::move(region));
}

void collect_write_back_regions(WriteBackRegions& out) {
    join_async_jobs_at_submit();
    Pending& p = pending();
    std::lock_guard<std::mutex> lock(p.mutex);
    for (WriteBackRegion& r : p.regions) out.push_back(std::move(r));
    p.regions.clear();
}

void write_back_region(const WriteBackRegion& region) {
    if (region.size && region.source && region.guest)
        std::memcpy(reinterpret_cast<void*>(region.guest), region.source, region.size);
}

size_t write_back_regions(const WriteBackRegions& regions) {
    for (const WriteBackRegion& r : regions) write_back_region(r);
    return regions.size();
}

void join_async_jobs_at_submit() {}

void reset_for_submit() {
    nx::vkdefer::setup_on_first_submit();
}

} // namespace nx::nvn::replay
