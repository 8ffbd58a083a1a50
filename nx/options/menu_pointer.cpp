/*
 * Turns the host's running pointer counters into events for a menu and removes mouse-made presses
 * from its input word. Baselines must be taken first; pointer_events then compares and replaces
 * them, so a change is reported once.
 */
#include "nx/options/menu_pointer.h"

#include "nx/options/pad.h"
#include "nx/options/services.h"

namespace nx::options {

void take_pointer_baselines(PointerBaseline& baseline) {
    const Services& s = services();
    baseline.moves = static_cast<int32_t>(s.input_query(2));
    baseline.clicks = static_cast<int32_t>(s.input_query(3));
    baseline.right_clicks = static_cast<int32_t>(s.input_query(6));
    // A button already held when the menu starts leaves this 0, which blocks clicks until it has
    // been seen up.
    baseline.released = s.input_query(7) == 0 ? 1 : 0;
}

uint32_t pointer_events(PointerBaseline& baseline) {
    const Services& s = services();
    const auto moves = static_cast<int32_t>(s.input_query(2));
    const auto clicks = static_cast<int32_t>(s.input_query(3));
    const auto rights = static_cast<int32_t>(s.input_query(6));
    const bool held = s.input_query(7) != 0;
    uint32_t events = 0;
    if (moves != baseline.moves) events |= kPointerMoved;
    if (clicks != baseline.clicks && baseline.released == 1) events |= kPointerClicked;
    if (rights != baseline.right_clicks) events |= kPointerRight;
    baseline.moves = moves;
    baseline.clicks = clicks;
    baseline.right_clicks = rights;
    // Updated after the click test, so a click counted in the same call as the first release is
    // still ignored.
    if (!held) baseline.released = 1;
    return events;
}

uint32_t pointer_confirm_filter(uint32_t pressed, bool code_only) {
    const Services& s = services();
    const int64_t code = s.host_control(45, 0);
    // With code_only set, a held button alone does not remove Confirm; only the code does.
    if (code == 1 || (!code_only && s.input_query(7) != 0)) pressed &= ~kConfirm;
    if (code == 2) pressed &= ~(kConfirm | kBack | kSecondBack);
    return pressed;
}

} // namespace nx::options
