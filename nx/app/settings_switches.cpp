#include "nx/app/settings_switches.h"

#include <windows.h>

#include <vector>

namespace nx::settings {

std::optional<std::string> read_environment(const char* name) {
    std::vector<char> buffer(256);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n =
            GetEnvironmentVariableA(name, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < buffer.size()) return std::string(buffer.data(), n);
        buffer.resize(n + 1);
    }
}

const std::optional<std::string>& no_frame_limit_switch() {
    static const std::optional<std::string> value = read_environment("NX_NO_FRAME_LIMIT");
    return value;
}

const std::optional<std::string>& refresh_rate_switch() {
    static const std::optional<std::string> value = read_environment("VORELIN_REFRESH_RATE");
    return value;
}

} // namespace nx::settings
