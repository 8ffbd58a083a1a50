// The host state the runtime keeps beside each host thread that runs guest
// code: slot number, trace memos, the thread's host fibers and its lookup
// cache. One instance per host thread, zero at thread start, never freed.
#pragma once

#include "nx/core/guest_lookup_cache.h"

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace nx {

struct HostFiber;
namespace nvn {
struct GraphicsThreadState;
struct SubmitResourceScope;
struct TextureBindingScope;
struct TextureBindingScratch;
} // namespace nvn
namespace pace {
struct PaceThreadState;
}
namespace fast {
struct FrontEndThreadState;
} // namespace fast

// One wait of the game's story script being stretched to 30 Hz time: whose
// wait it is, the frame it was last advanced in and the part of a 30 Hz
// period left over from that frame.
struct ScriptWaitSlot {
    uint64_t task;
    uint64_t header;
    uint64_t code;
    uint64_t frame_record;
    uint32_t position;
    uint32_t counter;
    double fraction;
};
static_assert(sizeof(ScriptWaitSlot) == 48);
inline constexpr uint32_t kScriptWaitSlots = 16;

struct HostThreadState {
    uint64_t last_guest_function; // last entry seen by the entry trace hook
    uint32_t slot;                // 0: main guest thread or not a guest thread; 1 + i: record i
    uint32_t movie_converter_prints;
    uint64_t story_movie_pair;  // (movie << 32) | state last printed
    uint64_t boot_task_pair[2]; // (phase << 32) | step last printed, per boot task
    HostFiber* fiber_list;      // this thread's host fibers, newest first
    HostFiber* current_fiber;   // null while the thread's own flow runs
    void* own_fiber;            // the thread's own Windows fiber, made on the first switch
    uint32_t claims_generation; // the interceptors' claims the lookup cache was filled under
    GuestLookupCache lookup_cache;
    nvn::GraphicsThreadState* graphics; // the graphics layer's block, made on first use
    // The per-submission scopes open on this thread (records on the replaying
    // thread's stack) and the binding storage they borrow between submissions.
    nvn::SubmitResourceScope* submit_resource_scope;
    nvn::TextureBindingScope* texture_binding_scope;
    nvn::TextureBindingScratch* texture_binding_scratch;
    pace::PaceThreadState* pace;          // frame pacing's block, made on first use
    fast::FrontEndThreadState* front_end; // the engine front end's block, made on first use
    // Set only on the thread that installed the Vulkan call deferral, by that
    // thread itself: its command-buffer calls then go through the ring.
    uint8_t vk_deferring;
    // The story script waits this thread's story tasks are in.
    ScriptWaitSlot script_waits[kScriptWaitSlots];
};
static_assert(std::is_trivially_destructible_v<HostThreadState>);

namespace detail {
inline constexpr uint32_t kNoTlsIndex = 0xFFFFFFFFu;
inline constexpr uint32_t kTebTlsSlots = 0x1480; // TEB.TlsSlots on x64
inline constexpr uint32_t kTebTlsSlotCount = 64;
extern std::atomic<uint32_t> host_state_tls_index;
HostThreadState* make_host_thread_state();

inline void* read_teb_word(uint32_t offset) {
    void* value;
    asm("movq %%gs:(%1), %0" : "=r"(value) : "r"(static_cast<uint64_t>(offset)));
    return value;
}
} // namespace detail

// The calling thread's state when it has been made and sits in one of the
// TEB's own TLS slots, else null. The dispatcher reaches it on every indirect
// branch, so it reads the slot straight from the TEB rather than going through
// the compiler's emulated thread-locals, and makes nothing.
inline HostThreadState* host_thread_state_if_made() {
    const uint32_t index = detail::host_state_tls_index.load(std::memory_order_relaxed);
    if (index >= detail::kTebTlsSlotCount) [[unlikely]]
        return nullptr;
    return static_cast<HostThreadState*>(
        detail::read_teb_word(detail::kTebTlsSlots + index * sizeof(void*)));
}

// The calling thread's state, made on first use.
inline HostThreadState& host_thread_state() {
    if (HostThreadState* state = host_thread_state_if_made()) [[likely]]
        return *state;
    return *detail::make_host_thread_state();
}

} // namespace nx
