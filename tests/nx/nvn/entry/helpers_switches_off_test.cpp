// Runs with NX_PERIODIC_RENDER_LOG_SYNC=1 and VORELIN_PARALLEL134=0.
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/entry/render_thread_boost.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

TEST(RenderLogSync, LinesGoStraightToStandardErrorAndReportsAreNotWritten) {
    nx::nvn::start_render_log_writer();
    EXPECT_FALSE(nx::nvn::render_log_writer_running());
    testing::internal::CaptureStderr();
    nx::nvn::render_log("first %d", 1);
    nx::nvn::render_log_line("report line");
    nx::nvn::RenderLogBatch batch;
    nx::nvn::begin_render_log_batch(batch);
    EXPECT_EQ(batch.writer, nullptr) << "batches are inert";
    nx::nvn::render_log_batch_printf(batch, "batch line");
    nx::nvn::render_log("second");
    nx::nvn::end_render_log_batch(batch);
    // Only the two render_log calls arrive, each with a newline added. The report line and the
    // batch line are absent, and the open batch does not hold back "second".
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "first 1\nsecond\n");
}

TEST(RenderThreadBoostOff, LeavesTheThreadAsItIs) {
    std::thread render([] {
        nx::nvn::boost_render_thread();
        // A new thread starts at normal priority, so an unattempted outcome together with an
        // unchanged priority shows that the switch stops the boost before it touches the thread.
        EXPECT_FALSE(nx::nvn::render_thread_boost_outcome().attempted);
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
    });
    render.join();
}

} // namespace
