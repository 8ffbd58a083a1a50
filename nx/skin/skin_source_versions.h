// Validated private copies of skin sources, shared by the asynchronous skin
// jobs that read them while the game may rewrite its buffer. A version is
// cached by the source's address, size and shape; a later job whose bytes are
// still equal shares it for one compare. Idle versions (held by the map
// alone) leave least recently used first to keep all versions within 64 MiB.
// The map and its counters belong to the replay thread; the live byte count
// is atomic, since a job's last reference may go on a worker.
#pragma once

#include "nx/skin/skin_layouts.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace nx::nvn::replay {

struct SkinSourceVersion {
    std::vector<uint8_t> bytes;           // the source vertices as copied
    std::vector<uint8_t> canonical_flags; // per vertex: the accepted canonical NaN
    std::vector<std::array<uint32_t, 4>> joints;
    uint64_t canonical_count = 0;
    uint64_t charged_bytes = 0; // what it counts against the budget

    SkinSourceVersion() = default;
    SkinSourceVersion(const SkinSourceVersion&) = delete;
    SkinSourceVersion& operator=(const SkinSourceVersion&) = delete;
    ~SkinSourceVersion();
};

struct SkinSourceKey {
    uint64_t address = 0;
    uint64_t size = 0;
    uint32_t vertices = 0;
    uint32_t palette_count = 0;
    uint8_t tangents = 0;
    uint8_t accept_canonical = 0;
    bool operator==(const SkinSourceKey&) const = default;
};

struct SkinSourceKeyHash {
    size_t operator()(const SkinSourceKey& k) const {
        return static_cast<size_t>((k.address >> 4) ^ (k.size * 0x9E3779B97F4A7C15ull) ^
                                   (uint64_t{k.vertices} << 32) ^ k.palette_count);
    }
};

inline constexpr uint64_t kSkinSourceBudget = 64ull << 20;

struct SkinSourceCounters {
    uint64_t hits = 0, misses = 0, compared = 0, copied = 0, evictions = 0;
};
SkinSourceCounters& skin_source_counters();
// The charged bytes of every living version.
std::atomic<uint64_t>& source_live_bytes();

// A shared validated copy of the source, or empty when the palette or the
// size does not fit the shape, the budget cannot be met, or a vertex fails.
std::shared_ptr<const SkinSourceVersion>
get_skin_source_version(uint64_t source_address, const void* source_bytes, uint64_t size,
                        uint32_t vertices, uint32_t palette_count, bool tangents,
                        bool accept_canonical, const SkinPalette& palette);
// Evicts idle versions until n more bytes fit the budget; false when they
// cannot.
bool reserve_skin_source_bytes(uint64_t n);
// Entries in the map (tests and the statistics).
size_t skin_source_version_count();
// Empties the map and the counters (tests).
void reset_skin_source_versions();

} // namespace nx::nvn::replay
