/*
 * Holds the two process-wide blocks of input atomics, and applies the foreground and
 * wheel-deadline rules when a code is recorded or read.
 */
#include "nx/plat/input_activity.h"

#include "nx/plat/platform_seams.h"

namespace nx::plat {

InputActivity& input_activity() {
    static InputActivity activity;
    return activity;
}

PadPublished& pad_published() {
    static PadPublished published;
    return published;
}

void note_input_activity(uint32_t code) {
    if (!game_window_in_foreground()) return;
    InputActivity& a = input_activity();
    a.active_layout.store(0);
    // Code 0 just marks keyboard and mouse as used last; the stored code and both counters stay.
    if (code == 0) return;
    a.last_input_code.store(code);
    a.activity_count.fetch_add(1);
    if (code <= 255) a.key_button_count.fetch_add(1);
}

uint32_t current_input_code() {
    InputActivity& a = input_activity();
    const uint32_t code = a.last_input_code.load();
    if (code > 255 && plat_now_ns() >= a.wheel_deadline_ns.load()) return 0;
    return code;
}

} // namespace nx::plat
