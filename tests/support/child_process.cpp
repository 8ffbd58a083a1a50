/*
 * Starts a child process, optionally with its output sent into pipes, and turns its end into a
 * ChildResult. start() builds the command line, environment and pipes, then gives each pipe to a
 * reader thread that adds whole lines to a shared, locked text. wait() takes the exit status, lets
 * the readers finish and copies that text out. A failed start is kept as an error code, which
 * wait() later turns into the reported problem. Handles change owner along the way, and a handle
 * member is nulled once closed, so the destructor can clean up after any of these steps.
 */
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

namespace nx::test {
namespace {

// UTF-8 form of the text. The first call only measures, the second fills. Empty text returns early
// because WideCharToMultiByte treats a length of 0 as an error.
std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Windows ignores case in variable names, so a change to "Path" has to match an entry "PATH".
bool same_name(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// This process's environment with the changes made; a block of
// "NAME=value\0" strings closed by one more NUL.
std::wstring environment_block(const std::vector<std::pair<std::wstring, std::wstring>>& changes) {
    std::vector<std::wstring> entries;
    wchar_t* strings = GetEnvironmentStringsW();
    // Each step skips one string and its NUL; the empty string that closes the block ends the
    // loop.
    for (const wchar_t* at = strings; at && *at; at += wcslen(at) + 1) entries.emplace_back(at);
    if (strings) FreeEnvironmentStringsW(strings);
    for (const auto& [name, value] : changes) {
        // Entries such as "=C:=C:\..." keep their leading '=' in the name.
        std::erase_if(entries, [&](const std::wstring& entry) {
            // Searching from index 1 finds the second '=' in "=C:=C:\dir", at index 3, so the name
            // compared is "=C:".
            const size_t eq = entry.find(L'=', 1);
            return same_name(entry.substr(0, eq), name);
        });
        // The old entry is already gone, so a value replaces it without a duplicate and an empty
        // value leaves the variable removed.
        if (!value.empty()) entries.push_back(name + L"=" + value);
    }
    std::wstring block;
    for (const std::wstring& entry : entries) block += entry + L'\0';
    block += L'\0';
    return block;
}

} // namespace

// The child's standard output and standard error come through pipes of their
// own: mingw's printf writes an unbuffered stream a character at a time, so on
// one shared pipe a line of one stream is cut by whatever the other wrote
// meanwhile. Each pipe's reader keeps its partial line and adds only whole
// lines to the text, so lines stay whole and in about the order they ended.
struct ChildReader {
    HANDLE pipes[2] = {nullptr, nullptr};
    // Guards text, which both reader threads append to and wait() copies.
    std::mutex lock;
    std::string text;
};

namespace {

// What one reader thread owns: its pipe end and a share in the ChildReader, which keeps the text
// alive even if the ChildProcess has gone.
struct PipeReading {
    std::shared_ptr<ChildReader> reader;
    HANDLE pipe;
};

// Thread body for one pipe. The loop ends when the last write end closes, when finish_reading()
// cancels the read, or at a read of zero bytes.
DWORD WINAPI read_all(void* parameter) {
    const std::unique_ptr<PipeReading> reading(static_cast<PipeReading*>(parameter));
    ChildReader& reader = *reading->reader;
    std::string partial;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(reading->pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        partial.append(buffer, got);
        // Everything up to the last newline moves on: with "a\nb\nc" pending, "a\nb\n" is
        // published and "c" waits for the next read.
        const size_t end = partial.rfind('\n');
        if (end == std::string::npos) continue;
        std::lock_guard hold(reader.lock);
        reader.text.append(partial, 0, end + 1);
        partial.erase(0, end + 1);
    }
    // Output that ends without a newline is still kept, added as it stands.
    if (!partial.empty()) {
        std::lock_guard hold(reader.lock);
        reader.text += partial;
    }
    CloseHandle(reading->pipe);
    return 0;
}

} // namespace

bool ChildProcess::start(const std::wstring& program, const std::wstring& arguments,
                         const ChildOptions& options) {
    options_ = options;
    command_ = quoted(program);
    if (!arguments.empty()) command_ += L" " + arguments;

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    HANDLE read_ends[2] = {nullptr, nullptr}, write_ends[2] = {nullptr, nullptr};
    const int pipe_count = options.output == ChildOutput::capture          ? 2
                           : options.output == ChildOutput::capture_stdout ? 1
                                                                           : 0;
    // Each handle is nulled as it closes, so a later call skips those already closed.
    const auto close_pipes = [&] {
        for (HANDLE& h : read_ends)
            if (h) CloseHandle(std::exchange(h, nullptr));
        for (HANDLE& h : write_ends)
            if (h) CloseHandle(std::exchange(h, nullptr));
    };
    for (int i = 0; i < pipe_count; ++i) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        if (!CreatePipe(&read_ends[i], &write_ends[i], &inherit, 0)) {
            start_error_ = GetLastError();
            close_pipes();
            return false;
        }
        // Only the write end is meant for the child; the read end stays private to this process.
        SetHandleInformation(read_ends[i], HANDLE_FLAG_INHERIT, 0);
    }
    const HANDLE write_end = write_ends[0];
    switch (options.output) {
    case ChildOutput::inherit:
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        break;
    // hStdInput stays null from the zeroed startup, so a captured child gets no standard input
    // from here.
    case ChildOutput::capture:
        startup.hStdOutput = write_ends[0];
        startup.hStdError = write_ends[1];
        break;
    case ChildOutput::capture_stdout:
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = write_end;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        break;
    case ChildOutput::unusable:
        startup.hStdOutput = INVALID_HANDLE_VALUE;
        startup.hStdError = INVALID_HANDLE_VALUE;
        break;
    }
    // With STARTF_USESTDHANDLES the child can use only inheritable handles. The pipe ends were
    // created so; this process's own streams may not be, and they keep the flag afterwards.
    for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
        if (h && h != INVALID_HANDLE_VALUE && h != write_ends[0] && h != write_ends[1])
            SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

