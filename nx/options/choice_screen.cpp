/*
 * Lets the pointer drive the choice screen by writing the selection and row highlights straight
 * into the screen object and adding Confirm or Back to the pressed word. menu_b_input ties the
 * modal bit and capture to the screen's state and remembers which object holds them, so that
 * menu_b_close ignores other objects. menu_b_interact holds back animation steps, and
 * menu_b_interact_word passes the pressed word to menu_b_pointer. The baselines in the shared
 * state decide which presses count as new.
 */
#include "nx/options/choice_screen.h"

#include "nx/options/guest_call.h"
#include "nx/options/guest_words.h"
#include "nx/options/pad.h"
#include "nx/options/services.h"
#include "nx/settings/settings.h"

#include <cstring>

namespace nx::options {
namespace {

constexpr uint32_t kModalBit = 2;
// States 0 to 5 hold the pointer; from 6 on it is given back.
constexpr uint32_t kActiveBelowState = 6;

ChoicePointerState g_state;

// Only the value 1 selects the two-row list; anything else means the four-row one.
const ChoiceList& shown_list(uint64_t screen) {
    return kChoiceLists[read<uint32_t>(screen + kChoicePhase2Shown) == 1 ? 1 : 0];
}

// The game's own cursor move, as its Up and Down leave the two rows.
void move_selection(const GuestContext& ctx, uint64_t screen, const ChoiceList& l, uint32_t from,
                    uint32_t to) {
    // The arrays hold 4 bytes per row and lie back to back, so both rows must be below l.rows: row
    // 4 of the first array at 0x2a4 would be 0x2b4, row 0 of the second.
    write<int32_t>(screen + l.highlight[3] + 4 * from, 1);
    write<int32_t>(screen + l.highlight[4] + 4 * from, 0);
    write<uint32_t>(screen + l.selected, to);
    write<int32_t>(screen + l.highlight[0] + 4 * to, 1);
    write<float>(screen + l.highlight[1] + 4 * to, 0.0f);
    write<int32_t>(screen + l.highlight[2] + 4 * to, 75);
    write<int32_t>(screen + l.highlight[3] + 4 * to, 0);
    write<int32_t>(screen + l.highlight[4] + 4 * to, 0);
    play_sound(ctx, kChoiceCursorSound);
}

// The row under the pointer, or -1.
int row_at(const ChoiceList& l) {
    const Services& s = services();
    if (s.input_query(4) != 1) return -1;
    const auto x = static_cast<float>(static_cast<int32_t>(s.input_query(0)));
    const auto y = static_cast<float>(static_cast<int32_t>(s.input_query(1)));
    if (x < l.x_min || x > l.x_max) return -1;
    for (uint32_t i = 0; i < l.rows; ++i) {
        const float centre = l.first_centre + kChoiceRowPitch * static_cast<float>(i);
        // The half height is exactly half the pitch and the lower edge is excluded, so rows
        // neither overlap nor leave gaps. In the four-row list row 0 covers 290.25 up to 324.75,
        // where row 1 begins.
        if (y >= centre - kChoiceHalfRow && y < centre + kChoiceHalfRow) return static_cast<int>(i);
    }
    return -1;
}

} // namespace

ChoicePointerState& choice_pointer_state() {
    return g_state;
}

void menu_b_reset(GuestContext*, uint64_t) {
    take_pointer_baselines(g_state.counters);
}

void menu_b_input(GuestContext*, uint64_t screen) {
    ChoicePointerState& s = g_state;
    const bool active = read<uint32_t>(screen + kChoiceState) < kActiveBelowState;
    if (s.modal_held == 1 && s.screen != screen) {
        // A new screen object took over without the old one's release: its
        // events start now.
        take_pointer_baselines(s.counters);
        s.screen = screen;
    }
    // Taking the pointer starts from fresh baselines, so the click that led here does not also
    // choose a row. Later calls repeat the hold, or undo it once the state reaches 6. A screen
    // that never held it and is not active touches nothing.
    if (active && s.modal_held == 0) {
        take_pointer_baselines(s.counters);
        nx::settings::set_ui_modal_flags(kModalBit, true);
        request_capture(false);
    } else if (s.modal_held == 1 || active) {
        nx::settings::set_ui_modal_flags(kModalBit, active);
        request_capture(!active);
    }
    s.modal_held = active ? 1 : 0;
    if (active) s.screen = screen;
}

// After state 6 has already returned the pointer, this only forgets the screen.
void menu_b_close(GuestContext*, uint64_t screen) {
    ChoicePointerState& s = g_state;
    // Another screen object's release must not let go of the pointer this one holds.
    if (s.modal_held == 1 && s.screen != screen) return;
    if (s.modal_held == 1) {
        nx::settings::set_ui_modal_flags(kModalBit, false);
        request_capture(true);
    }
    s.modal_held = 0;
    s.screen = 0;
}

// Holds the call only when the gate says so and the shown list is still animating below its limit:
// an opening counter of 16 waits, 17 runs. Other sub-states are never held.
bool menu_b_interact(GuestContext*, uint64_t screen) {
    if (!gated_step_held()) return false;
    const ChoiceList& l = shown_list(screen);
    const uint32_t sub = read<uint32_t>(screen + l.sub_state);
    const uint32_t counter = read<uint32_t>(screen + l.counter);
    return (sub == kChoiceOpening && counter < kChoiceOpeningGate) ||
           (sub == kChoiceClosing && counter < kChoiceClosingGate);
}

uint32_t menu_b_interact_word(GuestContext* ctx, uint64_t screen, uint32_t pressed, int layout,
                              bool down_applied) {
    // The frame in which Down moved the selection is the game's alone; the
    // pointer's events wait for the next one.
    if (down_applied) return pressed;
    return menu_b_pointer(ctx, screen, pressed, layout);
}

uint32_t menu_b_pointer(GuestContext* ctx, uint64_t screen, uint32_t pressed, int layout) {
    const uint32_t events = pointer_events(g_state.counters);
    pressed = pointer_confirm_filter(pressed);
    if (events & kPointerRight) return right_click_back(pressed);
    if (events == 0) return pressed;
    const bool clicked = (events & kPointerClicked) != 0;
    // A click that hits no known list or row loses its Confirm, so clicking empty space cannot
    // accept the selected row.
    if (layout != 0 && layout != 1) return clicked ? pressed & ~kConfirm : pressed;
    const ChoiceList& l = kChoiceLists[layout];
    const int row = row_at(l);
    if (row < 0) return clicked ? pressed & ~kConfirm : pressed;
    const auto i = static_cast<uint32_t>(row);
    const uint32_t selected = read<uint32_t>(screen + l.selected);
    // The range check keeps a selection outside the list from becoming an offset in
    // move_selection, and hovering over the selected row does not replay the sound.
    if (selected < l.rows && selected != i) move_selection(*ctx, screen, l, selected, i);
    // The selection is already written, so the click can confirm in this same call.
    return clicked ? pressed | kConfirm : pressed;
}

void choice_reset_for_testing() {
    if (g_state.modal_held == 1) nx::settings::set_ui_modal_flags(kModalBit, false);
    g_state = {};
}

} // namespace nx::options
