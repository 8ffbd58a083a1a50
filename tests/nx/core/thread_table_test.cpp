// Guest thread records, waits, cancellation, priorities and core masks,
// driven through the kernel-call handlers on fixture contexts.
#include "nx/core/thread.h"
#include "nx/core/thread_sleep.h"
#include "nx/core/thread_switches.h"

#include "nx/core/os.h"

#include "guest/guest_functions.h"
#include "nx/core/svc_numbers.h"
#include "nx/core/svc_result.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include <windows.h>

namespace {

using nx::GuestContext;

// Made-up guest addresses, 16 bytes apart, one for each guest function body below. They serve as
// keys: create() passes one as the entry point, and the functions table pairs it with the host
// function to run. A new body needs both a constant here and a row there.
constexpr uint64_t kReturnAt = 0x7000a10000;
constexpr uint64_t kExitAt = 0x7000a10010;
constexpr uint64_t kWaitForeverAt = 0x7000a10020;
constexpr uint64_t kReportCoreAt = 0x7000a10030;
constexpr uint64_t kSnapshotAt = 0x7000a10040;

// Shared by the threads that create() makes, even when many exist at once. That works because the
// bodies below are host functions that do not store through the guest SP. The array is 16-byte
// aligned and its size is a multiple of 16, so its end is a properly aligned AArch64 stack top.
alignas(16) uint8_t guest_stack[0x4000];

void returns_at_once(GuestContext*) {}

// On a created thread svc_exit_thread ends the thread inside the call, so the failure is recorded
// only if control comes back. On a main-thread context the same call does return, with false.
void exits_thread(GuestContext* ctx) {
    nx::svc_exit_thread(*ctx);
    ADD_FAILURE() << "ExitThread returned";
}

// X0 on entry: a BlockedWait; the thread waits without limit on its handles
// (none, or handles that are never signalled) and stores the result.
struct BlockedWait {
    // Starts as all ones, so a wait that never stored its answer cannot be mistaken for success,
    // which is 0.
    std::atomic<uint64_t> result{~uint64_t{0}};
    std::vector<uint32_t> handles;
};

// The BlockedWait belongs to the test that created the thread and is written after the wait ends.
// The test therefore has to see the thread finish before the object goes out of scope.
void waits_forever(GuestContext* ctx) {
    auto* wait = reinterpret_cast<BlockedWait*>(ctx->x[0]);
    ctx->x[1] = reinterpret_cast<uint64_t>(wait->handles.data());
    ctx->x[2] = wait->handles.size();
    // All ones is -1 as a signed time-out, which means no limit.
    ctx->x[3] = ~uint64_t{0};
    nx::svc_wait_synchronization(*ctx);
    wait->result.store(ctx->x[0]);
}

// X0 on entry: where to store GetCurrentProcessorNumber's answer.
void reports_core(GuestContext* ctx) {
    // The pointer has to be taken out of X0 before the call, because the call puts its answer in
    // the same register.
    auto* out = reinterpret_cast<std::atomic<uint64_t>*>(ctx->x[0]);
    nx::svc_get_current_processor_number(*ctx);
    out->store(ctx->x[0]);
}

// What a guest thread finds at its entry: its context and its TLS page's
// link word.
struct EntrySnapshot {
    // Copied by value, so the test can still look at the entry state after the thread and its
    // context have gone.
    GuestContext context;
    uint64_t tls_link;
};
// Written by the guest thread and read by the test without a lock. The test reads it only after
// finish() has waited for the thread to end, and that wait orders the two.
EntrySnapshot entry_snapshot;

void snapshots_entry(GuestContext* ctx) {
    entry_snapshot.context = *ctx;
    // The guest address in tpidrro_el0 is used directly as a host pointer, so the TLS page has to
    // be mapped at that very address.
    entry_snapshot.tls_link = *reinterpret_cast<const uint64_t*>(ctx->tpidrro_el0 + 0x1F8);
}

// Built during static initialisation, so the addresses are known before a test creates its first
// thread.
const nx::fixture::GuestFunctions functions{{kReturnAt, &returns_at_once},
                                            {kExitAt, &exits_thread},
                                            {kWaitForeverAt, &waits_forever},
                                            {kReportCoreAt, &reports_core},
                                            {kSnapshotAt, &snapshots_entry}};

// A zeroed context names no owner_thread, unlike the context a created thread receives, so calls
// made with it count as the main thread's.
GuestContext main_context() {
    GuestContext ctx{};
    return ctx;
}

// CreateThread; returns X0 and stores the handle.
uint32_t create(uint64_t entry, uint64_t argument, uint32_t* handle, int32_t priority = 44,
                int32_t core = 0) {
    // Registers follow the CreateThread call: X1 entry, X2 argument, X3 stack top, X4 priority, X5
    // core. The handler's bool only says that the call was served; success or failure of the call
    // itself is in X0, which is what the helpers here return.
    GuestContext ctx = main_context();
    ctx.x[1] = entry;
    ctx.x[2] = argument;
    // Stacks grow downwards, so the thread gets the address just past the array and not its start.
    ctx.x[3] = reinterpret_cast<uint64_t>(guest_stack + sizeof guest_stack);
    ctx.x[4] = static_cast<uint32_t>(priority);
    // Going through uint32_t leaves the upper half of the register zero, as a write to W5 would:
    // -2 arrives as 0xFFFFFFFE, not sign-extended to 64 bits.
    ctx.x[5] = static_cast<uint32_t>(core);
    EXPECT_TRUE(nx::svc_create_thread(ctx));
    // On failure the caller's handle keeps its old value. Tests that expect a failure pass
    // nullptr.
    if (ctx.x[0] == 0 && handle) *handle = static_cast<uint32_t>(ctx.x[1]);
    return static_cast<uint32_t>(ctx.x[0]);
}

uint32_t start(uint32_t handle) {
    GuestContext ctx = main_context();
    ctx.x[0] = handle;
    EXPECT_TRUE(nx::svc_start_thread(ctx));
    return static_cast<uint32_t>(ctx.x[0]);
}

uint32_t close_handle(uint32_t handle) {
    GuestContext ctx = main_context();
    ctx.x[0] = handle;
    EXPECT_TRUE(nx::svc_close_thread_handle(ctx));
    return static_cast<uint32_t>(ctx.x[0]);
}

// The index means something only when result is 0. x1_untouched is for the failing cases, where X1
// must still hold the address that was passed in.
struct WaitOutcome {
    uint32_t result;
    uint64_t index;
    bool x1_untouched;
};

// The handles are taken by value, so their storage stays alive for the whole call, also when the
// caller passes a braced list.
WaitOutcome wait_on(std::vector<uint32_t> handles, int64_t timeout_ns,
                    GuestContext ctx = main_context()) {
    // An empty vector may give a null data pointer. A recognisable non-zero number is passed
    // instead, so that a handler which clears X1 on a time-out would be noticed. With a count of 0
    // there is nothing to read at that address.
    const uint64_t address =
        handles.empty() ? 0xABCDEF : reinterpret_cast<uint64_t>(handles.data());
    ctx.x[1] = address;
    ctx.x[2] = handles.size();
    ctx.x[3] = static_cast<uint64_t>(timeout_ns);
    EXPECT_TRUE(nx::svc_wait_synchronization(ctx));
    // Index and address share X1: success replaces the address with the position of the signalled
    // handle, so both fields are read from the one register.
    return {static_cast<uint32_t>(ctx.x[0]), ctx.x[1], ctx.x[1] == address};
}

// 60 seconds in nanoseconds. A thread that hangs shows up as a timed-out wait instead of stopping
// the whole test run.
constexpr int64_t kLongWait = 60'000'000'000; // bounded, never expected to run out

// Runs a created thread to its end and frees its record.
void finish(uint32_t handle) {
    // The order matters: a closed handle can no longer be waited on, so the wait comes before the
    // close. A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_EQ(start(handle), 0u);
    EXPECT_EQ(wait_on({handle}, kLongWait).result, 0u);
    EXPECT_EQ(close_handle(handle), 0u);
}

// Needs an empty thread table at the start, since it expects the handles 200 to 263 in order.
// Tests that create threads must therefore finish and close them, whatever order they run in.
TEST(GuestThreads, SixtyFifthThreadFailsAndAFreedRecordIsReused) {
    std::vector<uint32_t> handles;
    for (uint32_t i = 0; i < nx::kGuestThreadCount; ++i) {
        uint32_t handle = 0;
        ASSERT_EQ(create(kReturnAt, 0, &handle), 0u) << i;
        handles.push_back(handle);
    }
    for (uint32_t i = 0; i < handles.size(); ++i) EXPECT_EQ(handles[i], 200 + i);
    EXPECT_EQ(create(kReturnAt, 0, nullptr), nx::kResultOutOfResource);
    // Reported as the last used index plus one: records 0 to 63 are taken, so the answer is 64.
    EXPECT_EQ(nx::highest_guest_slot_in_use(), 64u);

    // A closed record whose thread has not ended yet is not free.
    const uint32_t victim = handles[5];
    EXPECT_EQ(close_handle(victim), 0u);
    EXPECT_EQ(close_handle(victim), nx::kResultInvalidHandle);
    EXPECT_EQ(create(kReturnAt, 0, nullptr), nx::kResultOutOfResource);
    EXPECT_EQ(start(victim), nx::kResultInvalidHandle);

    // Once the thread has ended, its record (and handle number) comes back.
    HANDLE thread = nx::guest_thread_slot(5).thread;
    // The handle is closed, so StartThread refuses it. The host thread was created suspended, and
    // resuming it directly is the one way left here to let it run to its end.
    ResumeThread(thread);
    EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    uint32_t again = 0;
    // Record 5 is the only free one in a full table, so the new thread must get handle 205 again.
    // Its body ends through ExitThread, so that way of ending is also run on a reused record.
    ASSERT_EQ(create(kExitAt, 0, &again), 0u);
    EXPECT_EQ(again, victim);
    handles[5] = again;

    for (uint32_t handle : handles) finish(handle);
}

TEST(GuestThreads, ANewThreadStartsWithItsEntryArgumentStackAndTlsPage) {
    uint32_t handle = 0;
    ASSERT_EQ(create(kSnapshotAt, 0x1234, &handle), 0u);
    finish(handle);
    // Handles are the record index plus the first handle number, so handle 200 is record 0.
    const uint32_t i = handle - nx::kFirstGuestThreadHandle;
    // Each record has its own TLS page, 0x10000 apart: record 0 has 0x3100010000, record 1 has
    // 0x3100020000.
    const uint64_t tls = 0x3100010000 + uint64_t{i} * 0x10000;
    const GuestContext& c = entry_snapshot.context;
    EXPECT_EQ(c.x[0], 0x1234u);
    for (int r = 1; r < 31; ++r) EXPECT_EQ(c.x[r], 0u) << "X" << r;
    EXPECT_EQ(c.sp, reinterpret_cast<uint64_t>(guest_stack + sizeof guest_stack));
    EXPECT_EQ(c.tpidr_el0, tls);
    EXPECT_EQ(c.tpidrro_el0, tls);
    EXPECT_EQ(c.owner_thread, &nx::guest_thread_slot(i));
    // The word at 0x1F8 points to 0x200 in the same page, so for record 0 it holds 0x3100010200.
    EXPECT_EQ(entry_snapshot.tls_link, tls + 0x200);
}

TEST(GuestThreads, ProgressLinesNameTheHandle) {
    testing::internal::CaptureStdout();
    uint32_t handle = 0;
    ASSERT_EQ(create(kReturnAt, 0, &handle), 0u);
    ASSERT_EQ(start(handle), 0u);
    // The capture ends as soon as StartThread has returned, so both lines must have been printed
    // within the calls themselves and not later by the new thread.
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string id = std::to_string(handle);
    EXPECT_EQ(out, "Created guest thread " + id + "\nStarted guest thread " + id + "\n");
    EXPECT_EQ(wait_on({handle}, kLongWait).result, 0u);
    EXPECT_EQ(close_handle(handle), 0u);

    // A start the kernel refuses reports no progress.
    testing::internal::CaptureStdout();
    // 263 is the highest thread handle, 200 + 63. Its record is free here because this test holds
    // only one thread.
    EXPECT_EQ(start(263), nx::kResultInvalidHandle);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(GuestThreads, ExitedThreadIsSignalledAndReportsItsFirstIndex) {
    uint32_t exited = 0;
    uint32_t returned = 0;
    ASSERT_EQ(create(kExitAt, 0, &exited), 0u);
    ASSERT_EQ(create(kReturnAt, 0, &returned), 0u);
    ASSERT_EQ(start(exited), 0u);
    ASSERT_EQ(start(returned), 0u);
    ASSERT_EQ(wait_on({exited}, kLongWait).result, 0u);
    ASSERT_EQ(wait_on({returned}, kLongWait).result, 0u);

    // Still live for waits until the handle is closed; a repeat names its first place.
    const WaitOutcome again = wait_on({returned, exited, exited}, 0);
    EXPECT_EQ(again.result, 0u);
    EXPECT_EQ(again.index, 0u);
    const WaitOutcome twice = wait_on({exited, exited}, 0);
    EXPECT_EQ(twice.result, 0u);
    EXPECT_EQ(twice.index, 0u);

    EXPECT_EQ(close_handle(exited), 0u);
    EXPECT_EQ(close_handle(returned), 0u);
    EXPECT_EQ(wait_on({exited}, 0).result, nx::kResultInvalidHandle);
}

TEST(GuestThreads, WaitEdgeCases) {
    // A manual-reset event: a successful wait leaves it signalled, so its state changes only where
    // the loop sets or resets it.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Handle 100 now stands for this host event. Handle 101 is left unregistered for the row that
    // needs an event handle with nothing behind it.
    nx::set_host_event_for_handle(100, event);
    // One more than the 64 handles a wait accepts. Each entry is a valid handle, so the count
    // alone must cause the failure.
    std::vector<uint32_t> too_many(65, 100);

    struct Case {
        const char* name;
        std::vector<uint32_t> handles;
        int64_t timeout;
        bool signal_first;
        uint32_t result;
        uint64_t index; // checked on success
    };
    // The last row names one event twice. Win32's WaitForMultipleObjects refuses a list with
    // duplicates, so such a list cannot be handed to it unchanged.
    const Case cases[] = {
        {"count 0, timeout 0", {}, 0, false, nx::kResultTimedOut, 0},
        {"count 0, short timeout", {}, 20'000'000, false, nx::kResultTimedOut, 0},
        {"65 handles", too_many, 0, false, nx::kResultTooManyHandles, 0},
        {"unknown handle", {150}, 0, false, nx::kResultInvalidHandle, 0},
        {"unregistered event", {101}, 0, false, nx::kResultInvalidHandle, 0},
        {"free thread record", {263}, 0, false, nx::kResultInvalidHandle, 0},
        {"event not signalled, timeout 0", {100}, 0, false, nx::kResultTimedOut, 0},
        {"event not signalled, short timeout", {100}, 20'000'000, false, nx::kResultTimedOut, 0},
        {"event signalled", {100}, 0, true, 0, 0},
        {"event signalled twice over", {100, 100}, -1, true, 0, 0},
    };
    for (const Case& c : cases) {
        if (c.signal_first) SetEvent(event);
        const WaitOutcome got = wait_on(c.handles, c.timeout);
        // Resetting after each row keeps a signal from leaking into the next one.
        ResetEvent(event);
        EXPECT_EQ(got.result, c.result) << c.name;
        if (c.result == 0)
            EXPECT_EQ(got.index, c.index) << c.name;
        else
            EXPECT_TRUE(got.x1_untouched) << c.name;
    }
    // Unregistered before it is closed, so the table does not keep a dead host handle, and handle
    // 100 is free for the other tests that use it.
    nx::set_host_event_for_handle(100, nullptr);
    CloseHandle(event);
}

TEST(GuestThreads, PreCancelledWaitEndsWithoutBlocking) {
    GuestContext ctx = main_context();
    // The pseudo-handle means the calling thread, so the test cancels its own next wait before
    // that wait begins.
    ctx.x[0] = nx::kCurrentThreadPseudoHandle;
    ASSERT_TRUE(nx::svc_cancel_synchronization(ctx));
    EXPECT_EQ(ctx.x[0], 0u);
    // A zero time-out never reaches the cancel check: the cancel stays pending.
    EXPECT_EQ(wait_on({}, 0).result, nx::kResultTimedOut);
    // No handles and no time limit: only the pending cancel can end this wait, and without it the
    // test would hang.
    EXPECT_EQ(wait_on({}, -1).result, nx::kResultCancelled);
    // Consumed: the next wait times out normally.
    EXPECT_EQ(wait_on({}, 10'000'000).result, nx::kResultTimedOut);

    // A wait whose first poll finds an object signalled succeeds; the
    // cancel stays pending for the next one.
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    nx::set_host_event_for_handle(100, event);
    ctx.x[0] = nx::kCurrentThreadPseudoHandle;
    ASSERT_TRUE(nx::svc_cancel_synchronization(ctx));
    EXPECT_EQ(wait_on({100}, -1).result, 0u);
    // Shows that the successful wait before it did not consume the cancel; otherwise this wait
    // would not end.
    EXPECT_EQ(wait_on({}, -1).result, nx::kResultCancelled);
    nx::set_host_event_for_handle(100, nullptr);
    CloseHandle(event);

    // 5 is not a thread handle. The call is still served and reports the error in X0, unlike the
    // calls that return false for a handle of the wrong kind.
    ctx.x[0] = 5;
    ASSERT_TRUE(nx::svc_cancel_synchronization(ctx));
    EXPECT_EQ(ctx.x[0], nx::kResultInvalidHandle);
}

TEST(GuestThreads, CancelInterruptsABlockedGuestThread) {
    // Never signalled in this test, so only the cancel can end the guest thread's wait.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    nx::set_host_event_for_handle(100, event);
    // A wait on no handles sleeps; a wait on handles waits on their objects.
    for (const std::vector<uint32_t>& handles : {std::vector<uint32_t>{}, {100, 100}}) {
        // The guest thread writes to this local through a raw pointer. The wait on the thread's
        // handle further down must succeed before the loop body ends and destroys it.
        BlockedWait wait;
        wait.handles = handles;
        uint32_t handle = 0;
        ASSERT_EQ(create(kWaitForeverAt, reinterpret_cast<uint64_t>(&wait), &handle), 0u);
        ASSERT_EQ(start(handle), 0u);
        Sleep(20); // usually reaches the wait first; a cancel that comes earlier stays pending
        GuestContext ctx = main_context();
        ctx.x[0] = handle;
        ASSERT_TRUE(nx::svc_cancel_synchronization(ctx));
        EXPECT_EQ(ctx.x[0], 0u);
        EXPECT_EQ(wait_on({handle}, kLongWait).result, 0u);
        // Read after the thread has ended, so the value is final. All ones here would mean that
        // the body never got past its wait.
        EXPECT_EQ(wait.result.load(), nx::kResultCancelled) << handles.size() << " handles";
        EXPECT_EQ(close_handle(handle), 0u);
    }
    nx::set_host_event_for_handle(100, nullptr);
    CloseHandle(event);
}

TEST(GuestThreads, CancelOfTheMainThreadIsPendingForItsNextWait) {
    HANDLE self = nullptr;
    // GetCurrentThread returns a pseudo-handle that means whichever thread uses it. Duplicating it
    // gives a real handle that still names this thread when another one uses it.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self,
                                0, FALSE, DUPLICATE_SAME_ACCESS));
    nx::set_main_guest_thread_handle(self);
    GuestContext ctx = main_context();
    ctx.x[0] = nx::kMainThreadHandle;
    ASSERT_TRUE(nx::svc_cancel_synchronization(ctx));
    EXPECT_EQ(ctx.x[0], 0u);
    // The long but limited time-out turns a lost cancel into a failed comparison instead of a
    // hang.
    EXPECT_EQ(wait_on({}, kLongWait).result, nx::kResultCancelled);
    // Cleared before the handle is closed, so that later cancels of the main thread do not use a
    // closed handle.
    nx::set_main_guest_thread_handle(nullptr);
    CloseHandle(self);
}

