// The recursive lock: the owner's re-entry only counts, another thread is
// refused until the last unlock, many threads with nested holds lose no
// update, and a thread that went to sleep on the lock is woken by the unlock.
#include "nx/core/recursive_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using nx::RecursiveLock;
using Clock = std::chrono::steady_clock;

bool try_from_other_thread(RecursiveLock& lock) {
    bool got = false;
    std::thread([&] {
        got = lock.try_lock();
        if (got) lock.unlock();
    }).join();
    return got;
}

TEST(RecursiveLock, OwnerReentersAndOthersWaitForTheLastUnlock) {
    RecursiveLock lock;
    constexpr int kDepth = 4;
    for (int i = 0; i < kDepth; ++i) {
        if (i % 2)
            ASSERT_TRUE(lock.try_lock()) << "depth " << i;
        else
            lock.lock();
        EXPECT_TRUE(lock.held_by_this_thread());
    }
    for (int i = kDepth; i > 0; --i) {
        EXPECT_FALSE(try_from_other_thread(lock)) << "held at depth " << i;
        lock.unlock();
    }
    EXPECT_FALSE(lock.held_by_this_thread());
    EXPECT_TRUE(try_from_other_thread(lock));
    // Another thread's hold is no re-entry of this one's.
    std::atomic<bool> held{false}, release{false};
    std::thread other([&] {
        std::lock_guard<RecursiveLock> guard(lock);
        held = true;
        while (!release) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    EXPECT_FALSE(lock.try_lock());
    EXPECT_FALSE(lock.held_by_this_thread());
    release = true;
    other.join();
    ASSERT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(RecursiveLock, ManyThreadsWithNestedHoldsLoseNoUpdate) {
    RecursiveLock lock;
    constexpr int kThreads = 8, kRounds = 20000;
    uint64_t counter = 0; // guarded by the lock alone
    std::atomic<int> ready{0};
    std::atomic<bool> foreign_hold{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int r = 0; r < kRounds; ++r) {
                std::unique_lock<RecursiveLock> outer(lock, std::defer_lock);
                if ((r + t) % 3 == 0) {
                    while (!outer.try_lock()) std::this_thread::yield();
                } else {
                    outer.lock();
                }
                const uint64_t before = counter;
                {
                    std::lock_guard<RecursiveLock> inner(lock);
                    ++counter;
                    if (r % 7 == 0) {
                        std::lock_guard<RecursiveLock> deeper(lock);
                        ++counter;
                    }
                }
                // Still held after the inner unlocks: nobody else counted.
                if (counter != before + 1 + (r % 7 == 0) || !lock.held_by_this_thread())
                    foreign_hold = true;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(foreign_hold);
    constexpr uint64_t kSevenths = (kRounds + 6) / 7;
    EXPECT_EQ(counter, uint64_t{kThreads} * (kRounds + kSevenths));
}

TEST(RecursiveLock, ASleepingWaiterIsWokenByTheUnlock) {
    RecursiveLock lock;
    lock.lock();
    lock.lock();
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        lock.lock();
        got = true;
        lock.unlock();
    });
    // The waiter spins briefly, then marks the lock and sleeps.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!lock.sleepers_marked() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Not an ASSERT: the waiter must still be let through and joined.
    EXPECT_TRUE(lock.sleepers_marked()) << "the waiter never went to sleep";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got);
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got) << "taken while held once more";
    lock.unlock();
    while (!got && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!got) {
        waiter.detach();
        FAIL() << "the waiter was not woken";
    }
    waiter.join();
    EXPECT_FALSE(lock.sleepers_marked());
    ASSERT_TRUE(try_from_other_thread(lock));
}

} // namespace
