// What each thread keeps for the graphics object registry: its lookup caches,
// the replay mark and serial of the replay it runs (both 0 outside replay) and
// the lock classes it holds. Zero at thread start, plain data only: released
// by a fiber-local slot callback when the thread ends, never by a destructor.
#pragma once

#include "nx/nvn/entry/graphics_object.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace nx::nvn {

// One set of caches per typed lookup.
enum class ObjectKind : uint32_t {
    command_buffer,
    memory_pool,
    texture,
    descriptor_pool,
    buffer,
    sampler,
    program,
    sync,
    window,
    count
};
inline constexpr uint32_t kObjectKinds = static_cast<uint32_t>(ObjectKind::count);

struct PlainLookupEntry {
    uint64_t address;
    uint64_t counter; // registry modification counter read before the search; 0: empty
    uint64_t mark;
    Object* object; // may be null: misses are kept too
};

struct ReplayLookupEntry {
    uint64_t address;
    uint64_t serial; // replay serial; 0: empty
    Object* object;
};

inline constexpr uint32_t kPlainLookupEntries = 8;
inline constexpr uint32_t kReplayLookupEntries = 1024;

constexpr uint32_t plain_lookup_index(uint64_t a) {
    return static_cast<uint32_t>(((a >> 3) & 7) ^ ((a >> 11) & 7));
}
constexpr uint32_t replay_lookup_index(uint64_t a) {
    return static_cast<uint32_t>(((a >> 4) ^ (a >> 14)) & 0x3FF);
}

struct ReplayLookupCaches {
    ReplayLookupEntry entries[kObjectKinds][kReplayLookupEntries];
};

class MemoryPool;
struct FastPathCaptures;

// One GPU range found by a pool lookup, valid while the pool map's generation
// is the one it was found in (the pool map lives in the resources layer).
struct GpuRangeCacheEntry {
    uint64_t generation; // 0: empty
    uint64_t base;
    uint64_t size;
    MemoryPool* pool;
};
inline constexpr uint32_t kGpuRangeCacheEntries = 8;

// The last two ranges a draw looked up together (a uniform block and its
// vertex stream) and their host bytes, valid while the pool map's generation
// is the one noted: only pools with storage of their own are noted, whose
// bytes stay where they are while the pool is registered.
struct GpuRangePairNote {
    uint64_t generation; // 0: none
    uint64_t first, second;
    uint64_t first_host, first_left, second_host, second_left;
};

struct ObjectThreadState {
    uint32_t held_locks; // bits of LockClass
    uint32_t owns_fls;   // the fiber-local slot releases this block
    uint64_t replay_serial;
    uint64_t replay_mark;
    // The frame number and pacing word the submission being replayed was
    // stamped with: read on every draw, where a thread_local would be a call.
    uint64_t replay_frame;
    uint64_t replay_pacing_word;
    PlainLookupEntry plain[kObjectKinds][kPlainLookupEntries];
    // Only threads that replay need these; made at their first replay lookup.
    ReplayLookupCaches* replay;
    GpuRangeCacheEntry gpu_ranges[kGpuRangeCacheEntries];
    uint32_t gpu_ranges_inserted;
    GpuRangePairNote gpu_range_pair;
    // The draw layer's capture slots of this thread (its thread_local), once
    // looked up: the replay reads them on every palette it smooths, and each
    // read of the thread_local itself is a call into emulated TLS.
    FastPathCaptures* fast_path_captures;
};

static_assert(std::is_trivially_destructible_v<ObjectThreadState>);
static_assert(std::is_trivially_destructible_v<ReplayLookupCaches>);

namespace detail {
inline constexpr uint32_t kNoObjectTlsIndex = 0xFFFFFFFFu;
extern std::atomic<uint32_t> object_state_tls_index;
ObjectThreadState* make_object_thread_state();
ReplayLookupCaches* make_replay_lookup_caches(ObjectThreadState& state);
} // namespace detail

// The calling thread's block. Reads the thread's TLS slot straight from the
// TEB: every recorded command resolves its command buffer through it.
inline ObjectThreadState& object_thread_state() {
    const uint32_t index = detail::object_state_tls_index.load(std::memory_order_relaxed);
    if (index < 64) [[likely]] {
        void* value;
        asm("movq %%gs:(%1), %0"
            : "=r"(value)
            : "r"(static_cast<uint64_t>(0x1480 + index * sizeof(void*))));
        if (value) [[likely]]
            return *static_cast<ObjectThreadState*>(value);
    }
    return *detail::make_object_thread_state();
}

// The calling thread's block when it is in the TEB's own slots and made, else
// null: for readers that must not make one, nor call out to find it.
inline ObjectThreadState* object_thread_state_if_made() {
    const uint32_t index = detail::object_state_tls_index.load(std::memory_order_relaxed);
    if (index >= 64) return nullptr;
    void* value;
    asm("movq %%gs:(%1), %0"
        : "=r"(value)
        : "r"(static_cast<uint64_t>(0x1480 + index * sizeof(void*))));
    return static_cast<ObjectThreadState*>(value);
}

inline ReplayLookupCaches& replay_lookup_caches(ObjectThreadState& state) {
    if (state.replay) [[likely]]
        return *state.replay;
    return *detail::make_replay_lookup_caches(state);
}

// Set by the replay-mark setup around each replayed submission.
inline void set_thread_replay_marks(uint64_t serial, uint64_t mark) {
    ObjectThreadState& state = object_thread_state();
    state.replay_serial = serial;
    state.replay_mark = mark;
}

} // namespace nx::nvn