    std::wstring environment;
    DWORD flags = options.creation_flags;
    if (!options.environment.empty()) {
        environment = environment_block(options.environment);
        // Without this flag CreateProcessW would read the wide block as ANSI text. With no changes
        // asked for, a null block lets the child inherit this process's environment.
        flags |= CREATE_UNICODE_ENVIRONMENT;
    }
    PROCESS_INFORMATION process{};
    BOOL started = FALSE;
    // Wine's CreateProcessW now and then fails with ERROR_INTERNAL_ERROR right
    // after another child ended with threads still running (about one start in
    // twenty under load). Nothing has run yet then, so starting again is safe;
    // any other error is the caller's to see.
    constexpr int start_attempts = 5;
    for (int attempt = 0; attempt < start_attempts; ++attempt) {
        // Pauses of 50, 100, 150 and 200 ms, so at most half a second is added before giving up.
        if (attempt > 0) Sleep(DWORD(50 * attempt));
        std::wstring command = command_; // CreateProcessW may write into it
        process = {};
        started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, flags,
                                 environment.empty() ? nullptr : environment.data(),
                                 options.folder.empty() ? nullptr : options.folder.c_str(),
                                 &startup, &process);
        start_error_ = started ? 0 : GetLastError();
        if (started || start_error_ != ERROR_INTERNAL_ERROR) break;
    }
    // The child has its own copies now. A write end left open here would keep the pipe from ever
    // ending, and the reader would block after the child is gone.
    for (HANDLE& h : write_ends)
        if (h) CloseHandle(std::exchange(h, nullptr));
    if (!started) {
        close_pipes();
        return false;
    }
    CloseHandle(process.hThread);
    process_ = process.hProcess;
    if (pipe_count > 0) reader_ = std::make_shared<ChildReader>();
    for (int i = 0; i < pipe_count; ++i) {
        // The read end passes to the PipeReading, and that to the thread, which closes and frees
        // both. If no thread starts, ownership is still here and both are released below.
        auto* reading = new PipeReading{reader_, std::exchange(read_ends[i], nullptr)};
        reader_threads_[i] = CreateThread(nullptr, 0, read_all, reading, 0, nullptr);
        if (!reader_threads_[i]) {
            CloseHandle(reading->pipe);
            delete reading;
        }
    }
    return true;
}

// Does nothing without a process. TerminateProcess returns before the process has ended, hence the
// bounded wait, so that an exit code read next is normally the final one.
void ChildProcess::kill(DWORD exit_code) {
    if (!process_) return;
    TerminateProcess(process_, exit_code);
    WaitForSingleObject(process_, 30000);
}

