// Runs one Windows program with this launcher's command line (its own name
// left out) and standard handles, and ends with the program's exit status.
//
// Wine's server kills a process with SIGKILL when its end takes longer than a
// second, which a loaded machine reaches now and then: the shell that started
// the program then sees "Killed" although the program had ended with its own
// status. The status the launcher gets from the server is the one the
// program ended with, however long its end then took; the launcher's own end
// is quick (one thread, nothing mapped).
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// The rest of the command line after its first token, which the C runtime
// parses the same way: quoted, or up to the first space or tab.
const wchar_t* after_first_token(const wchar_t* line) {
    if (*line == L'"') {
        ++line;
        while (*line && *line != L'"') ++line;
        if (*line == L'"') ++line;
    } else {
        while (*line && *line != L' ' && *line != L'\t') ++line;
    }
    while (*line == L' ' || *line == L'\t') ++line;
    return line;
}

// The program comes from the shell, often as a Unix path: Windows reaches
// the Unix root through drive Z.
std::wstring windows_command(const wchar_t* rest) {
    const bool quoted = *rest == L'"';
    const wchar_t* begin = quoted ? rest + 1 : rest;
    const wchar_t* end = begin;
    while (*end && (quoted ? *end != L'"' : (*end != L' ' && *end != L'\t'))) ++end;
    std::wstring program(begin, end);
    const wchar_t* tail = end;
    if (quoted && *tail == L'"') ++tail;
    if (!program.empty() && program[0] == L'/') {
        for (wchar_t& c : program)
            if (c == L'/') c = L'\\';
        program = L"Z:" + program;
    }
    return L"\"" + program + L"\"" + tail;
}

} // namespace

int wmain() {
    const wchar_t* rest = after_first_token(GetCommandLineW());
    if (!*rest) {
        std::fprintf(stderr, "usage: wine-launch PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    std::wstring command = windows_command(rest);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
        if (h && h != INVALID_HANDLE_VALUE)
            SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

    PROCESS_INFORMATION process{};
    DWORD error = 0;
    // Wine's CreateProcessW now and then fails with ERROR_INTERNAL_ERROR under
    // load before anything ran; starting again is then safe.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) Sleep(DWORD(50 * attempt));
        std::wstring line = command; // CreateProcessW may write into it
        if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                           &startup, &process)) {
            error = 0;
            break;
        }
        error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR) break;
    }
    if (error) {
        std::fprintf(stderr, "wine-launch: cannot start %ls (Windows error %lu)\n", command.c_str(),
                     static_cast<unsigned long>(error));
        return 127;
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    ExitProcess(status);
}
