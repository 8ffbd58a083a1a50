// The child runner, run on this executable's own disabled scenarios.
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace nx::test;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr wchar_t variable[] = L"NX_TEST_SUPPORT_CHILD";

// ---- the children ----

TEST(SupportChild, DISABLED_Speaks) {
    std::printf("out line\n");
    std::fflush(stdout);
    std::fprintf(stderr, "err line\n");
    std::fflush(stderr);
    wchar_t folder[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, folder);
    std::printf("folder=%ls\nvalue=%ls\n", folder, environment_variable(variable).c_str());
    std::fflush(stdout);
    // Leaves at once with a status that needs all 32 bits, before GoogleTest can end the run with
    // its own.
    std::exit(static_cast<int>(0xC0001234u));
}

// Both streams unbuffered, as the runtime has them, written at once.
TEST(SupportChild, DISABLED_TalksOnBothStreamsAtOnce) {
    // Without a buffer a line can reach the pipe in pieces, which gives the other stream the
    // chance to cut in.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::thread out([] {
        for (int i = 0; i < 300; ++i) std::printf("out line %d of the child\n", i);
    });
    for (int i = 0; i < 300; ++i) std::fprintf(stderr, "err line %d of the child\n", i);
    // A std::thread destroyed while still joinable would terminate the process.
    out.join();
}

TEST(SupportChild, DISABLED_Hangs) {
    // Flushed before the sleep, so the parent can check that output written before the kill is
    // still returned.
    std::printf("waiting\n");
    std::fflush(stdout);
    Sleep(INFINITE);
}

TEST(SupportChild, DISABLED_Crashes) {
    // Volatile keeps the compiler from dropping the store. The address lies in the lowest pages,
    // which are never mapped, so the write is an access violation, 0xC0000005.
    volatile uintptr_t where = 0x10;
    *reinterpret_cast<volatile int*>(where) = 1;
}

// ---- the parent ----

// Under Wine a crash can end with status 0, which would pass; the tests' main
// ends it with the exception code and says so.
TEST(TestMain, AnUnhandledCrashEndsWithItsExceptionCode) {
    ChildOptions options;
    options.output = ChildOutput::capture;
    for (int run = 0; run < 3; ++run) {
        const ChildResult r = run_this_test(L"SupportChild.DISABLED_Crashes", options);
        EXPECT_EQ(r.exit_code, 0xC0000005u) << r.output;
        EXPECT_THAT(r.output, HasSubstr("Unhandled exception 0xc0000005"));
    }
}

TEST(ChildProcess, ReturnsTheWholeStatusAndTheMergedOutput) {
    ScratchFolder folder(L"support");
    ChildOptions options;
    options.folder = folder.path();
    // The é takes the value through the wide environment block. The check below stops at "given",
    // since how %ls prints the é depends on the child's locale.
    options.environment = {{variable, L"given \u00e9"}};
    options.output = ChildOutput::capture;
    const ChildResult r = run_this_test(L"SupportChild.DISABLED_Speaks", options);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0xC0001234u) << r.output;
    EXPECT_THAT(r.output, HasSubstr("out line\n"));
    EXPECT_THAT(r.output, HasSubstr("err line\n"));
    // The child's text-mode streams end lines with \r\n; wait() strips the \r because
    // keep_carriage_returns is off.
    EXPECT_THAT(r.output, Not(HasSubstr("\r")));
    EXPECT_THAT(r.output, HasSubstr("value=given"));
    // The variable was the child's alone.
    EXPECT_EQ(environment_variable(variable), L"");
}

TEST(ChildProcess, KeepsTheLinesOfBothStreamsWhole) {
    ChildOptions options;
    options.output = ChildOutput::capture;
    const ChildResult r = run_this_test(L"SupportChild.DISABLED_TalksOnBothStreamsAtOnce", options);
    ASSERT_EQ(r.exit_code, 0u) << r.output;
    int out_lines = 0, err_lines = 0;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        // Passes over other lines, such as GoogleTest's own. A line cut in two fails either here
        // or at the ending: its first half lacks the ending, and its second half isn't counted.
        if (line.rfind("out line ", 0) == 0 || line.rfind("err line ", 0) == 0) {
            EXPECT_THAT(line, ::testing::EndsWith(" of the child"));
            ++(line[0] == 'o' ? out_lines : err_lines);
        }
    }
    // The full counts show that no line was lost or merged into another.
    EXPECT_EQ(out_lines, 300);
    EXPECT_EQ(err_lines, 300);
}

