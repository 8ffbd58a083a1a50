/*
 * Checks that render log lines and batches reach a sink on a background writer thread whole and in
 * order, or are dropped whole and counted in a report line. The sink is one process-wide capture
 * object, which stores each write and then waits at a gate, so a test can hold the writer in the
 * middle of a write. It is installed before the writer starts. Before each test a marker line is
 * sent, waited for and discarded, so output from one test does not leak into the next. Most tests
 * then log and poll the captured writes until an expected last one arrives.
 */
#include "nx/nvn/entry/render_log.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

// Captures what the writer thread emits and can hold it inside its next
// write, as a slow console would.
struct CapturedOutput {
    std::mutex mutex;
    std::vector<std::string> writes;
    // Both events are manual-reset. This one stays set after the first write, so a test must reset
    // it before waiting for a particular write; the gate starts open and lets writes through until
    // a test closes it.
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE gate = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    // Starts as the value GetThreadPriority returns on failure, so it cannot pass for a real
    // priority before the sink has run.
    std::atomic<int> writer_priority{THREAD_PRIORITY_ERROR_RETURN};
    // The writer's count of waits when it made its latest write.
    std::atomic<uint64_t> waits_at_write{0};

    static CapturedOutput& get() {
        static CapturedOutput output;
        return output;
    }
    static void sink(const char* text, size_t size) {
        CapturedOutput& self = get();
        self.writer_priority = GetThreadPriority(GetCurrentThread());
        // Stored before the text is added, so a thread that finds the write under the mutex also
        // finds the wait count belonging to it. In the other order, settle could compare with an
        // older count and return too early.
        self.waits_at_write = nx::nvn::render_log_writer_waits();
        {
            // The lock ends before the wait at the gate; otherwise take and count would block for
            // as long as a test holds the writer.
            std::lock_guard lock(self.mutex);
            self.writes.emplace_back(text, size);
        }
        SetEvent(self.entered);
        WaitForSingleObject(self.gate, INFINITE);
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(writes, {});
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return writes.size();
    }
};

// Polls for at least ten seconds (2000 sleeps of 5 ms), then checks one last time.
bool wait_for(auto&& condition) {
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        Sleep(5);
    }
    return condition();
}

const std::string kDroppedOne = "nvn: renderer statistics dropped 1 complete batches\n";

class RenderLog : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        nx::nvn::set_render_log_sink(CapturedOutput::sink);
        nx::nvn::start_render_log_writer();
        nx::nvn::start_render_log_writer(); // later calls do nothing
    }
    void SetUp() override {
        ASSERT_TRUE(nx::nvn::render_log_writer_running());
        settle();
        output().take();
    }
    static CapturedOutput& output() { return CapturedOutput::get(); }
    // Waits until the writer has emptied the ring and gone back to waiting.
    static void settle() {
        nx::nvn::render_log_line("settle");
        // With nothing left after its last write, the writer counts one more
        // wait and sleeps until it is woken.
        ASSERT_TRUE(wait_for([] {
            // Seeing the marker is not enough. If it was written at wait count 4, the count must
            // reach 5 before the writer is known to be idle.
            CapturedOutput& out = output();
            std::lock_guard lock(out.mutex);
            return !out.writes.empty() && out.writes.back() == "settle\n" &&
                   nx::nvn::render_log_writer_waits() > out.waits_at_write.load();
        }));
    }
    // Gathers writes over several polls, since the writer may deliver them one at a time. On a
    // timeout it returns what did arrive, so the caller's comparison fails and shows it.
    static std::vector<std::string> collect_until(const std::string& last) {
        std::vector<std::string> seen;
        wait_for([&] {
            for (std::string& write : output().take()) seen.push_back(std::move(write));
            return !seen.empty() && seen.back() == last;
        });
        return seen;
    }
};

TEST_F(RenderLog, ABatchReachesTheWriterWholeAndInOrder) {
    nx::nvn::RenderLogBatch batch;
    nx::nvn::begin_render_log_batch(batch);
    nx::nvn::render_log_batch_printf(batch, "alpha %d", 1);
    nx::nvn::render_log("beta %s", "two"); // the thread's open batch takes it
    nx::nvn::render_log_line("gamma");
    // An empty line still adds its newline, hence the double newline at the end of the expected
    // batch.
    nx::nvn::render_log_batch_printf(batch, "%s", "");
    nx::nvn::end_render_log_batch(batch);
    nx::nvn::render_log_line("after");
    EXPECT_EQ(collect_until("after\n"),
              (std::vector<std::string>{"alpha 1\nbeta two\ngamma\n\n", "after\n"}));
}

TEST_F(RenderLog, TheWriterRunsBelowNormalPriority) {
    // The sink runs on the writer thread, so it saw the writer's priority.
    EXPECT_EQ(output().writer_priority.load(), THREAD_PRIORITY_BELOW_NORMAL);
}

TEST_F(RenderLog, ANestedBatchIsInertAndItsLinesGoToTheOpenOne) {
    {
        nx::nvn::ScopedRenderLogBatch outer;
        nx::nvn::render_log_batch_printf(outer.batch(), "outer");
        {
            nx::nvn::ScopedRenderLogBatch inner;
            // With no writer of its own, the inner batch publishes nothing when it ends, and the
            // outer one goes on collecting into the same write.
            EXPECT_EQ(inner.batch().writer, nullptr);
            nx::nvn::render_log_batch_printf(inner.batch(), "inner");
        }
        nx::nvn::render_log_batch_printf(outer.batch(), "outer again");
    }
    nx::nvn::render_log_line("after");
    EXPECT_EQ(collect_until("after\n"),
              (std::vector<std::string>{"outer\ninner\nouter again\n", "after\n"}));
}