TEST(GuestThreads, PrioritiesIdsAndTheMainThread) {
    uint32_t a = 0, b = 0;
    ASSERT_EQ(create(kReturnAt, 0, &a, 28), 0u);
    ASSERT_EQ(create(kReturnAt, 0, &b, 59), 0u);

    GuestContext ctx = main_context();
    // GetThreadPriority and GetThreadId take the handle in X1 and return their value there too, so
    // X1 has to be loaded again before each call. SetThreadPriority takes the handle in X0 and the
    // priority in X1.
    ctx.x[1] = a;
    ASSERT_TRUE(nx::svc_get_thread_priority(ctx));
    EXPECT_EQ(ctx.x[0], 0u);
    EXPECT_EQ(ctx.x[1], 28u);
    ctx.x[0] = b;
    ctx.x[1] = 40;
    ASSERT_TRUE(nx::svc_set_thread_priority(ctx));
    EXPECT_EQ(ctx.x[0], 0u);
    ctx.x[1] = b;
    ASSERT_TRUE(nx::svc_get_thread_priority(ctx));
    EXPECT_EQ(ctx.x[1], 40u);

    ctx.x[1] = a;
    ASSERT_TRUE(nx::svc_get_thread_id(ctx));
    const uint64_t id_a = ctx.x[1];
    ctx.x[1] = b;
    ASSERT_TRUE(nx::svc_get_thread_id(ctx));
    // Tests that ran earlier have used up ids, so the exact number is unknown. Only the lower
    // bound and the step of one between two threads created in a row can be checked.
    EXPECT_GE(id_a, 200u);
    EXPECT_EQ(ctx.x[1], id_a + 1) << "ids are handed out in order and never reused";

    ctx = main_context();
    ctx.x[1] = nx::kMainThreadHandle;
    ASSERT_TRUE(nx::svc_get_thread_priority(ctx));
    EXPECT_EQ(ctx.x[0], 0u);
    EXPECT_EQ(ctx.x[1], 44u);
    ctx.x[1] = nx::kMainThreadHandle;
    ASSERT_TRUE(nx::svc_get_thread_id(ctx));
    EXPECT_EQ(ctx.x[0], 0u);
    EXPECT_EQ(ctx.x[1], 1u);

    // Handles of the wrong kind are not served (the router makes them fatal).
    ctx.x[1] = nx::kCurrentThreadPseudoHandle;
    EXPECT_FALSE(nx::svc_get_thread_priority(ctx));
    ctx.x[0] = nx::kMainThreadHandle;
    EXPECT_FALSE(nx::svc_set_thread_priority(ctx));
    // 300 lies beyond the last thread handle, 263, so the call is not served at all. That differs
    // from a free record inside the range, which is served and answered with an invalid-handle
    // result, as the end of this test shows.
    ctx.x[0] = 300;
    EXPECT_FALSE(nx::svc_start_thread(ctx));
    EXPECT_FALSE(nx::svc_close_thread_handle(ctx));
    EXPECT_FALSE(nx::svc_exit_thread(ctx)) << "the main thread cannot exit";

    finish(a);
    finish(b);
    ctx.x[1] = a;
    ASSERT_TRUE(nx::svc_get_thread_priority(ctx));
    EXPECT_EQ(ctx.x[0], nx::kResultInvalidHandle);
}

