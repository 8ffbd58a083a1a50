// Many guest threads, some of them running their work on guest fibers, share
// one guest mutex and one condition key the way the game's SDK uses them: a
// compare-and-swap fast path in guest code, the kernel calls only on
// contention. The shared counter must come out exact, and every consumer must
// be woken (a lost wake leaves a thread blocked and the bounded wait fails).
#include "nx/core/sync.h"
#include "nx/core/thread.h"

#include "guest/guest_functions.h"
#include "nx/core/guest_addresses.h"
#include "nx/core/svc_numbers.h"
#include "nx/core/svc_result.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <vector>

namespace {

using nx::GuestContext;

constexpr uint64_t kWorkerAt = 0x7000a20000;
constexpr uint64_t kFiberWorkAt = 0x7000a20010;

constexpr int kThreads = 16;
constexpr int kFiberThreads = 5;
constexpr int kIterations = 200;
constexpr int kConsumersPerProducer = 4;

struct Shared {
    alignas(4) uint32_t mutex = 0;
    alignas(4) uint32_t key = 0;
    alignas(4) uint32_t gates[2] = {}; // consumers', producers'

    uint64_t counter = 0; // guarded by mutex
    int64_t items = 0;    // guarded by mutex
    uint64_t consumed = 0;
    std::atomic<int> slow_locks{0};
    std::atomic<int> condition_waits{0};
};
Shared shared;

// A guest fiber object: entry at +40, argument at +48, stack at +56 and +72.
struct alignas(16) GuestFiber {
    uint64_t words[16];
};
GuestFiber fibers[kThreads];
alignas(16) uint8_t fiber_stacks[kThreads][0x1000];
alignas(16) uint8_t guest_stacks[kThreads][0x1000];

uint32_t handle_of(const GuestContext* ctx) {
    return nx::kFirstGuestThreadHandle + static_cast<uint32_t>(nx::guest_thread_index(*ctx));
}

void kernel(GuestContext* ctx, uint32_t number) {
    ASSERT_NE(nx::handle_sync_svc(*ctx, number, handle_of(ctx)), 0);
}

bool cas(uint32_t* word, uint32_t expected, uint32_t desired) {
    return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

// The SDK's mutex: take a free word in guest code, ask the kernel otherwise.
void guest_lock(GuestContext* ctx) {
    const uint32_t tag = handle_of(ctx);
    for (;;) {
        if (cas(&shared.mutex, 0, tag)) return;
        ++shared.slow_locks;
        ctx->x[1] = reinterpret_cast<uint64_t>(&shared.mutex);
        ctx->x[2] = tag;
        kernel(ctx, nx::svc::kArbitrateLock);
        if ((__atomic_load_n(&shared.mutex, __ATOMIC_ACQUIRE) & nx::kMutexTagMask) == tag) return;
    }
}

void guest_unlock(GuestContext* ctx) {
    uint32_t expected = handle_of(ctx);
    if (__atomic_compare_exchange_n(&shared.mutex, &expected, 0u, false, __ATOMIC_RELEASE,
                                    __ATOMIC_RELAXED))
        return;
    ctx->x[0] = reinterpret_cast<uint64_t>(&shared.mutex);
    kernel(ctx, nx::svc::kArbitrateUnlock);
}

// The SDK's condition variable: waiters raise the key word, so a signal with
// the word at 0 skips the kernel.
void guest_wait(GuestContext* ctx) {
    ++shared.condition_waits;
    ctx->x[0] = reinterpret_cast<uint64_t>(&shared.mutex);
    ctx->x[1] = reinterpret_cast<uint64_t>(&shared.key);
    ctx->x[2] = handle_of(ctx);
    ctx->x[3] = ~uint64_t{0};
    kernel(ctx, nx::svc::kWaitProcessWideKeyAtomic);
    EXPECT_EQ(ctx->x[0], 0u);
}

void guest_signal_one(GuestContext* ctx) {
    if (__atomic_load_n(&shared.key, __ATOMIC_ACQUIRE) == 0) return;
    ctx->x[0] = reinterpret_cast<uint64_t>(&shared.key);
    ctx->x[1] = 1;
    kernel(ctx, nx::svc::kSignalProcessWideKey);
}

void wait_at_gate(GuestContext* ctx, bool producer) {
    ctx->x[0] = reinterpret_cast<uint64_t>(&shared.gates[producer ? 1 : 0]);
    ctx->x[1] = 2; // wait while equal
    ctx->x[2] = 0;
    ctx->x[3] = ~uint64_t{0};
    kernel(ctx, nx::svc::kWaitForAddress);
}

// One worker in four produces; the others consume, as many items in all as
// the producers make, so consumers block on the condition key whenever they
// run ahead.
bool is_producer(uint64_t n) {
    return n % kConsumersPerProducer == 0;
}

void work(GuestContext* ctx, uint64_t n) {
    const bool producer = is_producer(n);
    wait_at_gate(ctx, producer);
    const int rounds = producer ? kIterations * (kConsumersPerProducer - 1) : kIterations;
    for (int i = 0; i < rounds; ++i) {
        guest_lock(ctx);
        ++shared.counter;
        if (producer) {
            ++shared.items;
            guest_signal_one(ctx);
        } else {
            while (shared.items == 0) guest_wait(ctx);
            --shared.items;
            ++shared.consumed;
        }
        guest_unlock(ctx);
    }
}

void fiber_work(GuestContext* ctx) {
    work(ctx, ctx->x[0]);
    ctx->x[0] = 0; // no next fiber: back to the thread
}

// X0: the worker's number; the first kFiberThreads (producers and consumers)
// run their work on a fiber.
void worker(GuestContext* ctx) {
    const uint64_t n = ctx->x[0];
    if (n >= kFiberThreads) {
        work(ctx, n);
        return;
    }
    GuestFiber& fiber = fibers[n];
    fiber.words[5] = kFiberWorkAt;
    fiber.words[6] = n;
    fiber.words[7] = reinterpret_cast<uint64_t>(fiber_stacks[n]);
    fiber.words[9] = sizeof fiber_stacks[n];
    ctx->x[0] = reinterpret_cast<uint64_t>(&fiber);
    ctx->pc = nx::kGuestFiberSwitch;
    nx::dispatch(ctx);
}

const nx::fixture::GuestFunctions functions{{kWorkerAt, &worker}, {kFiberWorkAt, &fiber_work}};

TEST(GuestSynchronisationStress, CounterExactAndNoWakeLost) {
    std::vector<uint32_t> handles;
    for (int n = 0; n < kThreads; ++n) {
        GuestContext ctx{};
        ctx.x[1] = kWorkerAt;
        ctx.x[2] = static_cast<uint64_t>(n);
        ctx.x[3] = reinterpret_cast<uint64_t>(guest_stacks[n] + sizeof guest_stacks[n]);
        ctx.x[4] = 44;
        ctx.x[5] = static_cast<uint64_t>(n % 3);
        ASSERT_TRUE(nx::svc_create_thread(ctx));
        ASSERT_EQ(ctx.x[0], 0u);
        handles.push_back(static_cast<uint32_t>(ctx.x[1]));
    }
    for (uint32_t handle : handles) {
        GuestContext ctx{};
        ctx.x[0] = handle;
        ASSERT_TRUE(nx::svc_start_thread(ctx));
        ASSERT_EQ(ctx.x[0], 0u);
    }

    // Contention from the start, in a known order: the main thread holds the
    // mutex while first the consumers and then the producers pile up on it,
    // so the first owner after the handover finds nothing to consume.
    constexpr uint32_t kProducers = kThreads / kConsumersPerProducer;
    constexpr uint32_t kConsumers = kThreads - kProducers;
    const uint64_t mutex = reinterpret_cast<uint64_t>(&shared.mutex);
    shared.mutex = nx::kMainThreadHandle;
    auto wait_for_waiters = [](uint64_t address, uint32_t n) {
        for (int i = 0; i < 60000 && nx::guest_waiters_on(address) < n; ++i) Sleep(1);
        return nx::guest_waiters_on(address);
    };
    auto open_gate = [](uint32_t* gate) {
        GuestContext main{};
        main.x[0] = reinterpret_cast<uint64_t>(gate);
        main.x[1] = 1; // increment 0 -> 1 and wake everyone
        main.x[2] = 0;
        main.x[3] = static_cast<uint32_t>(-1);
        ASSERT_NE(nx::handle_sync_svc(main, nx::svc::kSignalToAddress, 1), 0);
        ASSERT_EQ(main.x[0], 0u);
    };
    ASSERT_EQ(wait_for_waiters(reinterpret_cast<uint64_t>(&shared.gates[0]), kConsumers),
              kConsumers);
    ASSERT_EQ(wait_for_waiters(reinterpret_cast<uint64_t>(&shared.gates[1]), kProducers),
              kProducers);
    open_gate(&shared.gates[0]);
    ASSERT_EQ(wait_for_waiters(mutex, kConsumers), kConsumers);
    open_gate(&shared.gates[1]);
    ASSERT_EQ(wait_for_waiters(mutex, uint32_t{kThreads}), uint32_t{kThreads});
    GuestContext main{};
    main.x[0] = mutex;
    ASSERT_NE(nx::handle_sync_svc(main, nx::svc::kArbitrateUnlock, nx::kMainThreadHandle), 0);

    for (uint32_t handle : handles) {
        GuestContext ctx{};
        ctx.x[1] = reinterpret_cast<uint64_t>(&handle);
        ctx.x[2] = 1;
        ctx.x[3] = 120'000'000'000; // bounded: a lost wake fails here instead of hanging
        ASSERT_TRUE(nx::svc_wait_synchronization(ctx));
        ASSERT_EQ(ctx.x[0], 0u) << "guest thread " << handle << " never finished";
    }

    EXPECT_EQ(shared.consumed, uint64_t{kConsumers} * kIterations);
    EXPECT_EQ(shared.counter, 2 * uint64_t{kConsumers} * kIterations);
    EXPECT_EQ(shared.items, 0);
    EXPECT_EQ(shared.mutex, 0u);
    EXPECT_EQ(nx::guest_waiters_on(reinterpret_cast<uint64_t>(&shared.mutex)), 0u);
    EXPECT_EQ(nx::guest_waiters_on(reinterpret_cast<uint64_t>(&shared.key)), 0u);
    // The run only means something when both paths were taken.
    EXPECT_GE(shared.slow_locks.load(), kThreads);
    EXPECT_GE(shared.condition_waits.load(), int{kConsumers});
    std::printf("slow locks %d, condition waits %d\n", shared.slow_locks.load(),
                shared.condition_waits.load());

    for (uint32_t handle : handles) {
        GuestContext ctx{};
        ctx.x[0] = handle;
        ASSERT_TRUE(nx::svc_close_thread_handle(ctx));
    }
}

} // namespace
