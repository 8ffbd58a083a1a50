// The queue and sync entries as the guest reaches them (a branch to each
// name's stub, arguments in X0 upward), with submissions replayed on the
// software driver through the record hook.
#include "guest/guest_functions.h"
#include "nx/core/env_switch.h"
#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/cmd/command_handles.h"
#include "nx/nvn/cmd/record.h"
#include "nx/nvn/diag/gpu_busy.h"
#include "nx/nvn/diag/submit_audit.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/queue/async_submit.h"
#include "nx/nvn/queue/queue.h"
#include "nx/nvn/queue/replay_queue.h"
#include "nx/nvn/queue/submission.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/submit_serials.h"
#include "tests/nx/nvn/diag/shared_block_reading.h"
#include "tests/support/child_process.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nx::nvn {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr uint64_t kReturn = 0x7000030004;
constexpr uint64_t kQueue = 0x1200000000;

uint64_t call(const char* name, uint64_t x0, uint64_t x1 = 0, uint64_t x2 = 0, uint64_t x3 = 0) {
    GuestContext ctx{};
    ctx.x[0] = x0;
    ctx.x[1] = x1;
    ctx.x[2] = x2;
    ctx.x[3] = x3;
    ctx.sp = 0x3000100000;
    fixture::call_indirect(&ctx, graphics_proc_address(name), kReturn);
    return ctx.x[0];
}

uint64_t fresh_address() {
    static std::atomic<uint64_t> next{0x1210000000};
    return next.fetch_add(0x1000);
}

bool sync_loose() {
    return nx::env::present("NX_SYNC_LOOSE");
}

// Records one list of the given ops and returns its handle.
uint64_t list_of(std::initializer_list<CmdOp> ops) {
    const uint64_t cb = fresh_address();
    initialize_command_buffer(cb);
    begin_recording(cb);
    for (CmdOp op : ops) {
        Cmd c{};
        c.op = static_cast<uint8_t>(op);
        record_command(cb, c, nullptr, 0);
    }
    return end_recording(cb, 0);
}

void submit(const std::vector<uint64_t>& handles) {
    call("nvnQueueSubmitCommands", kQueue, handles.size(),
         reinterpret_cast<uint64_t>(handles.data()));
}

// The record hook: notes what each replayed record saw and can hold the
// replay until released.
struct Replayed {
    std::mutex mutex;
    std::vector<uint64_t> frames;
    std::vector<nx::pace::PacingWord> pacing_words;
    HANDLE gate = CreateEventW(nullptr, TRUE, TRUE, nullptr); // set: not held
    std::atomic<int> calls_seen{0};
};
Replayed& replayed() {
    static Replayed r;
    return r;
}

VkCommandBuffer note_record(const Cmd& cmd, const CmdList&, VkCommandBuffer cb) {
    Replayed& r = replayed();
    if (cmd.op == static_cast<uint8_t>(CmdOp::CallCommands)) {
        Sleep(50); // a slow replay: the submit must wait for it anyway
        ++r.calls_seen;
        audit_count_call_commands(); // as the list replay counts it
    }
    if (cmd.op == static_cast<uint8_t>(CmdOp::DrawArrays)) {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.frames.push_back(replay_frame_number());
        r.pacing_words.push_back(replay_pacing_word());
    }
    if (cmd.op == static_cast<uint8_t>(CmdOp::SetStencilRef)) WaitForSingleObject(r.gate, 5000);
    return cb;
}

class QueueTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        set_window_handle_source(nullptr);
        set_cmd_record_hook(&note_record);
        call("nvnQueueInitialize", kQueue);
    }
    void TearDown() override {
        call("nvnQueueFinish", kQueue);
        SetEvent(replayed().gate);
        if (nx::test::validation_log_configured()) {
            const std::vector<std::string> errors = nx::test::take_validation_errors();
            EXPECT_TRUE(errors.empty()) << errors.front();
        }
    }
};

using QueueEntries = QueueTest;
using SyncLoose = QueueTest;
using QueueStress = QueueTest;

TEST_F(QueueEntries, EveryEntryIsRegistered) {
    for (const char* name :
         {"nvnSyncInitialize", "nvnSyncFinalize", "nvnSyncWait", "nvnQueueInitialize",
          "nvnQueueFinalize", "nvnQueueSubmitCommands", "nvnQueueFlush", "nvnQueueFinish",
          "nvnQueueFenceSync", "nvnQueueWaitSync", "nvnQueuePresentTexture"})
        EXPECT_NE(registered_host_function(name), nullptr) << name;
    EXPECT_EQ(call("nvnQueueWaitSync", kQueue, fresh_address()), 1u);
}