// A core from 0 to 2 gives a mask with just that bit, so core 2 gives 1 << 2 = 4. For -2 the
// record gets core 0 and mask 7; 5 is recorded as it is, also with mask 7.
TEST(GuestThreads, CreationRecordsTheIdealCoreAndMask) {
    struct Case {
        int32_t w5;
        uint32_t core;
        uint64_t mask;
    } const cases[] = {{0, 0, 1}, {1, 1, 2}, {2, 2, 4}, {-2, 0, 7}, {5, 5, 7}};
    for (const Case& c : cases) {
        uint32_t handle = 0;
        ASSERT_EQ(create(kReturnAt, 0, &handle, 44, c.w5), 0u);
        GuestContext ctx = main_context();
        // GetThreadCoreMask takes its handle in X2, then returns the ideal core in X1 and the mask
        // in X2, over the handle.
        ctx.x[2] = handle;
        ASSERT_TRUE(nx::svc_get_thread_core_mask(ctx));
        EXPECT_EQ(ctx.x[0], 0u) << c.w5;
        EXPECT_EQ(ctx.x[1], c.core) << c.w5;
        EXPECT_EQ(ctx.x[2], c.mask) << c.w5;
        finish(handle);
    }
}

TEST(GuestThreads, CurrentProcessorIsTheIdealCore) {
    // All ones means that no answer was stored, which no core number can be confused with.
    std::atomic<uint64_t> core{~uint64_t{0}};
    uint32_t handle = 0;
    ASSERT_EQ(create(kReportCoreAt, reinterpret_cast<uint64_t>(&core), &handle, 44, 2), 0u);
    finish(handle);
    EXPECT_EQ(core.load(), 2u);
    GuestContext ctx = main_context();
    ASSERT_TRUE(nx::svc_get_current_processor_number(ctx));
    EXPECT_EQ(ctx.x[0], 0u);
}

