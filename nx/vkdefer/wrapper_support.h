// What the wrappers do around the driver call: the deferring thread drains
// before it, queue calls hold the queue mutex across it, and deferred calls
// store their arguments into a record that the replay reads back.
#pragma once

#include "nx/core/host_thread_state.h"
#include "nx/vkdefer/wrappers.h"

#include <atomic>
#include <cstddef>
#include <cstring>

namespace nx::vkdefer {

// The calling thread's deferring flag; a thread without a state block has
// never installed the layer, so it does not defer.
inline bool deferring() {
    const HostThreadState* state = host_thread_state_if_made();
    return state && state->vk_deferring;
}

// Counts the entry when records are pending, then drains.
[[gnu::noinline]] void drain_for_entry(unsigned index);

// The driver's entry of wrapper `index`, once the deferring thread's pending
// records have run.
inline PFN_vkVoidFunction before_call(unsigned index) {
    if (deferring()) [[unlikely]]
        drain_for_entry(index);
    return std::atomic_ref<PFN_vkVoidFunction>(real_entry[index]).load(std::memory_order_acquire);
}

// The driver's entry of wrapper `index`, as a deferred call's direct path
// and its replay make it.
template <typename Pfn> inline Pfn driver_entry(unsigned index) {
    return reinterpret_cast<Pfn>(
        std::atomic_ref<PFN_vkVoidFunction>(real_entry[index]).load(std::memory_order_acquire));
}

// A record field, stored and loaded with its own width; record fields lie at
// multiples of their width, but memcpy keeps the compiler from assuming more.
template <typename T> inline void store_field(std::byte* at, T value) {
    std::memcpy(at, &value, sizeof value);
}
template <typename T> inline T load_field(const std::byte* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Holds the queue mutex for the driver call; released on unwind too.
struct QueueCall {
    QueueCall() { queue_mutex.lock(); }
    ~QueueCall() { queue_mutex.unlock(); }
    QueueCall(const QueueCall&) = delete;
    QueueCall& operator=(const QueueCall&) = delete;
};

} // namespace nx::vkdefer
