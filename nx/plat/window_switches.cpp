#include "nx/plat/window_switches.h"

#include "nx/core/env_switch.h"

#include <cstdio>

namespace nx::plat {

// switch NX_HEADLESS [off]: Present: the window stays hidden, the voice is muted and presents are
// counted, not shown; the failed asset setup's message box is not shown. A value that reads as a
// non-zero number also passes "--headless" to the asset-setup tool. Exactly "1", in a background
// run with the devmenu setting on, also lets the toggle key open the developer picker window.
bool headless_switch() {
    static const bool on = env::present("NX_HEADLESS");
    return on;
}

// switch VORELIN_PERF_BACKGROUND [off]: 1...: the window never takes the foreground or the cursor,
// and input comes from the bench pad.
bool background_mode() {
    static const bool on = env::on_when_leading_one("VORELIN_PERF_BACKGROUND");
    return on;
}

AspectRatio parse_resolution_aspect(const char* text) {
    AspectRatio aspect;
    unsigned width = 0;
    unsigned height = 0;
    if (text && std::sscanf(text, "%ux%u", &width, &height) == 2) {
        aspect.width = width;
        aspect.height = height == 0 ? 1 : height;
    }
    return aspect;
}

// switch NX_RESOLUTION [16:9]: "WxH": only the ratio counts: the window opens at that aspect, 80%
// of the screen's height (at least 540); 16:9 when unset or unreadable.
AspectRatio resolution_aspect() {
    static const AspectRatio aspect = [] {
        const auto v = env::value("NX_RESOLUTION");
        return parse_resolution_aspect(v ? v->c_str() : nullptr);
    }();
    return aspect;
}

// switch NX_FULLSCREEN [off]: 1...: the window starts borderless fullscreen; any other value:
// windowed; unset, the Fullscreen setting decides. The setting itself is not changed.
int fullscreen_switch() {
    static const int mode = [] {
        const auto v = env::value("NX_FULLSCREEN");
        if (!v) return -1;
        return !v->empty() && (*v)[0] == '1' ? 1 : 0;
    }();
    return mode;
}

} // namespace nx::plat