// Calls the core mask handler directly with records made by the test, so no threads are needed and
// each starting state is known.
TEST(CoreMaskCalls, Rules) {
    struct Case {
        const char* name;
        uint32_t call;
        uint32_t handle;
        int32_t core;
        uint64_t mask;
        uint32_t result;
        // Compared only in rows that use the current thread's pseudo-handle. Rows whose set is
        // refused expect the starting values 1 and 3, because a refused call must change nothing.
        uint32_t ideal_after;
        uint64_t mask_after;
    };
    constexpr uint32_t get = nx::svc::kGetThreadCoreMask;
    constexpr uint32_t set = nx::svc::kSetThreadCoreMask;
    constexpr uint32_t self = nx::kCurrentThreadPseudoHandle;
    // Set rows start from core 1 and mask 3. Core 1 with mask 1 is refused because bit 1 is not in
    // the mask; mask 9 is refused because bit 3 lies above 7. Core -1 with mask 0 moves the ideal
    // core to 0 and leaves the mask at 3, while -2 and -3 change only the mask.
    const Case cases[] = {
        {"get current", get, self, 0, 0, 0, 1, 3},
        {"get entry 0", get, 200, 0, 0, 0, 2, 4},
        {"get past the count", get, 202, 0, 0, nx::kResultInvalidHandle, 1, 3},
        {"get a record that is not live", get, 201, 0, 0, nx::kResultInvalidHandle, 1, 3},
        {"get another handle", get, 5, 0, 0, nx::kResultInvalidHandle, 1, 3},
        {"core 1 outside mask 1", set, self, 1, 0x1, nx::kResultInvalidCombination, 1, 3},
        {"core -1 with mask 0 keeps the mask", set, self, -1, 0, 0, 0, 3},
        {"core -2 keeps the ideal core", set, self, -2, 0x2, 0, 1, 2},
        {"core -3 keeps the ideal core", set, self, -3, 0x6, 0, 1, 6},
        {"mask above 7", set, self, 0, 0x9, nx::kResultInvalidCombination, 1, 3},
        {"core 3", set, self, 3, 0x7, nx::kResultInvalidCombination, 1, 3},
        {"core -4", set, self, -4, 0x7, nx::kResultInvalidCombination, 1, 3},
        {"core 2 in mask 4", set, self, 2, 0x4, 0, 2, 4},
    };
    for (const Case& c : cases) {
        // Made anew for each row, so a set in one row cannot affect the next and rows can be added
        // or reordered freely.
        nx::CoreRecord current{1, 0, 3};
        nx::CoreRecord entry0{2, 0, 4};
        // Entry i belongs to handle 200 + i: 200 finds entry0, 201 finds a null entry and 202 lies
        // past the count of 2.
        nx::CoreRecord* live[2] = {&entry0, nullptr};
        GuestContext ctx{};
        if (c.call == get)
            ctx.x[2] = c.handle;
        else {
            // Set takes the handle in X0, the core in X1 and the mask in X2, while get takes its
            // handle in X2.
            ctx.x[0] = c.handle;
            ctx.x[1] = static_cast<uint32_t>(c.core);
            ctx.x[2] = c.mask;
        }
        nx::handle_core_mask_svc(ctx, c.call, &current, live, 2);
        EXPECT_EQ(ctx.x[0], c.result) << c.name;
        const nx::CoreRecord& seen = c.handle == 200 ? entry0 : current;
        if (c.call == get && c.result == 0) {
            EXPECT_EQ(ctx.x[1], seen.ideal_core) << c.name;
            EXPECT_EQ(ctx.x[2], seen.affinity_mask) << c.name;
        }
        if (c.handle == self) {
            EXPECT_EQ(current.ideal_core, c.ideal_after) << c.name;
            EXPECT_EQ(current.affinity_mask, c.mask_after) << c.name;
        }
    }
}

