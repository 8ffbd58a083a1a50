// What the graphics layer keeps per host thread: one zero-filled block made on
// the thread's first graphics call and reached through nx::HostThreadState.
// Kept trivially destructible: the block outlives every use on its thread and
// needs no clean-up at thread exit. Later units add their fields here.
#pragma once

#include "nx/core/host_thread_state.h"
#include "nx/nvn/entry/entry_registry.h"

#include <cstdint>
#include <type_traits>

namespace nx::nvn {

// One remembered answer of the bridge's target lookup.
struct DispatchCacheEntry {
    uint64_t target;            // as the guest branched to it
    const StubRecord* record;   // null: the entry holds nothing
    DirectEntryFunction direct; // null: call through the conversion
};

inline constexpr uint32_t kDispatchCacheEntries = 256;
inline constexpr uint32_t dispatch_cache_index(uint64_t target) {
    return static_cast<uint32_t>(((target >> 4) ^ (target >> 12)) & (kDispatchCacheEntries - 1));
}

inline constexpr uint32_t kFirstDirectCallSlots = 32;

// Remembered positive answers of the entry checks.
struct EntryCheckEntry {
    uint64_t target;
    const StubRecord* record; // null: nothing remembered
};
struct AnsweredCheckEntry {
    uint64_t target;
    const StubRecord* record;
    uint32_t index;
    uint32_t answer;
};
inline constexpr uint32_t kBlendDepthCacheEntries = 64;

struct EntryCheckCaches {
    EntryCheckEntry draw_elements_base_vertex;
    EntryCheckEntry draw_arrays;
    EntryCheckEntry bind_vertex_buffer;
    EntryCheckEntry buffer_map;
    EntryCheckEntry compute[5];
    EntryCheckEntry viewport[4];
    EntryCheckEntry polygon[3];
    EntryCheckEntry vertex_state[2];
    EntryCheckEntry texture[2];
    EntryCheckEntry pool[2]; // indices 1 and 2
    EntryCheckEntry scissor_or_depth_clear[2];
    AnsweredCheckEntry blend_depth[kBlendDepthCacheEntries];
    AnsweredCheckEntry raster_toggle[4]; // answer: kind + 1
};

// One remembered guest-driver resolution; the name's characters are the
// driver-proc table's, which lives as long as the process.
struct DriverProcCacheEntry {
    const char* name;
    uint64_t length;
    uint64_t address;
    uint8_t valid;
};
inline constexpr uint32_t kDriverProcCacheEntries = 256;

struct GraphicsThreadState {
    const StubRecord* current_entry; // the entry being served, never cleared
    GuestContext* bridged_context;   // the context of the converted call being served
    void* state_caches[8];           // the state binds' decoded-state caches, by member
    DispatchCacheEntry dispatch_cache[kDispatchCacheEntries];
    const StubRecord* first_direct_calls[kFirstDirectCallSlots]; // direct mode 2 only
    uint32_t first_direct_call_count;
    EntryCheckCaches entry_checks;
    DriverProcCacheEntry driver_procs[kDriverProcCacheEntries];
    void* guest_scratch; // the thread's guest-visible scratch page, made on first use
};

static_assert(std::is_trivially_destructible_v<GraphicsThreadState>);
static_assert(std::is_trivially_default_constructible_v<GraphicsThreadState>);

GraphicsThreadState* make_graphics_thread_state();

// The calling thread's block, made (zero) on first use.
inline GraphicsThreadState& graphics_thread_state() {
    HostThreadState& host = host_thread_state();
    if (host.graphics) [[likely]]
        return *host.graphics;
    return *make_graphics_thread_state();
}

} // namespace nx::nvn
