// Lock arbitration, condition keys and the address arbiter through their
// kernel-call handlers, with host threads standing in for guest threads.
#include "nx/core/sync.h"

#include "nx/core/svc_numbers.h"
#include "nx/core/svc_result.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

#include <windows.h>

namespace {

using nx::GuestContext;

// Passed on as 64 one bits. A wait with it ends only through a signal or an immediate result, so a
// test that uses it must wake its threads before joining them.
constexpr int64_t kForever = -1;

uint64_t addr(const void* p) {
    return reinterpret_cast<uint64_t>(p);
}

// Polls until cond holds; bounded so that a lost wake fails instead of hanging.
bool eventually(const std::function<bool()>& cond) {
    // At least 30 seconds in all, since each round sleeps for a millisecond or more; the condition
    // is tried once more after the last sleep.
    for (int i = 0; i < 30000; ++i) {
        if (cond()) return true;
        Sleep(1);
    }
    return cond();
}

// One kernel call through the synchronisation stage: X0.. from args, the
// result from X0.
uint32_t sync_call(uint32_t number, std::initializer_list<uint64_t> args,
                   uint32_t current_handle = 1) {
    // Registers that args does not name stay 0. The list is not checked against the size of the
    // register array.
    GuestContext ctx{};
    size_t r = 0;
    for (uint64_t a : args) ctx.x[r++] = a;
    // A non-zero return means that the stage recognised the call number; the call's own result is
    // in X0 and is left to the caller to judge.
    EXPECT_NE(nx::handle_sync_svc(ctx, number, current_handle), 0);
    return static_cast<uint32_t>(ctx.x[0]);
}

// The tag is also given as the calling thread's handle, which is how host threads pass for
// different guest threads. X0 is 0 even when another tag holds the word.
uint32_t lock(uint32_t* word, uint32_t tag) {
    return sync_call(nx::svc::kArbitrateLock, {0, addr(word), tag}, tag);
}

// Runs with the default handle 1 whichever tag is in the word; the tests rely on the release
// working from threads that locked with 201 or 202.
uint32_t unlock(uint32_t* word) {
    return sync_call(nx::svc::kArbitrateUnlock, {addr(word)});
}

// Tag and calling handle are separate so that a test can send a tag that does not belong to the
// caller.
uint32_t wait_key(uint32_t* mutex, uint32_t* key, uint32_t tag, int64_t timeout,
                  uint32_t current_handle) {
    return sync_call(nx::svc::kWaitProcessWideKeyAtomic,
                     {addr(mutex), addr(key), tag, static_cast<uint64_t>(timeout)}, current_handle);
}

// The count goes through uint32_t, so -1 arrives as 0xFFFFFFFF with the upper half of X1 clear.
uint32_t signal_key(uint32_t* key, int32_t count) {
    return sync_call(nx::svc::kSignalProcessWideKey, {addr(key), static_cast<uint32_t>(count)});
}

uint32_t wait_address(uint64_t address, uint32_t type, uint64_t value, int64_t timeout) {
    return sync_call(nx::svc::kWaitForAddress,
                     {address, type, value, static_cast<uint64_t>(timeout)});
}

uint32_t signal_address(uint64_t address, uint32_t type, uint32_t value, int32_t count) {
    return sync_call(nx::svc::kSignalToAddress,
                     {address, type, value, static_cast<uint32_t>(count)});
}

// An atomic read, because the handlers may change the word from other threads while the test looks
// at it.
uint32_t load(const uint32_t* word) {
    return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}

TEST(ArbitrateLock, FreeWordIsTakenWithoutTheWaitersBit) {
    alignas(4) uint32_t word = 0;
    EXPECT_EQ(lock(&word, 201), 0u);
    // Compares the full word, so a waiters bit set without need would show up here.
    EXPECT_EQ(word, 201u);
    // The owner asking again is already done.
    EXPECT_EQ(lock(&word, 201), 0u);
    EXPECT_EQ(word, 201u);
    EXPECT_EQ(unlock(&word), 0u);
    EXPECT_EQ(word, 0u);
}

TEST(ArbitrateLock, UnlockHandsTheWordToTheLongestWaiter) {
    alignas(4) uint32_t word = 1; // held by the main thread's tag
    std::atomic<int> owner{0};
    // Keeps thread a holding the word until the handover has been checked; otherwise it could pass
    // the word on to b before the test reads it.
    std::atomic<bool> release_a{false};
    std::thread a([&] {
        EXPECT_EQ(lock(&word, 201), 0u);
        owner = 201;
        while (!release_a) Sleep(1);
        unlock(&word);
    });
    // Thread b starts only after a is queued. Without this step either could be first and the
    // expected owner would be a matter of chance.
    ASSERT_TRUE(eventually([&] { return nx::guest_waiters_on(addr(&word)) == 1; }));
    // The waiter itself marks the held word: 1 becomes 0x40000001.
    EXPECT_EQ(load(&word), 1u | nx::kMutexWaitersBit);
    std::thread b([&] {
        EXPECT_EQ(lock(&word, 202), 0u);
        owner = 202;
        unlock(&word);
    });
    ASSERT_TRUE(eventually([&] { return nx::guest_waiters_on(addr(&word)) == 2; }));

    // The unlock writes the next owner's tag into the word before it returns, so the next line can
    // check it without waiting for thread a to run.
    unlock(&word);
    EXPECT_EQ(load(&word), 201u | nx::kMutexWaitersBit) << "two waiters: the earlier one, bit 30";
    ASSERT_TRUE(eventually([&] { return owner == 201; }));
    release_a = true;
    ASSERT_TRUE(eventually([&] { return owner == 202; }));
    a.join();
    b.join();
    EXPECT_EQ(load(&word), 0u);
    EXPECT_EQ(nx::guest_waiters_on(addr(&word)), 0u);
}

// The counterpart to the test above: once the only waiter has been taken off the queue nobody is
// left, so the word is exactly 205.
TEST(ArbitrateLock, OneWaiterGetsTheWordWithoutTheBit) {
    alignas(4) uint32_t word = 1;
    std::atomic<bool> got{false};
    std::atomic<bool> release{false};
    std::thread a([&] {
        lock(&word, 205);
        got = true;
        while (!release) Sleep(1);
        unlock(&word);
    });
    ASSERT_TRUE(eventually([&] { return nx::guest_waiters_on(addr(&word)) == 1; }));
    unlock(&word);
    EXPECT_EQ(load(&word), 205u);
    ASSERT_TRUE(eventually([&] { return got.load(); }));
    release = true;
    a.join();
    EXPECT_EQ(load(&word), 0u);
}

TEST(ConditionKey, SignalOfOneWakesExactlyOne) {
    alignas(4) uint32_t mutex = 0;
    alignas(4) uint32_t key = 0;
    std::atomic<int> woken{0};
    // The wait gives up the mutex while it is parked, which lets the second thread lock it and
    // park as well. On return the mutex is held again, so the waiter has to unlock it. The compare
    // is masked because the other thread may have set the waiters bit.
    auto waiter = [&](uint32_t tag) {
        EXPECT_EQ(lock(&mutex, tag), 0u);
        EXPECT_EQ(wait_key(&mutex, &key, tag, kForever, tag), 0u);
        EXPECT_EQ(load(&mutex) & nx::kMutexTagMask, tag) << "woken with the mutex held";
        ++woken;
        unlock(&mutex);
    };
    std::thread a(waiter, 210);
    std::thread b(waiter, 211);
    ASSERT_TRUE(eventually([&] { return nx::guest_waiters_on(addr(&key)) == 2; }));
    // The key is a flag and not a count: with two waiters it is still 1.
    EXPECT_EQ(load(&key), 1u);

    EXPECT_EQ(signal_key(&key, 1), 0u);
    EXPECT_EQ(load(&key), 1u) << "one waiter is left";
    ASSERT_TRUE(eventually([&] { return woken == 1; }));
    EXPECT_EQ(nx::guest_waiters_on(addr(&key)), 1u);

    // A count of -1 wakes all that remain, and with nobody left the key drops to 0.
    EXPECT_EQ(signal_key(&key, -1), 0u);
    EXPECT_EQ(load(&key), 0u);
    a.join();
    b.join();
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(load(&mutex), 0u);
}

TEST(ConditionKey, TimeoutReacquiresAndWrongTagIsRefused) {
    alignas(4) uint32_t mutex = 0;
    alignas(4) uint32_t key = 0;
    lock(&mutex, 1);
    // The timeout is in nanoseconds, so this parks for 15 ms. The mutex has to be held again
    // afterwards even though the wait failed.
    EXPECT_EQ(wait_key(&mutex, &key, 1, 15'000'000, 1), nx::kResultTimedOut);
    EXPECT_EQ(load(&mutex), 1u);
    EXPECT_EQ(signal_key(&key, 1), 0u);
    EXPECT_EQ(load(&key), 0u) << "no waiter remains";
    // The tag 200 does not match calling handle 1. The refusal must come at once, since a parked
    // wait without limit would hang the test, and the mutex must stay with its owner.
    EXPECT_EQ(wait_key(&mutex, &key, 200, kForever, 1), nx::kResultInvalidHandle);
    EXPECT_EQ(load(&mutex), 1u);
    unlock(&mutex);
}

TEST(WaitForAddress, ImmediateOutcomes) {
    // Two 8-byte words keep base + 2 and base + 4 inside the array, so those cases fail on
    // alignment alone.
    alignas(8) static uint64_t words[2];
    const uint64_t base = addr(words);
    // Type 0 waits while the word is less than the value, type 1 does the same but decrements
    // first, type 2 waits while equal and type 3 compares 64 bits. A timed-out result shows that
    // the condition held. For 0xFFFFFFFF against 0 it holds only because the word is read as -1.
    // With type 1 and timeout 0 the decrement remains, 4 to 3.
    struct Case {
        const char* name;
        uint64_t address;
        uint32_t type;
        uint32_t word;
        uint64_t value;
        int64_t timeout;
        uint32_t result;
        uint32_t word_after;
    } const cases[] = {
        {"type 4", base, 4, 0, 0, 0, nx::kResultInvalidCombination, 0},
        {"unaligned", base + 2, 0, 0, 0, 0, nx::kResultInvalidAddress, 0},
        {"64-bit unaligned", base + 4, 3, 0, 0, 0, nx::kResultInvalidAddress, 0},
        {"null", 0, 0, 0, 0, 0, nx::kResultInvalidMemory, 0},
        {"less than: not less", base, 0, 5, 5, kForever, nx::kResultInvalidState, 5},
        {"less than: signed compare", base, 0, 0xFFFFFFFF, 0, 0, nx::kResultTimedOut, 0xFFFFFFFF},
        {"less than, timeout 0", base, 0, 4, 5, 0, nx::kResultTimedOut, 4},
        {"decrement, timeout 0", base, 1, 4, 5, 0, nx::kResultTimedOut, 3},
        {"decrement: not less", base, 1, 5, 5, kForever, nx::kResultInvalidState, 5},
        {"equal: differs", base, 2, 5, 4, kForever, nx::kResultInvalidState, 5},
        {"equal, timeout 0", base, 2, 5, 5, 0, nx::kResultTimedOut, 5},
        {"equal, short timeout", base, 2, 5, 5, 10'000'000, nx::kResultTimedOut, 5},
        {"64-bit equal: differs", base, 3, 5, 6, kForever, nx::kResultInvalidState, 5},
        {"64-bit equal, timeout 0", base, 3, 5, 5, 0, nx::kResultTimedOut, 5},
    };
    for (const Case& c : cases) {
        // Sets all 64 bits, so the upper half is 0 and the 64-bit cases compare plain 5 with 5 or
        // 6.
        words[0] = c.word;
        EXPECT_EQ(wait_address(c.address, c.type, c.value, c.timeout), c.result) << c.name;
        EXPECT_EQ(words[0], c.word_after) << c.name;
    }
}

TEST(SignalToAddress, ImmediateOutcomes) {
    alignas(8) static uint32_t word;
    const uint64_t base = addr(&word);
    // Types 1 and 2 compare the word with the value and so refuse a null address, while type 0
    // accepts it. With nobody waiting, type 2 raises the word by one, 7 to 8, as type 1 does.
    struct Case {
        const char* name;
        uint64_t address;
        uint32_t type;
        uint32_t word;
        uint32_t value;
        int32_t count;
        uint32_t result;
        uint32_t word_after;
    } const cases[] = {
        {"type 3", base, 3, 0, 0, 1, nx::kResultInvalidCombination, 0},
        {"unaligned", base + 1, 0, 0, 0, 1, nx::kResultInvalidAddress, 0},
        {"null with type 1", 0, 1, 0, 0, 1, nx::kResultInvalidMemory, 0},
        {"null with type 2", 0, 2, 0, 0, 1, nx::kResultInvalidMemory, 0},
        {"null with type 0", 0, 0, 0, 0, 1, 0, 0},
        {"plain signal", base, 0, 9, 0, 1, 0, 9},
        {"increment when equal", base, 1, 7, 7, 1, 0, 8},
        {"increment: differs", base, 1, 6, 7, 1, nx::kResultInvalidState, 6},
        {"modify, nobody waits", base, 2, 7, 7, 1, 0, 8},
        {"modify: differs", base, 2, 6, 7, 1, nx::kResultInvalidState, 6},
    };
    for (const Case& c : cases) {
        word = c.word;
        EXPECT_EQ(signal_address(c.address, c.type, c.value, c.count), c.result) << c.name;
        EXPECT_EQ(word, c.word_after) << c.name;
    }
}

// Starts n threads waiting until the word differs from value; returns once
// all of them are linked.
struct AddressWaiters {
    std::vector<std::thread> threads;
    std::atomic<int> woken{0};

