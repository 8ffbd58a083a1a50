// Read-only copies of guest ranges taken when a shadow of them is made, which
// the write-back compares against so that it stores only what compute
// changed. Buffers of one size are reused once every other holder let go.
#pragma once

#include "nx/core/line_aligned_bytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace nx::nvn::replay {

// On a cache line, so that a copy from a line-aligned source (guest vertex
// data, upload shadows) takes the string move's whole-line path.
using RangeSnapshot = nx::LineAlignedBytes;
using SnapshotRef = std::shared_ptr<const RangeSnapshot>;

// The cache of snapshot buffers by size. Replay thread only: it alone takes
// new references to cached buffers, so a use count of 1 cannot rise behind
// its back, though holders on other threads may drop theirs at any time.
class SnapshotCache {
public:
    static constexpr uint64_t kLargestCached = 2097152;
    static constexpr uint32_t kProbes = 8;
    static constexpr uint64_t kMostCached = 768;
    static constexpr uint64_t kMostBytes = 25165824;

    // A copy of the size bytes at source, in a free cached buffer of that
    // size when one is among the probed, else in a new one (cached while the
    // limits allow).
    SnapshotRef take(const void* source, uint64_t size);

    uint64_t cached_count() const { return count_; }
    uint64_t cached_bytes() const { return bytes_; }
    // The next reference a request of this size probes first (tests).
    uint64_t cursor(uint64_t size) const;

private:
    struct Entry {
        std::vector<std::shared_ptr<RangeSnapshot>> snapshots;
        uint64_t cursor = 0;
    };
    std::unordered_map<uint64_t, Entry> entries_;
    uint64_t bytes_ = 0;
    uint64_t count_ = 0;
};

// A snapshot of [source, source + size) through the process's cache when
// NX_SHADOW_SNAPSHOT_CACHE is on. Callers may keep it past the submit and
// never write into it.
SnapshotRef take_range_snapshot(const void* source, uint64_t size);
SnapshotCache& snapshot_cache();

// Whether CPU skin destinations take a snapshot: 1 none (the default), 2
// taken and checked at submit, anything else taken.
int64_t parallel107_mode();
int64_t parse_parallel107(const std::optional<std::string>& value);

} // namespace nx::nvn::replay