TEST_F(QueueEntries, ASubmissionOfNoHandlesIsAnEmptyJobThatBothCountersSee) {
    const uint64_t queued = submits_queued();
    const uint64_t serial = last_submitted_serial();
    call("nvnQueueSubmitCommands", kQueue, 0, 0);
    call("nvnQueueFinish", kQueue);
    EXPECT_EQ(submits_queued(), queued + 1);
    EXPECT_EQ(submits_replayed(), queued + 1);
    EXPECT_EQ(last_submitted_serial(), serial + 1); // an empty command buffer reached the GPU
}

TEST_F(QueueEntries, UnknownHandlesAndUnreadableArraysLogAtMostFiveLines) {
    const std::vector<uint64_t> unknown(4, 0xDEAD0000DEADull);
    const uint64_t queued = submits_queued();
    CaptureStderr();
    for (int i = 0; i < 3; ++i) submit(unknown);
    // A count no memory could hold, at an address that is readable: refused
    // before anything is sized from it.
    call("nvnQueueSubmitCommands", kQueue, 0xFFFFFFFF, reinterpret_cast<uint64_t>(unknown.data()));
    for (int i = 0; i < 6; ++i) call("nvnQueueSubmitCommands", kQueue, 3, 0x10);
    call("nvnQueueFinish", kQueue);
    const std::string log = GetCapturedStderr();
    auto count = [&](const std::string& needle) {
        size_t n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("nvn: submitted handle dead0000dead is unknown\n"), 5u) << log;
    EXPECT_EQ(count(" (4294967295 handles) is not guest memory\n"), 1u) << log;
    EXPECT_EQ(count("nvn: submitted handle array 10 (3 handles) is not guest memory\n"), 4u) << log;
    EXPECT_EQ(submits_queued(), queued + 10); // still counted and queued
    EXPECT_EQ(submits_replayed(), queued + 10);
    EXPECT_GE(unknown_handles(), 12u);
}

TEST_F(QueueEntries, AListThatCallsCommandsReturnsOnlyAfterItsReplay) {
    const int before = replayed().calls_seen.load();
    submit({list_of({CmdOp::CallCommands})});
    EXPECT_EQ(replayed().calls_seen.load(), before + 1);
}

TEST_F(QueueEntries, ASyncNeverFencedIsComplete) {
    const uint64_t sync = fresh_address();
    EXPECT_EQ(call("nvnSyncInitialize", sync), 1u);
    EXPECT_EQ(call("nvnSyncWait", sync, ~0ull), 0u);
    EXPECT_EQ(call("nvnSyncWait", fresh_address(), 0), 0u);   // unknown: at once too
    call("nvnQueueFenceSync", kQueue, fresh_address(), 0, 0); // unknown: nothing
    call("nvnSyncFinalize", sync);
    EXPECT_EQ(find_sync(sync), nullptr);
}

// What pacing hands the queue: a word that changes between submits.
std::atomic<nx::pace::PacingWord> g_renderer_word{0};
nx::pace::PacingWord renderer_word() {
    return g_renderer_word.load();
}

// Replay sees the word taken at a frame's first submit, whole, on every
// submission of that frame, though pacing publishes a new one meanwhile.
TEST_F(QueueEntries, SubmitsOfOneFrameShareTheirStamp) {
    {
        std::lock_guard<std::mutex> lock(replayed().mutex);
        replayed().frames.clear();
        replayed().pacing_words.clear();
    }
    const QueueSubsystemHooks saved = queue_subsystem_hooks();
    QueueSubsystemHooks hooks = saved;
    hooks.pacing_word_for_renderer = &renderer_word;
    set_queue_subsystem_hooks(hooks);
    const nx::pace::PacingWord first = nx::pace::make_pacing_word(0x12345, 0x3e800000, true);
    const nx::pace::PacingWord later = nx::pace::make_pacing_word(0x12346, 0x33600000, false);
    const uint64_t draw = list_of({CmdOp::DrawArrays});
    call("nvnQueuePresentTexture", kQueue, fresh_address(), 0); // a frame of its own
    g_renderer_word = first;
    submit({draw});
    g_renderer_word = nx::pace::make_pacing_word(0x12345, 0x3f000000, true);
    submit({draw});
    call("nvnQueuePresentTexture", kQueue, fresh_address(), 0);
    g_renderer_word = later;
    submit({draw});
    call("nvnQueueFinish", kQueue);
    set_queue_subsystem_hooks(saved);
    std::lock_guard<std::mutex> lock(replayed().mutex);
    ASSERT_EQ(replayed().frames.size(), 3u);
    EXPECT_EQ(replayed().frames[0], replayed().frames[1]);
    EXPECT_EQ(replayed().frames[2], replayed().frames[1] + 1);
    ASSERT_EQ(replayed().pacing_words.size(), 3u);
    EXPECT_EQ(replayed().pacing_words[0], first);
    EXPECT_EQ(replayed().pacing_words[1], first);
    EXPECT_EQ(replayed().pacing_words[2], later);
}

