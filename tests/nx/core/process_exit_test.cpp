// The program's end: the pre-exit hooks run once, in reverse order of
// registration, on a thread of their own and before the static destructors;
// a hook that never returns is abandoned after the bound; a second call only
// ends the process. Each scenario is a child, since it ends its process.
#include "nx/core/process_exit.h"
#include "tests/support/child_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

void say(const char* line) {
    std::fprintf(stdout, "%s\n", line);
    std::fflush(stdout);
}

// Its destructor shows where the static destructors ran.
struct SaysWhenDestroyed {
    ~SaysWhenDestroyed() { say("static destructor"); }
};

void register_destructor_line() {
    static SaysWhenDestroyed once;
    (void)once;
}

TEST(ProcessExitChild, DISABLED_HooksInReverse) {
    register_destructor_line();
    nx::add_pre_exit_hook([] { say("hook 1"); });
    nx::add_pre_exit_hook(
        [] { say(nx::on_exiting_thread() ? "hook 2 on the exiting thread" : "hook 2"); });
    nx::add_pre_exit_hook([] { say("hook 3"); });
    nx::finish_process(0);
}

TEST(ProcessExitChild, DISABLED_SecondCallOnlyExits) {
    register_destructor_line();
    nx::add_pre_exit_hook([] { say("hook"); });
    // Runs inside the first call's exit code.
    std::atexit([] { nx::finish_process(0x33); });
    nx::finish_process(0);
}

TEST(ProcessExitChild, DISABLED_HookThatNeverReturns) {
    register_destructor_line();
    nx::add_pre_exit_hook([] { say("abandoned hook ran"); });
    nx::add_pre_exit_hook([] {
        say("blocking");
        for (;;) Sleep(INFINITE);
    });
    nx::finish_process(0);
}

TEST(ProcessExitChild, DISABLED_WaitThatRunsOut) {
    nx::add_pre_exit_hook([] { say("later hook ran"); });
    nx::add_pre_exit_hook([] {
        const bool done = nx::wait_before_exit([] { return false; });
        say(done ? "done" : "ran out");
    });
    nx::finish_process(0);
}

nx::test::ChildResult run_scenario(const wchar_t* name) {
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    options.timeout_ms = 30000;
    return nx::test::run_this_test(std::wstring(L"ProcessExitChild.DISABLED_") + name, options);
}

TEST(ProcessExit, HooksRunOnceInReverseOnTheirOwnThreadBeforeTheDestructors) {
    const nx::test::ChildResult r = run_scenario(L"HooksInReverse");
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_THAT(r.output, HasSubstr("hook 3\nhook 2\nhook 1\nstatic destructor\n"));
}

TEST(ProcessExit, ASecondCallOnlyEndsTheProcess) {
    const nx::test::ChildResult r = run_scenario(L"SecondCallOnlyExits");
    EXPECT_EQ(r.exit_code, 0x33u) << r.output;
    EXPECT_THAT(r.output, HasSubstr("hook\n"));
    EXPECT_EQ(r.output.find("hook"), r.output.rfind("hook")) << r.output;
}

TEST(ProcessExit, AHookThatNeverReturnsIsAbandonedAfterTheBound) {
    const nx::test::ChildResult r = run_scenario(L"HookThatNeverReturns");
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_THAT(r.output, HasSubstr("blocking\n"));
    EXPECT_THAT(r.output, HasSubstr("nx: the threads were not stopped within 2000 ms of the "
                                    "program's end; exiting without them\n"));
    // The exit went on as before the hooks; the hooks behind it never started.
    EXPECT_THAT(r.output, HasSubstr("static destructor\n"));
    EXPECT_THAT(r.output, Not(HasSubstr("abandoned hook ran")));
}

TEST(ProcessExit, AHooksWaitEndsWithTheBoundAndTheExitSaysSo) {
    const nx::test::ChildResult r = run_scenario(L"WaitThatRunsOut");
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    // The hooks behind it still run: what they stop does not need it. (The
    // line on standard error may come between the two on standard output.)
    const size_t ran_out = r.output.find("ran out\n");
    ASSERT_NE(ran_out, std::string::npos) << r.output;
    EXPECT_NE(r.output.find("later hook ran\n", ran_out), std::string::npos) << r.output;
    EXPECT_THAT(r.output, HasSubstr("were not stopped within 2000 ms"));
}

} // namespace
