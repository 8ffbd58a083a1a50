/*
 * Replaces the SDK's semaphore calls on one registered guest queue with atomics on the guest's own
 * count words and Windows address waits. The constructor hook registers the queue once; wait,
 * release and count then look at the base in X0 and pass any other semaphore on to the SDK.
 * Waiters and releasers meet through the count and a host-side waiter counter, so a release with
 * nobody waiting skips the wake.
 */
#include "nx/core/native_semaphore.h"

#include "nx/core/dispatch.h"
#include "nx/core/process_exit.h"
#include "nx/core/thread_switches.h"

#include <atomic>
#include <cstdio>

#include "nx/core/console.h"
#include <windows.h>

namespace nx {
namespace {

struct ModelQueueState {
    std::atomic<uint64_t> queue{0};
    int32_t waiters[2]{}; // filled slots, free slots
    SRWLOCK post_lock = SRWLOCK_INIT;
};

ModelQueueState& state() {
    static ModelQueueState instance;
    return instance;
}

// Guest addresses are used directly as host pointers, so the address must be mapped and aligned
// for T.
template <typename T> T& at(uint64_t address) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

uint32_t load32(uint64_t address) {
    return __atomic_load_n(&at<uint32_t>(address), __ATOMIC_SEQ_CST);
}

// The waiter counter of a registered semaphore base, or null for any other.
int32_t* waiter_counter(uint64_t base) {
    const uint64_t q = state().queue.load(std::memory_order_acquire);
    if (!q) return nullptr;
    if (base == q + model_queue::kFilled) return &state().waiters[0];
    if (base == q + model_queue::kFree) return &state().waiters[1];
    return nullptr;
}

// Takes one unit without blocking. A failed exchange leaves the value it found in expected: if 3
// became 2 meanwhile, the next round tries 2 to 1, and a count of zero or less ends the loop.
bool try_take(uint64_t count_address) {
    uint32_t* count = &at<uint32_t>(count_address);
    int32_t seen = static_cast<int32_t>(__atomic_load_n(count, __ATOMIC_SEQ_CST));
    while (seen > 0) {
        uint32_t expected = static_cast<uint32_t>(seen);
        if (__atomic_compare_exchange_n(count, &expected, expected - 1, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return true;
        seen = static_cast<int32_t>(expected);
    }
    return false;
}

void call_sdk(GuestContext& ctx, uint64_t stub) {
    ctx.pc = stub;
    dispatch(&ctx);
}

bool fresh_layout_matches(uint64_t q) {
    using namespace model_queue;
    if (q % 8 != 0) return false;
    if (at<uint32_t>(q + kCapacity) != kModelQueueCapacity) return false;
    for (uint64_t base : {q + kFilled, q + kFree}) {
        if (at<uint64_t>(base) != base || at<uint64_t>(base + 8) != base) return false;
        if (at<uint32_t>(base + kMaximum) != kModelQueueCapacity) return false;
    }
    return at<uint32_t>(q + kFilled + kCount) == 0 &&
           at<uint32_t>(q + kFree + kCount) == kModelQueueCapacity;
}

} // namespace

int model_queue_constructed(uint64_t queue, uint64_t caller, uint64_t x1, uint64_t x2) {
    if (caller != kModelQueueConstructorCaller || x1 != kModelQueueCapacity || x2 != 2) return 0;
    if (!native_model_queue_semaphores_enabled()) return 0;
    if (!fresh_layout_matches(queue)) {
        nx::print(stderr, "%s", "Vorelin model queue layout differs from the supported build\n");
        return 0;
    }
    uint64_t expected = 0;
    // The exchange succeeds only from 0, so the first queue stays registered and a later one keeps
    // using the SDK.
    if (!state().queue.compare_exchange_strong(expected, queue)) return 0;
    nx::print(stderr, "%s", "Vorelin native model queue registered before worker start\n");
    return 1;
}

uint64_t registered_model_queue() {
    return state().queue.load(std::memory_order_acquire);
}

void model_queue_semaphore_wait(GuestContext& ctx) {
    const uint64_t base = ctx.x[0];
    int32_t* waiters = waiter_counter(base);
    if (!waiters) {
        call_sdk(ctx, kSdkSemaphoreWaitStub);
        return;
    }
    const uint64_t count = base + model_queue::kCount;
    if (!try_take(count)) {
        // The counter goes up before the count is tried again, while a release raises the count
        // before reading the counter. In sequentially consistent order at least one side sees the
        // other, so no wake-up is lost.
        __atomic_add_fetch(waiters, 1, __ATOMIC_SEQ_CST);
        for (;;) {
            if (try_take(count)) break;
            uint32_t zero = 0;
            // Sleeps only while the count is still zero. It may also return without a release,
            // hence the loop.
            if (!WaitOnAddress(&at<uint32_t>(count), &zero, sizeof zero, INFINITE)) {
                nx::print(stderr, "Vorelin model queue WaitOnAddress failed (%lu)\n",
                          GetLastError());
                end_process(kExitRuntime);
            }
        }
        __atomic_sub_fetch(waiters, 1, __ATOMIC_SEQ_CST);
    }
    ctx.x[0] = base + 28;
}

void model_queue_semaphore_release(GuestContext& ctx) {
    const uint64_t base = ctx.x[0];
    int32_t* waiters = waiter_counter(base);
    if (!waiters) {
        call_sdk(ctx, kSdkSemaphoreReleaseStub);
        return;
    }
    const uint64_t count = base + model_queue::kCount;
    __atomic_add_fetch(&at<uint32_t>(count), static_cast<uint32_t>(ctx.x[1]), __ATOMIC_SEQ_CST);
    // Wakes all waiters, since one release may add several units; those that find none left sleep
    // again.
    if (__atomic_load_n(waiters, __ATOMIC_SEQ_CST) > 0) WakeByAddressAll(&at<uint32_t>(count));
    ctx.x[1] = 0xFFFFFFFF;
    ctx.x[0] = base + 28;
}

void model_queue_semaphore_count(GuestContext& ctx) {
    const uint64_t q = registered_model_queue();
    if (!waiter_counter(ctx.x[0])) {
        call_sdk(ctx, kSdkSemaphoreCountStub);
        return;
    }
    ctx.x[0] = load32(q + model_queue::kFree + model_queue::kCount);
}

void model_queue_post_begin(uint32_t queue_number) {
    // Begin and end must be paired on one thread with the same number. The lock is not recursive,
    // so a second begin before the end would block that thread forever.
    if (queue_number == 2) AcquireSRWLockExclusive(&state().post_lock);
}

void model_queue_post_end(uint32_t queue_number) {
    if (queue_number == 2) ReleaseSRWLockExclusive(&state().post_lock);
}

} // namespace nx
