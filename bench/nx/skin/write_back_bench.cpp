// The write-back of a 4 MiB host-ready region with a snapshot against one
// memcpy of the same bytes, measured in the same run: nothing, half the
// lanes and every lane changed, in 16 KiB pieces on 3 helpers and on 1.
// Ratios are memcpy's time over the write-back's (above 1: faster).
#include "bench/bench_clock.h"
#include "nx/skin/parallel80_pool.h"
#include "nx/skin/range_snapshot.h"
#include "nx/skin/write_back.h"
#include "nx/skin/write_back_workers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace nx::nvn::replay;

std::map<std::string, std::string> g_switches;
std::optional<std::string> table_switch(const char* name) {
    const auto it = g_switches.find(name);
    if (it == g_switches.end()) return std::nullopt;
    return it->second;
}

Parallel80Pool& pool_with(int helpers) {
    g_switches = {{"VORELIN_PARALLEL80_HELPERS", std::to_string(helpers)}};
    Parallel80Platform platform = win32_parallel80_platform();
    platform.hardware_threads = std::max(platform.hardware_threads, 6);
    platform.read_switch = &table_switch;
    return *new Parallel80Pool(platform);
}

using nx::bench::BaselinePair;
using nx::bench::best_of_alternating;

} // namespace

int main() {
    constexpr size_t kBytes = 4u << 20;
    Parallel80Pool& three = pool_with(3);
    Parallel80Pool& one = pool_with(1);
    // The 32-byte blocks, as the start-up default asks for on AVX2 machines.
    const WriteBackMode mode{false, true};
    std::printf("nx_skin_writeback_bench: 4 MiB regions, pool of %d helpers\n",
                three.helper_count());

    auto snapshot = std::make_shared<RangeSnapshot>(kBytes);
    for (size_t i = 0; i < kBytes; ++i) (*snapshot)[i] = static_cast<uint8_t>(i * 131);
    std::vector<uint8_t> guest(snapshot->begin(), snapshot->end()), copy_target(kBytes);
    struct Case {
        const char* what;
        uint32_t every; // every Nth lane changed; 0: none
        double aim;
    } cases[] = {{"unchanged", 0, 1.0}, {"half changed", 2, 0.7}, {"all changed", 1, 0.6}};
    for (const Case& c : cases) {
        std::vector<uint8_t> shadow(snapshot->begin(), snapshot->end());
        if (c.every)
            for (size_t lane = 0; lane < kBytes / 4; lane += c.every) shadow[4 * lane] ^= 0xFF;
        WriteBackRegion region;
        region.source = shadow.data();
        region.guest = reinterpret_cast<uint64_t>(guest.data());
        region.size = kBytes;
        region.snapshot = snapshot;
        region.host_ready = 1;
        const auto copy = [&] { std::memcpy(copy_target.data(), shadow.data(), kBytes); };
        copy(); // pages touched before timing
        const BaselinePair pool =
            best_of_alternating(21, 4, copy, [&] { write_back_region_on(three, region, mode); });
        const BaselinePair alone =
            best_of_alternating(21, 4, copy, [&] { write_back_region_on(one, region, mode); });
        std::printf("%.2fx  write-back 4 MiB %s on 3 helpers: %.0f us against memcpy %.0f us"
                    " (aim >= %.1fx); on 1 helper %.2fx, %.0f us\n",
                    pool.speedup(), c.what, pool.subject_ns / 1000, pool.baseline_ns / 1000, c.aim,
                    alone.speedup(), alone.subject_ns / 1000);
    }
    return 0;
}
