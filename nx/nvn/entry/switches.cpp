#include "nx/nvn/entry/switches.h"

#include <windows.h>

namespace nx::nvn {
namespace {

// First character of the variable, '\0' when it is unset or empty.
char first_character(const char* name) {
    char value[2] = {};
    const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    if (length == 0) return '\0';
    if (length >= sizeof value) {
        // Longer values do not fit; the first character is all we need.
        char* buffer = new char[length];
        GetEnvironmentVariableA(name, buffer, length);
        const char first = buffer[0];
        delete[] buffer;
        return first;
    }
    return value[0];
}

} // namespace

bool render_log_sync_requested() {
    static const bool requested = first_character("NX_PERIODIC_RENDER_LOG_SYNC") == '1';
    return requested;
}

bool render_thread_boost_enabled() {
    static const bool enabled = first_character("VORELIN_PARALLEL134") != '0';
    return enabled;
}

} // namespace nx::nvn