// A fenced sync completes in three stages; even with loose CPU waits it still
// waits for its fence job and its serial.
TEST_F(QueueEntries, SyncWaitReturnsAfterItsFenceJobAndSerial) {
    if (!replay_queue().threaded()) GTEST_SKIP() << "inline replay has already run";
    const uint64_t sync = fresh_address();
    call("nvnSyncInitialize", sync);
    ResetEvent(replayed().gate);
    submit({list_of({CmdOp::SetStencilRef})}); // held in replay
    call("nvnQueueFenceSync", kQueue, sync, 0, 0);
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        call("nvnSyncWait", sync, 0);
        returned = true;
    });
    Sleep(100);
    EXPECT_FALSE(returned.load());
    SetEvent(replayed().gate);
    waiter.join();
    Sync* s = find_sync(sync);
    ASSERT_NE(s, nullptr);
    EXPECT_GE(replay_queue().last_finished(), s->fence_ticket.load());
    EXPECT_NE(s->gpu_serial.load(), 0u);
    if (!timeline_sync_wait_enabled()) {
        EXPECT_GE(completed_serial(), s->gpu_serial.load());
    }
    if (sync_loose()) {
        EXPECT_EQ(cpu_wait_record(CpuWaitKind::SyncWait).calls.load(), 0u);
    }
}

TEST_F(QueueEntries, DISABLED_ChildHoldsTheSecondSubmit) {
    call("nvnQueueSubmitCommands", kQueue, 0, 0);
    call("nvnQueueFinish", kQueue);
    ResetEvent(replayed().gate);
    submit({list_of({CmdOp::SetStencilRef})});
    call("nvnQueueFinish", kQueue); // gives up after 2 s
    SetEvent(replayed().gate);
}

TEST(QueueWaits, AHeldReplayMakesACpuWaitGiveUpAfterTwoSeconds) {
    if (!nx::env::on_when_leading_one("NX_REPLAY_THREAD") || sync_loose())
        GTEST_SKIP() << "needs the replay thread and counted waits";
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    const nx::test::ChildResult result =
        nx::test::run_this_test(L"QueueEntries.DISABLED_ChildHoldsTheSecondSubmit", options);
    EXPECT_EQ(result.exit_code, 0u) << result.output;
    EXPECT_NE(result.output.find("nvn: a CPU wait gave up after 2 s on submit 2 (1 done)\n"),
              std::string::npos)
        << result.output;
}

TEST_F(QueueEntries, DISABLED_ChildWaitsForATicketHoldingTheVulkanLock) {
    const uint64_t sync = fresh_address();
    call("nvnSyncInitialize", sync);
    call("nvnQueueFenceSync", kQueue, sync, 0, 0);
    VulkanLock lock;
    call("nvnSyncWait", sync, 0);
    std::printf("still running\n");
}

TEST(QueueWaits, ATicketWaitUnderTheVulkanLockStopsAtOnce) {
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    const nx::test::ChildResult result = nx::test::run_this_test(
        L"QueueEntries.DISABLED_ChildWaitsForATicketHoldingTheVulkanLock", options);
    EXPECT_EQ(result.exit_code, 3u) << result.output;
    EXPECT_NE(result.output.find("nvn: nvnSyncWait waits for a replay ticket while holding the "
                                 "Vulkan mutex"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("still running"), std::string::npos) << result.output;
}

// Four game threads submit, fence, wait and finish; every wait returns after
// its fence job and serial, and nothing gives up.
TEST_F(QueueStress, FourThreadsSubmitFenceAndWait) {
    constexpr int kThreads = 4, kRounds = 500;
    const uint64_t draw = list_of({CmdOp::DrawArrays});
    std::atomic<int> faults{0};
    CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            const uint64_t sync = fresh_address();
            call("nvnSyncInitialize", sync);
            const std::vector<uint64_t> handles{draw};
            for (int round = 0; round < kRounds; ++round) {
                submit(handles);
                call("nvnQueueFenceSync", kQueue, sync, 0, 0);
                call("nvnSyncWait", sync, 0);
                Sync* s = find_sync(sync);
                // Through the timeline the GPU's answer is the semaphore's,
                // not the retired serial.
                if (!s || replay_queue().last_finished() < s->fence_ticket.load() ||
                    s->gpu_serial.load() == 0 ||
                    (!timeline_sync_wait_enabled() && !pipelined_submits() &&
                     completed_serial() < s->gpu_serial.load()))
                    ++faults;
                if (round % 50 == 49) call("nvnQueueFinish", kQueue);
            }
            call("nvnSyncFinalize", sync);
        });
    for (std::thread& t : threads) t.join();
    call("nvnQueueFinish", kQueue);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(submits_queued(), submits_replayed());
    EXPECT_EQ(log.find("gave up"), std::string::npos) << log;
}