// Works on the main thread's real record, which outlives the test, and not on a local copy.
TEST(CoreMaskCalls, MainThreadRecord) {
    GuestContext ctx{};
    ctx.x[2] = nx::kMainThreadHandle;
    ASSERT_TRUE(nx::svc_get_thread_core_mask(ctx));
    EXPECT_EQ(ctx.x[0], 0u);
    EXPECT_EQ(ctx.x[1], 0u);
    EXPECT_EQ(ctx.x[2], 7u);
    ctx.x[0] = nx::kMainThreadHandle;
    // Core 1 with mask 0 succeeds here, although core 1 with mask 1 is refused in the rules above.
    // The current processor number then follows the new ideal core.
    ctx.x[1] = 1;
    ctx.x[2] = 0;
    ASSERT_TRUE(nx::svc_set_thread_core_mask(ctx));
    EXPECT_EQ(ctx.x[0], 0u);
    ctx = {};
    ASSERT_TRUE(nx::svc_get_current_processor_number(ctx));
    EXPECT_EQ(ctx.x[0], 1u);
    // Puts core 0 and mask 7 back. Other tests expect the main thread to report core 0, so leaving
    // this out would make them depend on the order of the run.
    ctx.x[0] = nx::kCurrentThreadPseudoHandle;
    ctx.x[1] = 0;
    ctx.x[2] = 7;
    ASSERT_TRUE(nx::svc_set_thread_core_mask(ctx));
    EXPECT_EQ(ctx.x[0], 0u);
}

