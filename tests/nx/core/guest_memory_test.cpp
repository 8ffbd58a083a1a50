/*
 * Checks how host code reads guest memory without racing or faulting. A guarded heap read is
 * granted for a range inside the heap while write watching is on; it then reports the heap
 * generation and holds the heap lock shared until the matching end call. The lock itself is
 * stressed with readers and writers, and quiet reads are tried on pages that cannot be read.
 */
#include "nx/core/guest_layout.h"
#include "nx/core/guest_memory.h"
#include "nx/core/quiet_read.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace nx;

constexpr uint64_t kBase = layout::kHeapBase;
constexpr uint64_t kSize = 4 * layout::kHeapGranule;

// Sets the global guest memory fields without mapping a heap; the tests pass addresses to the
// range check and never read through them. The generation 7 is just a recognisable value. TearDown
// turns the watch off again, which the refusal test relies on.
struct WatchedHeap : ::testing::Test {
    void SetUp() override {
        guest_memory().heap_size = kSize;
        guest_memory().heap_generation = 7;
        guest_memory().write_watch = true;
    }
    void TearDown() override {
        guest_memory().write_watch = false;
        guest_memory().heap_size = 0;
    }
};

// Tries the lock from another thread, so a shared hold by the caller counts as someone else's. A
// successful try is released at once and leaves no trace.
bool exclusive_lock_free() {
    return std::async(std::launch::async,
                      [] {
                          bool got = guest_memory().heap_lock.try_lock();
                          if (got) guest_memory().heap_lock.unlock();
                          return got;
                      })
        .get();
}

TEST(GuardedHeapRead, RefusedWithoutWriteWatch) {
    uint64_t generation = 99;
    EXPECT_FALSE(begin_guarded_heap_read(kBase, 16, &generation));
    // A refusal leaves the caller's generation as it was and takes no lock.
    EXPECT_EQ(generation, 99u);
    EXPECT_TRUE(exclusive_lock_free());
}

TEST_F(WatchedHeap, RangesInsideTheHeapHoldTheLockShared) {
    // An empty range exactly at the heap's end is accepted, but one starting a byte later is not.
    // In the last row address plus length wraps round to kBase + 15, which looks in range unless
    // the check allows for overflow.
    struct Case {
        uint64_t address, length;
        bool ok;
    } cases[] = {
        {kBase, 16, true},
        {kBase, kSize, true},
        {kBase + kSize - 8, 8, true},
        {kBase + kSize, 0, true},
        {kBase + kSize - 8, 9, false},
        {kBase + kSize + 1, 0, false},
        {kBase - 8, 4, false},
        {kBase + 16, ~uint64_t{0}, false},
    };
    for (const Case& c : cases) {
        uint64_t generation = 0;
        bool ok = begin_guarded_heap_read(c.address, c.length, &generation);
        EXPECT_EQ(ok, c.ok) << std::hex << c.address << " +" << c.length;
        // The end call belongs to a successful begin only; after a refusal there is no shared hold
        // to give back.
        if (ok) {
            EXPECT_EQ(generation, 7u);
            EXPECT_FALSE(exclusive_lock_free());
            end_guarded_heap_read();
        }
        EXPECT_TRUE(exclusive_lock_free());
    }
}

// Each side announces itself in a counter while inside the lock and looks for the other side, so
// any overlap sets mixed. Two writers with 300 rounds each must finish all 600 despite four busy
// readers.
TEST(GuestHeapLock, WritersExcludeReadersAndEachOtherAndReadersShare) {
    nx::HeapLock lock;
    std::atomic<int> readers{0}, writers{0};
    std::atomic<bool> mixed{false};
    std::atomic<int> writes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                lock.lock_shared();
                readers.fetch_add(1);
                if (writers.load() != 0) mixed = true;
                readers.fetch_sub(1);
                lock.unlock_shared();
            }
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                lock.lock();
                if (writers.fetch_add(1) != 0 || readers.load() != 0) mixed = true;
                // Yielding while holding the lock gives readers a chance to slip in, and the
                // second look catches them.
                std::this_thread::yield();
                if (readers.load() != 0) mixed = true;
                writers.fetch_sub(1);
                ++writes;
                lock.unlock();
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(mixed) << "a writer shared the lock";
    EXPECT_EQ(writes.load(), 600);
    EXPECT_TRUE(lock.try_lock()) << "free after all left";
    lock.unlock();
    lock.lock_shared();
    EXPECT_FALSE(lock.try_lock());
    auto second = std::async(std::launch::async, [&] {
        lock.lock_shared();
        lock.unlock_shared();
    });
    // The time limit turns a blocked reader into a failed check. The unlock below then lets that
    // reader finish, so the future's destructor does not hang.
    EXPECT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a second reader gets in beside the first";
    lock.unlock_shared();
}

TEST(ReadGuestQuietly, UnreadablePagesFailQuietly) {
    auto* page = static_cast<uint64_t*>(
        VirtualAlloc(nullptr, 0x2000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(page, nullptr);
    page[0] = 0x1122334455667788;
    DWORD old = 0;
    VirtualProtect(reinterpret_cast<char*>(page) + 0x1000, 0x1000, PAGE_NOACCESS, &old);
    uint64_t value = 0;
    EXPECT_TRUE(read_guest_quietly(reinterpret_cast<uintptr_t>(page), &value, 8));
    EXPECT_EQ(value, 0x1122334455667788u);
    // The read starts four bytes before the protected page: half of it is readable, yet the whole
    // read must fail.
    EXPECT_FALSE(read_guest_quietly(reinterpret_cast<uintptr_t>(page) + 0xFFC, &value, 8));
    EXPECT_FALSE(read_guest_quietly(0x10, &value, 8));
    VirtualFree(page, 0, MEM_RELEASE);
}

} // namespace
