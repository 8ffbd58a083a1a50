/*
 * Puts wrappers over Vulkan function table entries and decides which thread defers its calls. The
 * first on_submit makes the ring, swaps the wrappers in, starts the recorder thread and stores the
 * caller's id; later submits compare ids to set or clear the calling thread's mark. The driver's
 * addresses move to real_entry, where refill_behind_wrapper updates them without touching the
 * wrappers.
 */
#include "nx/vkdefer/install.h"

#include "nx/core/env_switch.h"
#include "nx/core/host_thread_state.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/vkdefer/layer.h"
#include "nx/vkdefer/wrapper_support.h"
#include "nx/vkdefer/wrappers.h"

#include <windows.h>

#include "nx/core/console.h"
#include <atomic>
#include <cstdio>

namespace nx::vkdefer {

std::mutex queue_mutex;

namespace {

std::atomic<bool> setup_flag{false};
// 0 means no deferring thread. It is written before setup_flag's release store, so a relaxed load
// is enough once the flag has been read as true.
std::atomic<uint64_t> deferring_id{0};
std::atomic<bool> installed{false};

constexpr uint64_t kStatisticsEvery = 600;
// No new entry starts from this length on, so the last one begun has at least 1024 - 899 = 125
// bytes, terminator included.
constexpr size_t kDrainsByStop = 900;

void set_deferring(bool on) {
    if (on) {
        host_thread_state().vk_deferring = 1;
    } else if (HostThreadState* state = host_thread_state_if_made()) {
        state->vk_deferring = 0;
    }
}

} // namespace

// A later pass over the function table (the device's, the guest bridge's)
// would put the driver back over a wrapper while records are pending; it
// updates the entry behind the wrapper instead.
bool refill_behind_wrapper(PFN_vkVoidFunction* slot, PFN_vkVoidFunction address) {
    if (!installed.load(std::memory_order_acquire)) return false;
    const PFN_vkVoidFunction current =
        std::atomic_ref<PFN_vkVoidFunction>(*slot).load(std::memory_order_acquire);
    for (const WrappedSlot& w : kWrappedSlots) {
        if (w.slot != slot) continue;
        // The slot can hold something else, such as the null install_wrappers leaves where the
        // driver had no entry; false reports that nothing was stored.
        if (current != w.wrapper) return false;
        std::atomic_ref<PFN_vkVoidFunction>(real_entry[w.index])
            .store(address, std::memory_order_release);
        return true;
    }
    return false;
}

namespace {

void install_wrappers() {
    for (const WrappedSlot& w : kWrappedSlots) {
        std::atomic_ref<PFN_vkVoidFunction> slot(*w.slot);
        const PFN_vkVoidFunction driver = slot.load(std::memory_order_acquire);
        // An entry the driver lacks keeps its null slot: the wrapper would
        // have nothing to call.
        if (!driver) continue;
        // The entry first, so a thread that finds the wrapper finds it too.
        std::atomic_ref<PFN_vkVoidFunction>(real_entry[w.index])
            .store(driver, std::memory_order_release);
        slot.store(w.wrapper, std::memory_order_release);
    }
    // Last, so a refill that reads true also sees the wrappers and entries stored before it.
    installed.store(true, std::memory_order_release);
}

void print_statistics(const DeferralRing& ring) {
    char line[kStatisticsLineBytes];
    format_statistics(ring, drains_by, line);
    nx::print(stderr, "%s%c", line, '\n');
}

} // namespace

void drain_for_entry(unsigned index) {
    DeferralRing* ring = deferral_ring();
    if (!ring) return;
    // Counted before the drain, which leaves nothing pending, and only if records were waiting;
    // the ring's own drain_count goes up even on an empty ring.
    if (ring->pending()) ++drains_by[index];
    ring->drain();
}

size_t format_statistics(const DeferralRing& ring, const uint64_t* counts,
                         char (&line)[kStatisticsLineBytes]) {
    const double submits = static_cast<double>(ring.submit_count);
    int n = std::snprintf(
        line, sizeof line,
        "cmdthread86: %llu submits, %llu deferred, %llu drains, %llu fallbacks; ticks/submit: "
        "replay waiting in drains %.0f, waiting for ring %.0f, recorder executing %.0f; drains "
        "by:",
        static_cast<unsigned long long>(ring.submit_count),
        static_cast<unsigned long long>(ring.deferred_count.load(std::memory_order_relaxed)),
        static_cast<unsigned long long>(ring.drain_count.load(std::memory_order_relaxed)),
        static_cast<unsigned long long>(ring.fallback_count.load(std::memory_order_relaxed)),
        static_cast<double>(ring.drain_wait_ticks) / submits,
        static_cast<double>(ring.ring_wait_ticks) / submits,
        static_cast<double>(ring.recorder_ticks.load(std::memory_order_relaxed)) / submits);
    size_t length = n < 0 ? 0 : static_cast<size_t>(n);
    // snprintf answers the length it wanted, not what fitted: 1100 becomes 1023, the terminator's
    // place.
    if (length >= sizeof line) length = sizeof line - 1;
    for (unsigned i = 0; i < kWrappedCount && length < kDrainsByStop; ++i) {
        if (!counts[i]) continue;
        n = std::snprintf(line + length, sizeof line - length, " %s=%llu", kWrappedNames[i],
                          static_cast<unsigned long long>(counts[i]));
        if (n < 0) break;
        length += static_cast<size_t>(n);
        if (length >= sizeof line) length = sizeof line - 1; // cut at the buffer's end
    }
    return length;
}

void on_submit() {
    if (setup_flag.load(std::memory_order_acquire)) [[likely]] {
        const uint64_t id = deferring_id.load(std::memory_order_relaxed);
        const bool mine = id != 0 && id == GetCurrentThreadId();
        set_deferring(mine);
        if (!mine) return;
        // A non-zero id is stored only after make_ring succeeded, so the pointer is not null here.
        DeferralRing& ring = *deferral_ring();
        if (++ring.submit_count % kStatisticsEvery != 0) return;
        // The count is a multiple of 600 here, so the divisions by submits have a non-zero
        // divisor. The set-up submit is not counted: the first line comes at this thread's 601st
        // call.
        print_statistics(ring);
        return;
    }
    // switch VORELIN_PARALLEL86 [on]: 0...: leave Vulkan command recording on the replaying
    // thread instead of deferring it to the "vk record86" thread (read at the first submit).
    if (!env::on_unless_leading_zero("VORELIN_PARALLEL86") || !make_ring()) {
        // The id stays 0, so later submits only clear their caller's mark and set-up is not tried
        // again.
        setup_flag.store(true, std::memory_order_release);
        return;
    }
    install_wrappers();
    start_recorder_thread();
    // Reached only with a running recorder, since a thread that cannot start ends the process.
    deferring_id.store(GetCurrentThreadId(), std::memory_order_relaxed);
    setup_flag.store(true, std::memory_order_release);
    // Last: the rest of this submission already defers.
    set_deferring(true);
}

bool setup_done() {
    return setup_flag.load(std::memory_order_acquire);
}

void read_counters(uint64_t* deferred, uint64_t* drains, uint64_t* fallbacks) {
    // The three loads are separate and relaxed, so the values may come from slightly different
    // moments.
    const DeferralRing* ring = deferral_ring();
    *deferred = ring ? ring->deferred_count.load(std::memory_order_relaxed) : 0;
    *drains = ring ? ring->drain_count.load(std::memory_order_relaxed) : 0;
    *fallbacks = ring ? ring->fallback_count.load(std::memory_order_relaxed) : 0;
}

uint64_t deferring_thread_id() {
    return deferring_id.load(std::memory_order_relaxed);
}

// If the id is still 0, on_submit then takes its short path and never reaches the ring.
void mark_setup_done_without_installing() {
    setup_flag.store(true, std::memory_order_release);
}

} // namespace nx::vkdefer
