// The registry, the list park and the handle table outlive static
// destruction: threads still recording while the process exits must not
// find them freed, or a fault would replace the exit status.
#include "cmd_fixture.h"

#include "nx/core/process_exit.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/object_marks.h"
#include "tests/support/child_process.h"

#include <thread>

namespace nx::nvn {
namespace {

TEST(ExitTest, DISABLED_ExitWhileRecordingChild) {
    for (int t = 0; t < 4; ++t) {
        std::thread([t] {
            const uint64_t cb = 0x1600000000 + uint64_t(t) * 0x1000;
            initialize_command_buffer(cb);
            for (uint64_t n = 0;; ++n) {
                begin_recording(cb);
                record_command(cb, test::command(CmdOp::BindBlendState), &n, sizeof n);
                find_cmd_list(end_recording(cb, 0));
                if (n % 16 == 0) {
                    initialize_command_buffer(cb + 0x800);
                    reclaim_retired_objects();
                }
            }
        }).detach();
    }
    Sleep(20);
    nx::finish_process(7); // as the program ends when main returns 7
}

TEST(ExitTest, ExitingWhileThreadsRecordKeepsTheExitStatus) {
    for (int run = 0; run < 6; ++run) {
        nx::test::ChildOptions options;
        options.output = nx::test::ChildOutput::capture;
        const nx::test::ChildResult r =
            nx::test::run_this_test(L"ExitTest.DISABLED_ExitWhileRecordingChild", options);
        ASSERT_EQ(r.exit_code, 7u) << "run " << run << "\n" << r.output;
    }
}

} // namespace
} // namespace nx::nvn
