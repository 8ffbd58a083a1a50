// Watched geometry: vertex and index ranges of the write-watched guest heap
// that stay unwritten for three generations are copied once into a 64 MiB
// arena of GPU-visible memory and served from there while the operating
// system's write watch reports no write to their pages. Also the query that
// tells other caches whether a guest range was written since they looked.
#pragma once

#include "nx/nvn/vulkan/upload_buffer.h"

#include <cstdint>
#include <optional>

namespace nx::nvn {

inline constexpr uint64_t kResidencyArenaBytes = 64ull << 20;
inline constexpr uint64_t kResidencyMinBytes = 16384;
inline constexpr uint64_t kResidencyMaxPadded = 1ull << 20;

// NX_WATCHED_GEOMETRY: 1 index data, 2 index and vertex data, else 0.
int watched_geometry_level();
// Residency may serve this kind of data now.
bool geometry_residency_applies(bool index);
bool geometry_residency_disabled();

// The residency steps for a geometry request (kind 1 index, 2 vertex): true
// with the arena allocation when residency serves it, false when the caller
// copies. `generation` is the current upload generation.
bool residency_upload(uint64_t address, uint64_t size, uint64_t padded, uint32_t kind,
                      UploadAllocation& out);

// The host wrote into the guest range: its pages get a new stamp.
void stamp_host_written_pages(uint64_t address, uint64_t size);

// A write-watch query with reset over [base, base + length), page-aligned,
// 4 KiB to 1 MiB + 8 KiB long: the query's stamp, or 0 when it failed (and
// every older stamp is no longer trusted).
uint64_t query_heap_writes(uint64_t base, uint64_t length);

struct RangeWatchState {
    uint64_t stamp = 0;
    uint64_t heap_token = 0;
};
// Whether the guest range was written since the state was last updated (no
// answer when the watch cannot tell); updates the state.
std::optional<bool> range_written_since(uint64_t address, uint64_t size, RangeWatchState& state);

// The "nvn watched geometry:" line when anything was requested; resets the
// resettable counters.
void print_watched_geometry_stats();

// What residency needs of the submission machinery; unset members mean no
// drain can be asked for (the arena stops admitting once full).
struct ResidencyDrainHooks {
    uint64_t (*completed_serial)() = nullptr;
    uint64_t (*submitted_serial)() = nullptr;
    bool (*asynchronous_unpipelined)() = nullptr;
};
void set_residency_drain_hooks(const ResidencyDrainHooks& hooks);

// Frees the arena and its memory before the device goes (tests, shutdown).
void destroy_residency_arena();

struct WatchedGeometryCounters {
    uint64_t index_requests, index_hits, vertex_requests, vertex_hits;
    uint64_t queries, dirty, software, untracked, failed, invalidated, admitted_bytes;
    uint64_t capture_dirty, verified, retained_bytes, entries, arena_epoch;
    uint64_t rotations, drain_serial, drain_fallbacks;
};
WatchedGeometryCounters watched_geometry_counters();

namespace testing {
// The arena's memory seems to have no suitable type.
void refuse_residency_arena_memory(bool refuse);
// The next query's answer holds this extra address (0: none).
void add_write_watch_answer(uint64_t address);
} // namespace testing

} // namespace nx::nvn