// The limits are exact: 20,000,000 ns still qualifies and one more does not, and neither does 0.
// Rates of 0, 60 and 120 qualify while 30 does not, and being switched off or busy is enough to
// refuse.
TEST(GuestSleep, PreciseSleepDecision) {
    struct Case {
        uint64_t ns;
        bool enabled;
        int rate;
        bool busy;
        bool applies;
    } const cases[] = {
        {5'000'000, true, 60, false, true},   {1, true, 0, false, true},
        {20'000'000, true, 120, false, true}, {0, true, 60, false, false},
        {20'000'001, true, 60, false, false}, {5'000'000, false, 60, false, false},
        {5'000'000, true, 30, false, false},  {5'000'000, true, 60, true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nx::os::precise_sleep_applies(c.ns, c.enabled, c.rate, c.busy), c.applies)
            << c.ns << " " << c.enabled << " " << c.rate << " " << c.busy;
}

// The rate and the busy test the precise sleep reads from the folders above.
std::atomic<int32_t> g_sleep_rate{60};
// Globals, so the hooks can be lambdas without captures and the test can change the answers
// between calls.
std::atomic<int> g_sleep_busy{0};

TEST(GuestSleep, PreciseSleepTakesOnlyShortSleepsWhenSwitchedOn) {
    // Empty hooks leave the rate unknown, and the sleep must then decline. A result of 1 means
    // that it slept, 0 that it did nothing and the caller must sleep another way.
    nx::os::set_precise_sleep_hooks({});
    EXPECT_EQ(nx::os::precise_guest_sleep(5'000'000), 0) << "nothing to read the rate from";
    nx::os::set_precise_sleep_hooks(
        {[] { return g_sleep_rate.load(); }, [] { return g_sleep_busy.load(); }});
    // With the switch off only the refusal can be checked. This early way out also has to remove
    // the hooks, as the end of the test does.
    if (!nx::precise_guest_sleep_enabled()) {
        EXPECT_EQ(nx::os::precise_guest_sleep(5'000'000), 0);
        nx::os::set_precise_sleep_hooks({});
        return;
    }
    const uint64_t start = nx::os::monotonic_ns();
    EXPECT_EQ(nx::os::precise_guest_sleep(5'000'000), 1);
    EXPECT_GE(nx::os::monotonic_ns() - start, 5'000'000u) << "never short of the request";
    EXPECT_EQ(nx::os::precise_guest_sleep(150'000), 1) << "below 0.2 ms it only spins";
    EXPECT_EQ(nx::os::precise_guest_sleep(0), 0);
    EXPECT_EQ(nx::os::precise_guest_sleep(20'000'001), 0);
    g_sleep_busy = 1;
    EXPECT_EQ(nx::os::precise_guest_sleep(1'000'000), 0)
        << "a story movie or the interface is busy";
    g_sleep_busy = 0;
    g_sleep_rate = 30;
    EXPECT_EQ(nx::os::precise_guest_sleep(1'000'000), 0) << "a 30 Hz cap sleeps as the console";
    g_sleep_rate = 0;
    EXPECT_EQ(nx::os::precise_guest_sleep(1'000'000), 1) << "uncapped";
    g_sleep_rate = 60;
    nx::os::set_precise_sleep_hooks({});
}

TEST(GuestSleep, SleepThreadReturns) {
    // Cast to unsigned, -5 becomes a number close to 2^64. Taken as a length in nanoseconds it
    // would be centuries, so the handler must not read it that way.
    for (int64_t ns : {int64_t{0}, int64_t{-5}, int64_t{1}, int64_t{2'000'000}}) {
        GuestContext ctx{};
        ctx.x[0] = static_cast<uint64_t>(ns);
        EXPECT_TRUE(nx::svc_sleep_thread(ctx));
    }
}

// Without a usable number the budget is 150 microseconds. Numbers are held between 0 and 2000, so
// 5000 gives 2000 and -3 gives 0, and reading stops at the first character that does not fit, so
// 12.7 gives 12.
TEST(GuestWaitSpin, BudgetSwitchValues) {
    struct Case {
        const char* value;
        uint32_t us;
    } const cases[] = {{nullptr, 150}, {"", 150}, {"0", 0},     {"75", 75},  {"2000", 2000},
                       {"5000", 2000}, {"-3", 0}, {"12.7", 12}, {"abc", 150}};
    for (const Case& c : cases)
        EXPECT_EQ(nx::parse_spin_budget_us(c.value), c.us) << (c.value ? c.value : "(unset)");
}

TEST(ThreadRouter, RoutesByNumber) {
    GuestContext ctx{};
    ctx.x[1] = nx::kMainThreadHandle;
    EXPECT_TRUE(nx::handle_thread_svc(ctx, nx::svc::kGetThreadPriority));
    EXPECT_EQ(ctx.x[1], 44u);
    // False tells the caller that the number is not one of the thread calls, so that it can be
    // tried elsewhere.
    EXPECT_FALSE(nx::handle_thread_svc(ctx, nx::svc::kGetInfo));
    EXPECT_FALSE(nx::handle_thread_svc(ctx, nx::svc::kArbitrateLock));
}

} // namespace
