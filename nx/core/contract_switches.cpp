#include "nx/core/contract_switches.h"

#include "nx/core/call_trace.h"
#include "nx/core/dispatch.h"

#include <windows.h>

#include <cwchar>

namespace nx::switches {

namespace {

bool present(const wchar_t* name) {
    wchar_t value[2];
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(name, value, 2);
    return length != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

bool exactly(const wchar_t* name, const wchar_t* expected) {
    wchar_t value[8];
    const DWORD length = GetEnvironmentVariableW(name, value, 8);
    return length != 0 && length < 8 && std::wcscmp(value, expected) == 0;
}

} // namespace

bool trace_boot() {
    static const bool on = present(L"VORELIN_TRACE_BOOT") || present(L"VORELIN_TEST_CONFIRM");
    return on;
}

bool guest_lookup_cache() {
    static const bool on = !exactly(L"VORELIN_GUEST_LOOKUP_CACHE", L"0");
    return on;
}

bool trace_thread_affinity() {
    static const bool on = present(L"VORELIN_TRACE_THREAD_AFFINITY");
    return on;
}

} // namespace nx::switches

namespace nx {

void apply_contract_switches() {
    const uint32_t trace = switches::trace_boot() ? 1 : 0;
    entry_trace_enabled = trace;
    boot_trace_enabled = trace;
    lookup_cache_enabled = switches::guest_lookup_cache() ? 1 : 0;
}

} // namespace nx
