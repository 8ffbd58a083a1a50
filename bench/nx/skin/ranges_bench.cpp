// The compute-written range lookups and the snapshot cache against their
// plain forms, measured in the same run: find_overlapping on an empty map, on
// a query the page filter skips and among 1,000 entries, each against one
// std::map::upper_bound over 1,000 keys; and a cached 64 KiB snapshot against
// a fresh allocation and copy. Ratios are subject time over baseline time
// (below 1: faster).
#include "bench/bench_clock.h"
#include "nx/skin/range_snapshot.h"
#include "nx/skin/shadow_ranges.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace {

using namespace nx::nvn::replay;

using nx::bench::BaselinePair;
using nx::bench::best_of_alternating;

volatile uint64_t g_sink;

} // namespace

int main() {
    constexpr uintptr_t kBase = 0x100000000;
    constexpr uint64_t kStride = 0x10000, kEntries = 1000;
    std::map<uintptr_t, uint64_t> plain;
    ShadowRangeMap empty(1), filtered(1), full(0);
    for (uint64_t k = 0; k < kEntries; ++k) {
        ShadowRange r;
        r.size = 0x1000;
        plain.emplace(kBase + k * kStride, r.size);
        full.insert(kBase + k * kStride, r);
        filtered.insert(kBase + k * kStride, r);
        filtered.mark_written_pages(kBase + k * kStride, r.size);
    }
    // Queries land between and inside entries alike.
    std::vector<uintptr_t> queries(4096);
    for (size_t k = 0; k < queries.size(); ++k)
        queries[k] = kBase + (k * 2654435761u) % (kEntries * kStride);
    const size_t mask = queries.size() - 1;
    auto upper_bound = [&](int i) { g_sink = plain.upper_bound(queries[i & mask]) != plain.end(); };

    const BaselinePair on_empty = best_of_alternating(31, 20000, upper_bound, [&](int i) {
        g_sink = empty.find_overlapping(queries[i & mask], 64).empty();
    });
    std::printf("%.2fx  find_overlapping_ranges on an empty map: %.1f ns against upper_bound "
                "%.1f ns (aim <= 1.5x)\n",
                on_empty.ratio(), on_empty.subject_ns, on_empty.baseline_ns);

    // Far from every marked page: the filter answers.
    const BaselinePair skip = best_of_alternating(31, 20000, upper_bound, [&](int i) {
        g_sink = filtered.find_overlapping(queries[i & mask] + (uintptr_t{1} << 40), 64).empty();
    });
    std::printf("%.2fx  find_overlapping_ranges on a filter skip: %.1f ns against upper_bound "
                "%.1f ns (aim <= 0.3x)\n",
                skip.ratio(), skip.subject_ns, skip.baseline_ns);

    const BaselinePair among = best_of_alternating(31, 20000, upper_bound, [&](int i) {
        g_sink = full.find_overlapping(queries[i & mask], 64).count();
    });
    std::printf("%.2fx  find_overlapping_ranges among 1000 entries: %.1f ns against upper_bound "
                "%.1f ns (aim <= 1.5x)\n",
                among.ratio(), among.subject_ns, among.baseline_ns);

    const size_t bytes = 65536;
    std::vector<uint8_t> source(bytes);
    for (size_t k = 0; k < bytes; ++k) source[k] = static_cast<uint8_t>(k * 31);
    SnapshotCache cache;
    const BaselinePair snapshot = best_of_alternating(
        31, 2000,
        [&](int) {
            auto fresh = std::make_shared<std::vector<uint8_t>>(bytes);
            std::memcpy(fresh->data(), source.data(), bytes);
            g_sink = (*fresh)[bytes / 2];
        },
        [&](int) { g_sink = (*cache.take(source.data(), bytes))[bytes / 2]; });
    std::printf("%.2fx  cached 64 KiB snapshot: %.2f us against a fresh allocation and copy "
                "%.2f us (aim <= 0.8x)\n",
                snapshot.ratio(), snapshot.subject_ns / 1000, snapshot.baseline_ns / 1000);
    return 0;
}
