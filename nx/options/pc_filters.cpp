/*
 * Decides which direction and tab bits reach the page's handlers. Both direction entries run
 * through one routine, where a held arrow key comes first and the one-axis rule applies next, on
 * tab 1 or in the editor. The filters share the single page state, created on first use.
 */
#include "nx/options/pc_filters.h"

#include "nx/options/pc_page_state.h"

#include <cstdlib>
#include <cstring>

namespace nx::options {

PcPageState& pc_page_state() {
    static PcPageState state;
    return state;
}

uint32_t one_axis_directions(uint32_t d, const PadRecord& pad, bool editor) {
    const uint32_t others = d & ~kDirections;
    if (pad.held & kDirections) {
        const uint32_t axis = (pad.held & (kUp | kDown)) ? (kUp | kDown) : (kLeft | kRight);
        return others | (axis & (editor ? d : pad.directions));
    }
    const int32_t x = pad.stick_x;
    const int32_t y = pad.stick_y;
    const int32_t ax = std::abs(x);
    const int32_t ay = std::abs(y);
    // The stick must clearly favour one axis: x 70, y 30 passes as horizontal, while x 60, y 45
    // fits neither test and gives no direction.
    if (ax >= 56 && ax >= ay + 20) return others | (d & (x < 0 ? kLeft : kRight));
    if (ay >= 33 && ay >= ax + 12) return others | (d & (y < 0 ? kUp : kDown));
    return others;
}

namespace {

uint32_t nav_bits(uint64_t page, const PadRecord& pad, uint32_t r) {
    const PcPageState& s = pc_page_state();
    if (s.held_arrow != 0) return (r & ~(kLeft | kRight)) | s.repeat_bits;
    uint32_t tab = 0;
    std::memcpy(&tab, reinterpret_cast<const void*>(page + kPageTab), sizeof tab);
    const bool editor = s.editor_open != 0;
    if (!editor && tab != 1) return r;
    return one_axis_directions(r, pad, editor);
}

} // namespace

uint32_t pc_nav_bits(uint64_t page, const PadRecord& pad) {
    return nav_bits(page, pad, pad.repeat);
}

uint32_t pc_direction_filter(GuestContext*, uint64_t page, uint32_t d) {
    const PadRecord* pad = pad_record();
    if (pad == nullptr) return d;
    return nav_bits(page, *pad, d);
}

uint32_t pc_tab_filter(GuestContext*, uint64_t, uint32_t pressed) {
    PcPageState& s = pc_page_state();
    // Taken and cleared before the busy test, so bits queued while the editor or a dialog is up
    // are dropped, not held for later.
    const uint32_t queued = s.injected_tab_bits;
    s.injected_tab_bits = 0;
    const bool busy = s.editor_open != 0 || s.dialog_open != 0 || s.revert_deadline != 0 ||
                      s.display_applying != 0;
    if (busy) return pressed & ~(kPreviousTab | kNextTab);
    return pressed | queued;
}

} // namespace nx::options
