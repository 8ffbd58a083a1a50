#include "nx/plat/window_switches.h"

#include "nx/core/env_switch.h"

#include <cstdio>

namespace nx::plat {

bool headless_switch() {
    static const bool on = env::present("NX_HEADLESS");
    return on;
}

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

AspectRatio resolution_aspect() {
    static const AspectRatio aspect = [] {
        const auto v = env::value("NX_RESOLUTION");
        return parse_resolution_aspect(v ? v->c_str() : nullptr);
    }();
    return aspect;
}

int fullscreen_switch() {
    static const int mode = [] {
        const auto v = env::value("NX_FULLSCREEN");
        if (!v) return -1;
        return !v->empty() && (*v)[0] == '1' ? 1 : 0;
    }();
    return mode;
}

} // namespace nx::plat
