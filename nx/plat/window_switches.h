// Environment switches of the window and the input poll; each is read once,
// on first use.
#pragma once

#include <cstdint>

namespace nx::plat {

// NX_HEADLESS set to any value: the window stays hidden.
bool headless_switch();
// VORELIN_PERF_BACKGROUND beginning with "1": the window never takes the
// foreground or the cursor, and input comes from the bench pad.
bool background_mode();

// NX_RESOLUTION "%ux%u": only its ratio is used; 16:9 when unset or unreadable.
struct AspectRatio {
    uint32_t width = 16;
    uint32_t height = 9;
};
AspectRatio resolution_aspect();
AspectRatio parse_resolution_aspect(const char* text); // null: unset

// NX_FULLSCREEN: 1 when set and beginning with "1", 0 when set otherwise, -1
// when unset (the setting decides).
int fullscreen_switch();

} // namespace nx::plat