// Run with NX_GPU_PROFILE=3: every queued part of an asynchronous submit is
// timed; synchronous submits time nothing and the line reads zeros.
TEST_F(QueueEntries, TheGpuBusyLineSumsTimedPartsOnlyInAsynchronousMode) {
    if (!gpu_busy_enabled()) GTEST_SKIP() << "needs NX_GPU_PROFILE=3";
    call("nvnQueueFinish", kQueue);
    print_gpu_busy(1); // starts the sums afresh
    CaptureStderr();
    for (int i = 0; i < 3; ++i) submit({list_of({CmdOp::DrawArrays})});
    call("nvnQueueFinish", kQueue);
    {
        VulkanLock lock;
        drain_async_submits();
    }
    const GpuBusyTotals totals = gpu_busy_totals();
    print_gpu_busy(1);
    const std::string err = GetCapturedStderr();
    if (!async_gpu_enabled()) {
        EXPECT_EQ(totals.parts, 0u);
        EXPECT_NE(err.find("gpu busy: 0.00 ms/frame (0.0 parts/frame), span 0.00 ms/frame, 0 not "
                           "ready; clock 0 MHz, busy 0%"),
                  std::string::npos)
            << err;
        return;
    }
    EXPECT_GE(totals.parts, 3u);
    EXPECT_EQ(totals.not_ready, 0u);
    EXPECT_GE(totals.span_ns, 0.0);
    // lavapipe's timestamps count nanoseconds; there is no sysfs GPU here.
    EXPECT_NE(err.find("gpu busy: timestamps on (NX_GPU_PROFILE=3), period 1.00 ns"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("; clock 0 MHz, busy 0%"), std::string::npos) << err;
}

// Run with VORELIN_SUBMIT_AUDIT=1: the counters as an outside tool reads them,
// from a process of its own.
using SubmitAuditCounters = QueueTest;

struct AuditDelta {
    std::vector<uint64_t> from, to;
    uint64_t operator()(AuditWord word) const {
        const size_t i = nx::test::audit_index(static_cast<uint32_t>(word));
        return to.at(i) - from.at(i);
    }
};

TEST_F(SubmitAuditCounters, QueuedReplayedAndWaitedSubmitsEachAddTheirOwnWords) {
    if (open_submit_audit() == nullptr) GTEST_SKIP() << "needs VORELIN_SUBMIT_AUDIT=1";
    call("nvnQueueFinish", kQueue);
    const std::vector<uint64_t> start = nx::test::read_audit_words();
    ASSERT_EQ(start.size(), 11u);
    // The replay holds the first list at its stencil record; the second
    // submission waits behind it in the queue meanwhile.
    ResetEvent(replayed().gate);
    submit({list_of({CmdOp::SetStencilRef})});
    submit({list_of({CmdOp::DrawArrays})});
    const AuditDelta queued{start, nx::test::read_audit_words()};
    EXPECT_EQ(queued(AuditWord::Submits), 2u);
    for (const AuditWord none :
         {AuditWord::SyncSubmits, AuditWord::SyncWaitNs, AuditWord::ReplayedSubmissions,
          AuditWord::ReplayNs, AuditWord::CallCommands, AuditWord::Presents})
        EXPECT_EQ(queued(none), 0u) << static_cast<uint32_t>(none);
    Sleep(20);
    SetEvent(replayed().gate);
    call("nvnQueueFinish", kQueue);
    const AuditDelta replayed_two{start, nx::test::read_audit_words()};
    EXPECT_EQ(replayed_two(AuditWord::ReplayedSubmissions), 2u);
    EXPECT_GE(replayed_two(AuditWord::ReplayNs), 20'000'000u);       // the held one
    EXPECT_GE(replayed_two(AuditWord::QueueLatencyNs), 20'000'000u); // the one behind it
    EXPECT_EQ(replayed_two(AuditWord::SyncSubmits), 0u);

    // A list with calls waits for its replay (slowed to 50 ms): synchronous,
    // and the replaying thread's call count reaches the block with its job.
    submit({list_of({CmdOp::CallCommands})});
    const AuditDelta waited{replayed_two.to, nx::test::read_audit_words()};
    EXPECT_EQ(waited(AuditWord::Submits), 1u);
    EXPECT_EQ(waited(AuditWord::SyncSubmits), 1u);
    EXPECT_GE(waited(AuditWord::SyncWaitNs), 50'000'000u);
    EXPECT_EQ(waited(AuditWord::ReplayedSubmissions), 1u);
    EXPECT_EQ(waited(AuditWord::CallCommands), 1u);
    EXPECT_EQ(waited(AuditWord::BufferToTextureCopies), 0u);
}

} // namespace
} // namespace nx::nvn
