// The main of every test executable. Under Wine an unhandled access violation
// now and then ends a process with status 0, which ctest takes for a pass; a
// crash here ends with its exception code instead, after one line saying so.
// Code that sets a filter of its own (the runtime's guest fault report)
// replaces this one.
//
// A run that selects no test at all passes in GoogleTest, so a filter that
// names nothing (a renamed scenario, a typo in a child's filter) would hide
// whatever it was meant to check: such a run ends with its own status.
#include "tests/support/child_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>

namespace {

LONG WINAPI end_with_exception_code(EXCEPTION_POINTERS* info) {
    const DWORD code = info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0;
    const void* at =
        info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionAddress : nullptr;
    std::fprintf(stderr, "Unhandled exception 0x%08lx at %p\n", static_cast<unsigned long>(code),
                 at);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), code ? code : 0xE0000001);
    return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

int main(int argc, char** argv) {
    SetUnhandledExceptionFilter(end_with_exception_code);
    testing::InitGoogleMock(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (status == 0 && !GTEST_FLAG_GET(list_tests) &&
        testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
        std::fprintf(stderr, "No test ran: the filter \"%s\" selects none\n",
                     GTEST_FLAG_GET(filter).c_str());
        std::fflush(stderr);
        return static_cast<int>(nx::test::no_test_ran_exit_code);
    }
    return status;
}
