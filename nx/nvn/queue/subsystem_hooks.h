// What the queue and the present path take of the subsystems above the
// renderer: pacing's word stamped on each submission and its movie-or-busy
// state, the movie player's presentation rate, the developer picker's
// overlay, and whether the call-deferral layer's first-submit set-up has
// run. The program's wiring sets them. Unset, pacing is idle (a zero word,
// no movie), no movie asks for a rate, no picker is open and the deferral
// layer has not set up.
#pragma once

#include "nx/core/pacing_word.h"

#include <cstdint>

namespace nx::nvn {

// The picker's drawing callbacks: 1920x1080 canvas pixels, colours
// 0xRRGGBBAA, text UTF-8, the first argument the context handed on.
using OverlayRectDraw = void (*)(void* context, float x, float y, float width, float height,
                                 uint32_t colour);
using OverlayTextDraw = void (*)(void* context, float x, float y, float size, const char* text,
                                 uint32_t colour);

struct QueueSubsystemHooks {
    nx::pace::PacingWord (*pacing_word_for_renderer)();
    int (*story_movie_or_ui_busy)();
    int32_t (*fmv_override_rate)();
    bool (*overlay_open)();
    void (*draw_overlay_picker)(void* context, OverlayRectDraw rect, OverlayTextDraw text);
    bool (*deferral_setup_done)();
};
void set_queue_subsystem_hooks(const QueueSubsystemHooks& hooks);
const QueueSubsystemHooks& queue_subsystem_hooks();

} // namespace nx::nvn
