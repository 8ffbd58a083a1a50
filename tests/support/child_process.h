#pragma once
// Starting a program from inside the test process, so that the whole 32-bit
// exit status comes back (a Unix parent of Wine sees only its low byte).
// Every run is bounded: a child that hangs is killed and reported, never left
// to hang the suite.

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nx::test {

struct ChildReader;

enum class ChildOutput {
    inherit,        // the child writes to this process's standard streams
    capture,        // standard output and standard error together, returned
    capture_stdout, // standard output returned, standard error inherited
    unusable,       // no usable standard streams at all
};

struct ChildOptions {
    std::wstring folder; // working folder; empty: this process's
    // Set (or, with an empty value, removed) for the child only.
    std::vector<std::pair<std::wstring, std::wstring>> environment;
    ChildOutput output = ChildOutput::inherit;
    bool keep_carriage_returns = false; // the streams are in text mode
    DWORD timeout_ms = 120000;
    DWORD creation_flags = 0;
    // Start failures, time-outs and a child that ran no test become test
    // failures; a caller outside a test reads `problem` instead.
    bool report_problems = true;
};

// The status given to a child killed on time-out.
constexpr DWORD timed_out_exit_code = 0xDEADC0DE;
// The status with which a test executable ends when its filter selected no
// test (tests/support/test_main.cpp); a Unix parent sees 0xEE.
constexpr DWORD no_test_ran_exit_code = 0xE00000EE;

struct ChildResult {
    bool started = false;
    bool timed_out = false;
    DWORD exit_code = 0xFFFFFFFF; // as GetExitCodeProcess gives it; all ones when not started
    std::string output;           // what was captured
    std::string problem;          // empty when the child started, ran a test and ended in time
};

// A started child. Ends it (killed if it still runs) on destruction.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Runs `program` with `arguments` after its own quoted path. False, with
    // the Windows error in `start_error()`, when it could not start.
    bool start(const std::wstring& program, const std::wstring& arguments,
               const ChildOptions& options = {});
    DWORD start_error() const { return start_error_; }
    HANDLE handle() const { return process_; }
    // Waits up to the options' time-out, killing the child past it; then
    // collects the rest of its output.
    ChildResult wait();
    void kill(DWORD exit_code);

private:
    void finish_reading();

    ChildOptions options_;
    std::wstring command_;
    HANDLE process_ = nullptr;
    HANDLE reader_threads_[2] = {nullptr, nullptr};
    // Shared with the reader threads, which may outlive the child when a
    // grandchild keeps a pipe open.
    std::shared_ptr<ChildReader> reader_;
    DWORD start_error_ = 0;
};

ChildResult run_child(const std::wstring& program, const std::wstring& arguments,
                      const ChildOptions& options = {});

// The arguments that make a test executable run only the tests `filter`
// names, disabled ones included (a child's scenarios are disabled tests, so
// the ordinary run skips them).
std::wstring gtest_child_arguments(const std::wstring& filter);
// Runs this executable again with those arguments.
ChildResult run_this_test(const std::wstring& filter, const ChildOptions& options = {});

// Quoted for the command-line parser: backslashes before the closing quote
// are doubled so they stay backslashes. For paths and other text without
// quotes of its own.
std::wstring quoted(const std::wstring& argument);

std::wstring executable_path();
std::filesystem::path executable_folder();
// The variable's value, or empty when it is not set.
std::wstring environment_variable(const wchar_t* name);

} // namespace nx::test
