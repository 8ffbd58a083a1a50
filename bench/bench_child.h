// Runs this benchmark executable again with one argument and answers what the
// child printed on standard output: settings read once per process (and
// caches a run warms) get a fresh process for each side of a comparison.
#pragma once

#include <windows.h>

#include <string>

namespace nx::bench {

inline std::string run_self_child(const wchar_t* argument, DWORD timeout_ms) {
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(exe) + L"\" " + argument;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read_end, write_end;
    if (!CreatePipe(&read_end, &write_end, &sa, 0)) return {};
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write_end;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &si, &pi);
    CloseHandle(write_end);
    std::string out;
    if (started) {
        char buffer[256];
        DWORD got;
        while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got)
            out.append(buffer, got);
        WaitForSingleObject(pi.hProcess, timeout_ms);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    CloseHandle(read_end);
    return out;
}

} // namespace nx::bench