TEST(ChildProcess, KeepsCarriageReturnsAndLeavesStandardErrorWhenAsked) {
    ChildOptions options;
    // Only one pipe is made; the child's "err line" goes to this process's standard error and so
    // must not show up in the output.
    options.output = ChildOutput::capture_stdout;
    options.keep_carriage_returns = true;
    const ChildResult r = run_this_test(L"SupportChild.DISABLED_Speaks", options);
    EXPECT_THAT(r.output, HasSubstr("out line\r\n"));
    EXPECT_THAT(r.output, Not(HasSubstr("err line")));
    // The variable isn't set for this child, so the line end follows "value=" directly.
    EXPECT_THAT(r.output, HasSubstr("value=\r\n"));
}

TEST(ChildProcess, KillsAndReportsAHungChild) {
    ChildOptions options;
    options.output = ChildOutput::capture;
    // Has to be long enough for the child to start and print its line; the test takes at least
    // this long.
    options.timeout_ms = 3000;
    // The time-out is expected here, so it's read from the result instead of failing this test.
    options.report_problems = false;
    const ChildResult r = run_this_test(L"SupportChild.DISABLED_Hangs", options);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, timed_out_exit_code);
    EXPECT_THAT(r.output, HasSubstr("waiting\n"));
    EXPECT_THAT(r.problem, HasSubstr("was killed"));
}

// A filter that names nothing selects no test, which GoogleTest alone would
// pass: the child ends with its own status, and the runner fails the caller
// whatever status the caller expected.
TEST(ChildProcess, AChildWhoseFilterNamesNoTestFails) {
    ChildOptions options;
    options.output = ChildOutput::capture;
    options.report_problems = false;
    const ChildResult r = run_this_test(L"SupportChild.DISABLED_NoSuchScenario", options);
    EXPECT_EQ(r.exit_code, no_test_ran_exit_code) << r.output;
    EXPECT_THAT(r.output,
                HasSubstr("No test ran: the filter \"SupportChild.DISABLED_NoSuchScenario\""));
    EXPECT_THAT(r.problem, HasSubstr("ran no test"));

    options.report_problems = true;
    // The macro catches the failure that wait() adds and passes only if there is exactly one,
    // holding this text.
    EXPECT_NONFATAL_FAILURE(run_this_test(L"NoSuchSuite.*", options), "ran no test");
    // A filter that names one test is a run like any other.
    const ChildResult one = run_this_test(L"ChildProcess.QuotesForTheCommandLineParser", options);
    EXPECT_EQ(one.exit_code, 0u) << one.output;
    EXPECT_TRUE(one.problem.empty()) << one.problem;
}

TEST(ChildProcess, ReportsAProgramThatCannotStart) {
    ScratchFolder folder(L"support");
    ChildOptions options;
    options.report_problems = false;
    // The scratch folder holds no such file, so the start fails and exit_code keeps its initial
    // all ones.
    const ChildResult r = run_child(folder.file(L"none.exe"), L"", options);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.exit_code, 0xFFFFFFFFu);
    EXPECT_THAT(r.problem, HasSubstr("cannot start"));
}

TEST(ChildProcess, QuotesForTheCommandLineParser) {
    EXPECT_EQ(quoted(L"a b"), L"\"a b\"");
    // Only the backslash before the closing quote is doubled; the one after "C:" stays single.
    EXPECT_EQ(quoted(L"C:\\dir\\"), L"\"C:\\dir\\\\\"");
}

TEST(ScratchFolder, IsRemovedWithWhatItHolds) {
    // Declared outside the block, so the path can still be checked once the folder object is gone.
    std::wstring path;
    {
        ScratchFolder folder(L"support");
        path = folder.path();
        CreateDirectoryW(folder.file(L"sub").c_str(), nullptr);
        write_file(folder.file(L"sub\\inner.bin"), "x");
        write_file(folder.file(L"locked.bin"), "abc");
        // Windows refuses to delete a read-only file, so the removal has to cope with that as well
        // as with a filled subfolder.
        SetFileAttributesW(folder.file(L"locked.bin").c_str(), FILE_ATTRIBUTE_READONLY);
        EXPECT_EQ(read_file(folder.file(L"locked.bin")), "abc");
        // Only the top level is listed: inner.bin inside sub doesn't appear.
        EXPECT_EQ(folder.list(), (std::vector<std::wstring>{L"locked.bin", L"sub"}));
        // A missing file reads as this marker text, which sets it apart from an empty one.
        EXPECT_EQ(read_file(folder.file(L"none")), "<missing>");
    }
    EXPECT_FALSE(file_exists(path));
}

} // namespace