void ChildProcess::finish_reading() {
    for (HANDLE& thread : reader_threads_) {
        if (!thread) continue;
        // A pipe ends with the child, unless a grandchild holds it open.
        if (WaitForSingleObject(thread, 30000) != WAIT_OBJECT_0) {
            // Makes the blocked ReadFile fail, which ends the reader's loop. In the worst case a
            // thread costs 30 + 5 seconds here, so two cost 70.
            CancelSynchronousIo(thread);
            WaitForSingleObject(thread, 5000);
        }
        // Closing the handle doesn't stop a thread that is still running; it goes on with its own
        // share of the ChildReader.
        CloseHandle(std::exchange(thread, nullptr));
    }
}

// Ends the run in a fixed order: process first, then its status, then the readers, and only then
// the text, since output can still sit in the pipes when the process ends.
ChildResult ChildProcess::wait() {
    ChildResult result;
    if (!process_) {
        result.problem =
            "cannot start " + narrow(command_) + ": Windows error " + std::to_string(start_error_);
        if (options_.report_problems) ADD_FAILURE() << result.problem;
        return result;
    }
    result.started = true;
    if (WaitForSingleObject(process_, options_.timeout_ms) != WAIT_OBJECT_0) {
        result.timed_out = true;
        kill(timed_out_exit_code);
        result.problem = narrow(command_) + " did not end within " +
                         std::to_string(options_.timeout_ms) + " ms and was killed";
        if (options_.report_problems) ADD_FAILURE() << result.problem;
    }
    // After a time-out this is normally the code given to kill(); a child that ended by itself
    // just before keeps its own.
    GetExitCodeProcess(process_, &result.exit_code);
    // Whatever status the caller expects, a child whose filter selected
    // nothing checked nothing.
    if (result.exit_code == no_test_ran_exit_code) {
        result.problem = narrow(command_) + " ran no test: its filter names none";
        if (options_.report_problems) ADD_FAILURE() << result.problem;
    }
    CloseHandle(process_);
    process_ = nullptr;
    finish_reading();
    if (reader_) {
        {
            // The lock is needed even now, because a reader that outlasted finish_reading() may
            // still be appending.
            std::lock_guard hold(reader_->lock);
            result.output = reader_->text;
        }
        reader_.reset();
    }
    // Drops every carriage return, so "out line\r\n" becomes "out line\n".
    if (!options_.keep_carriage_returns) std::erase(result.output, '\r');
    return result;
}

// Matters for a child that was started but not waited for; after wait() the handles are already
// null and nothing is left to do.
ChildProcess::~ChildProcess() {
    if (process_) {
        kill(timed_out_exit_code);
        CloseHandle(process_);
        process_ = nullptr;
    }
    finish_reading();
}

ChildResult run_child(const std::wstring& program, const std::wstring& arguments,
                      const ChildOptions& options) {
    ChildProcess child;
    // The result can be ignored: after a failed start process_ is null, and wait() reports the
    // stored error.
    child.start(program, arguments, options);
    return child.wait();
}

// The filter goes in unquoted, so it must hold no spaces, which would split it into further
// arguments.
std::wstring gtest_child_arguments(const std::wstring& filter) {
    return L"--gtest_brief=1 --gtest_also_run_disabled_tests --gtest_filter=" + filter;
}

ChildResult run_this_test(const std::wstring& filter, const ChildOptions& options) {
    return run_child(executable_path(), gtest_child_arguments(filter), options);
}

std::wstring quoted(const std::wstring& argument) {
    size_t trailing = 0;
    while (trailing < argument.size() && argument[argument.size() - 1 - trailing] == L'\\')
        ++trailing;
    return L"\"" + argument + std::wstring(trailing, L'\\') + L"\"";
}

std::wstring executable_path() {
    std::wstring path(32768, L'\0');
    // The call returns the length without the NUL, and the resize cuts the buffer to it.
    path.resize(GetModuleFileNameW(nullptr, path.data(), DWORD(path.size())));
    return path;
}

std::filesystem::path executable_folder() {
    return std::filesystem::path(executable_path()).parent_path();
}

std::wstring environment_variable(const wchar_t* name) {
    std::wstring value(32768, L'\0');
    // An unset variable returns 0 and so gives an empty string, the same as one set to nothing.
    value.resize(GetEnvironmentVariableW(name, value.data(), DWORD(value.size())));
    return value;
}

} // namespace nx::test