    // The word must equal value on entry, or the waits return at once with an error. Failures are
    // recorded with EXPECT because the ASSERT macros cannot be used in a constructor.
    AddressWaiters(uint32_t* word, uint32_t value, int n) {
        for (int i = 0; i < n; ++i)
            threads.emplace_back([this, word, value] {
                EXPECT_EQ(wait_address(addr(word), 2, value, kForever), 0u);
                ++woken;
            });
        EXPECT_TRUE(eventually([&] { return nx::guest_waiters_on(addr(word)) == uint32_t(n); }));
    }
    // Joins before the members are destroyed, since the threads still write to woken. A test must
    // have woken all of them by the end of the scope or this blocks for good.
    ~AddressWaiters() {
        for (auto& t : threads) t.join();
    }
};

TEST(SignalToAddress, ModifyByWaitingCount) {
    alignas(4) uint32_t word = 7;
    {
        AddressWaiters waiters(&word, 7, 3);
        // Three waiters against a count of 2 leave the word at 7 and wake two. The second call
        // finds one waiter, which is within the count, so the word goes to 6.
        EXPECT_EQ(signal_address(addr(&word), 2, 7, 2), 0u);
        EXPECT_EQ(load(&word), 7u) << "more waiters than the count: the word stays";
        ASSERT_TRUE(eventually([&] { return waiters.woken == 2; }));
        EXPECT_EQ(nx::guest_waiters_on(addr(&word)), 1u);
        EXPECT_EQ(signal_address(addr(&word), 2, 7, 2), 0u);
        EXPECT_EQ(load(&word), 6u) << "no more waiters than the count: one less";
    }
    {
        AddressWaiters waiters(&word, 6, 2);
        EXPECT_EQ(signal_address(addr(&word), 2, 6, 0), 0u);
        EXPECT_EQ(load(&word), 5u) << "count 0 wakes everyone: one less";
    }
    {
        // Type 0 only wakes: the value 0 is not compared with the word, which stays at 5.
        AddressWaiters waiters(&word, 5, 2);
        EXPECT_EQ(signal_address(addr(&word), 0, 0, -1), 0u);
        EXPECT_EQ(load(&word), 5u);
    }
}

TEST(SignalToAddress, IncrementWakesUpToCount) {
    alignas(4) uint32_t word = 3;
    AddressWaiters waiters(&word, 3, 3);
    EXPECT_EQ(signal_address(addr(&word), 1, 3, 1), 0u);
    EXPECT_EQ(load(&word), 4u);
    ASSERT_TRUE(eventually([&] { return waiters.woken == 1; }));
    // The word is now 4 and no longer equals 3, yet two threads stay parked: a change of the word
    // alone wakes nobody.
    EXPECT_EQ(nx::guest_waiters_on(addr(&word)), 2u);
    EXPECT_EQ(signal_address(addr(&word), 0, 0, 0), 0u) << "count 0 wakes everyone";
}

TEST(WaitForAddress, LessThanWaiterWakesOnSignal) {
    alignas(4) uint32_t word = 0;
    // Starts as a value that is not success, so the 0 at the end must come from the wait.
    std::atomic<uint32_t> result{~0u};
    // 0 is less than 1, so the word is decremented to 0xFFFFFFFF and the thread parks.
    std::thread t([&] { result = wait_address(addr(&word), 1, 1, kForever); });
    ASSERT_TRUE(eventually([&] { return nx::guest_waiters_on(addr(&word)) == 1; }));
    EXPECT_EQ(load(&word), 0xFFFFFFFFu) << "decremented before waiting";
    EXPECT_EQ(signal_address(addr(&word), 0, 0, 1), 0u);
    t.join();
    EXPECT_EQ(result.load(), 0u);
}

// Timed waits that park and time out, on this thread and on two fibers:
// blocking takes no kernel object, so none is made per wait, per fiber or
// left behind by a deleted fiber.
void timed_out_waits(uint32_t* word, uint32_t* results) {
    // The word is 0 and type 2 waits while it equals 0, so each call parks for its full
    // millisecond. Results are stored for the caller to check.
    for (int k = 0; k < 3; ++k) results[k] = wait_address(addr(word), 2, 0, 1'000'000);
}

struct FiberWaits {
    void* main_fiber = nullptr;
    uint32_t* word = nullptr;
    uint32_t results[3] = {};
};

void __stdcall wait_on_fiber(void* p) {
    auto* s = static_cast<FiberWaits*>(p);
    timed_out_waits(s->word, s->results);
    // The fiber has to switch away here, because a fiber function that returns ends the thread it
    // runs on.
    SwitchToFiber(s->main_fiber);
}

DWORD handle_count() {
    DWORD count = 0;
    EXPECT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &count));
    return count;
}

TEST(GuestWait, BlockingHoldsNoKernelObject) {
    alignas(4) uint32_t word = 0;
    uint32_t results[3] = {};
    FiberWaits waits;
    waits.word = &word;
    // A thread must itself be a fiber before it may switch to one. The handle count is taken after
    // this step so that the conversion is not part of the comparison.
    waits.main_fiber = ConvertThreadToFiber(nullptr);
    ASSERT_NE(waits.main_fiber, nullptr);
    const DWORD before = handle_count();
    timed_out_waits(&word, results);
    for (int i = 0; i < 2; ++i) {
        void* fiber = CreateFiber(0, &wait_on_fiber, &waits);
        ASSERT_NE(fiber, nullptr);
        // Comes back when the fiber has finished its three waits, so the results are complete and
        // the fiber is idle when it is deleted.
        SwitchToFiber(fiber);
        DeleteFiber(fiber);
        for (uint32_t r : waits.results) EXPECT_EQ(r, nx::kResultTimedOut);
    }
    EXPECT_EQ(handle_count(), before);
    // Turns the thread back into a plain one, so that later tests in the process can convert it
    // again.
    ConvertFiberToThread();
    for (uint32_t r : results) EXPECT_EQ(r, nx::kResultTimedOut);
}

} // namespace
