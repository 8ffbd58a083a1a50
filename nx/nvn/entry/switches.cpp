#include "nx/nvn/entry/switches.h"

#include "nx/core/env_switch.h"

#include <climits>
#include <cstdlib>

namespace nx::nvn {

// switch NX_PERIODIC_RENDER_LOG_SYNC [off]: 1...: no render-log writer thread: log lines go
// straight to standard error and one-line statistics reports are not written.
bool render_log_sync_requested() {
    static const bool requested = env::on_when_leading_one("NX_PERIODIC_RENDER_LOG_SYNC");
    return requested;
}

// switch VORELIN_PARALLEL134 [on]: 0...: render threads keep their priority, power throttling and
// CPU sets.
bool render_thread_boost_enabled() {
    static const bool enabled = env::on_unless_leading_zero("VORELIN_PARALLEL134");
    return enabled;
}

// switch VORELIN_FAST_DISPATCH [on]: 0...: every graphics branch goes through the uncached path
// (each target looked up in the stub table).
bool fast_dispatch_enabled() {
    static const bool enabled = env::on_unless_leading_zero("VORELIN_FAST_DISPATCH");
    return enabled;
}

int parse_direct_graphics(const char* value) {
    if (!value) return 1;
    const long long number = std::strtoll(value, nullptr, 10); // 0 without a number
    if (number > INT_MAX) return INT_MAX;
    if (number < INT_MIN) return INT_MIN;
    return static_cast<int>(number);
}

// switch VORELIN_DIRECT_GRAPHICS [1]: 0: direct variants of graphics entries are off (every call
// converts the context); 2: each entry's first direct call on a thread is logged.
int direct_graphics_switch() {
    static const int mode = [] {
        const std::optional<std::string> v = env::value("VORELIN_DIRECT_GRAPHICS");
        return parse_direct_graphics(v ? v->c_str() : nullptr);
    }();
    return mode;
}

} // namespace nx::nvn