TEST_F(RenderLog, ABatchOverTheSlotIsDroppedWholeAndReported) {
    const std::string long_line(nx::nvn::kRenderLogSlotChars, 'x');
    nx::nvn::RenderLogBatch batch;
    nx::nvn::begin_render_log_batch(batch);
    nx::nvn::render_log_batch_printf(batch, "kept only if the batch fits");
    nx::nvn::render_log_batch_printf(batch, "%s", long_line.c_str());
    // This line would fit by itself, but once a batch has overflowed, later lines do not revive
    // it.
    nx::nvn::render_log_batch_printf(batch, "short");
    nx::nvn::end_render_log_batch(batch);
    EXPECT_EQ(collect_until(kDroppedOne), std::vector<std::string>{kDroppedOne});

    // A line of 8,191 characters fills the slot exactly with its newline.
    const std::string fitting(nx::nvn::kRenderLogSlotChars - 1, 'y');
    nx::nvn::begin_render_log_batch(batch);
    nx::nvn::render_log_batch_printf(batch, "%s", fitting.c_str());
    nx::nvn::end_render_log_batch(batch);
    nx::nvn::render_log_line("after");
    EXPECT_EQ(collect_until("after\n"), (std::vector<std::string>{fitting + "\n", "after\n"}));
}

TEST_F(RenderLog, TheThirtyThirdPendingBatchIsDroppedUntilTheWriterCatchesUp) {
    CapturedOutput& out = output();
    // The marker write in SetUp left this event set; without the reset, the wait below would
    // return before batch 0 reached the sink.
    ResetEvent(out.entered);
    ResetEvent(out.gate);
    nx::nvn::render_log_line("batch 0");
    ASSERT_EQ(WaitForSingleObject(out.entered, 10000), WAIT_OBJECT_0);
    // The writer is held inside its write of batch 0, which still counts as pending.
    for (int i = 1; i < 32; ++i) nx::nvn::render_log_line("batch %d", i);
    // Batch 0 and the 31 after it make 32 pending, so this one finds no room.
    nx::nvn::render_log_line("batch 32 is lost");
    SetEvent(out.gate);

    std::vector<std::string> expected;
    for (int i = 0; i < 32; ++i) expected.push_back("batch " + std::to_string(i) + "\n");
    expected.push_back(kDroppedOne);
    EXPECT_EQ(collect_until(kDroppedOne), expected);

    nx::nvn::render_log_line("accepted again");
    EXPECT_EQ(collect_until("accepted again\n"), std::vector<std::string>{"accepted again\n"});
}

TEST_F(RenderLog, AnEmptyBatchNeitherPublishesNorWakesTheWriter) {
    const uint64_t wakes = nx::nvn::render_log_writer_wakes();
    for (int i = 0; i < 3; ++i) {
        nx::nvn::RenderLogBatch batch;
        nx::nvn::begin_render_log_batch(batch);
        // The batch did get a slot, so having no text is what keeps it from being published.
        EXPECT_NE(batch.slot, nullptr);
        nx::nvn::end_render_log_batch(batch);
    }
    // Something that must not happen cannot be polled for, so a stray wake is given 200 ms to show
    // up.
    Sleep(200);
    EXPECT_EQ(nx::nvn::render_log_writer_wakes(), wakes) << "an empty batch woke the writer";
    EXPECT_EQ(output().count(), 0u);

    nx::nvn::render_log_line("after");
    EXPECT_EQ(collect_until("after\n"), std::vector<std::string>{"after\n"});
    EXPECT_EQ(nx::nvn::render_log_writer_wakes(), wakes + 1);
}

TEST_F(RenderLog, OnlyOneBatchInTheProcessHoldsTheWriter) {
    nx::nvn::RenderLogBatch held;
    nx::nvn::begin_render_log_batch(held);
    nx::nvn::render_log_batch_printf(held, "holder");
    std::thread other([] {
        nx::nvn::RenderLogBatch batch;
        nx::nvn::begin_render_log_batch(batch);
        EXPECT_EQ(batch.slot, nullptr) << "another thread's batch holds the writer";
        nx::nvn::render_log_batch_printf(batch, "lost");
        nx::nvn::end_render_log_batch(batch);
    });
    other.join();
    // The report arrives while the first batch is still open, so the drop is reported without
    // waiting for the holder to finish.
    EXPECT_EQ(collect_until(kDroppedOne), std::vector<std::string>{kDroppedOne});
    nx::nvn::end_render_log_batch(held);
    EXPECT_EQ(collect_until("holder\n"), std::vector<std::string>{"holder\n"});
}

TEST_F(RenderLog, WithoutAnOpenBatchTheLogLineGoesStraightToStandardError) {
    testing::internal::CaptureStderr();
    nx::nvn::render_log("direct %llx", 0x7000000000ull);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, "direct 7000000000\n");
    // Gives a line wrongly sent to the writer time to reach the sink before the count is checked.
    Sleep(50);
    EXPECT_EQ(output().count(), 0u);
}

} // namespace
