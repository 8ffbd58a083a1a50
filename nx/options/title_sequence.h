// The game's title sequence as the host shapes it: a pending developer start
// takes over there (the logos, the movie, the press-any-button screen and
// the menus step aside and the start continues at the end), a cutscene that
// such a start played returns straight to the menu, the opening movie is
// paced like a story movie and the waits count 30 Hz ticks. The translated
// title functions call these where they stand; everything runs on the game's
// frame thread, so the state is plain fields.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>

namespace nx::options {

struct TitleMenuState {
    uint8_t return_request = 0; // the next title sequence goes straight to its menu
    uint8_t active = 0;         // 1 while the title sequence's main function runs
    int32_t start_hold = 0;     // non-zero once a developer start began in this run
    uint64_t pointer_owner = 0; // the menu object the baselines belong to
    int32_t moves = 0;
    int32_t clicks = 0;
    uint32_t pointer_generation = 0; // raised per menu loop and owner change
    int32_t list_count = 0;
    int32_t list_offset = 0;
    int32_t pending_row = -1; // a left press's row, waiting for the cursor to get there
    int32_t right_clicks = 0;
    int32_t back_suppress = 0;     // a Back that ended an entry is still down
    uint32_t held_at_baseline = 0; // Confirm and Back held when the baselines were taken
    uint64_t rows_menu = 0;        // the last row refresh's inputs
    int32_t rows_count = 0;
    int32_t rows_two_players = -1;
    uint64_t leave_menu = 0; // where "Leave the game." was put last
    uint64_t leave_node = 0;
    uint64_t leave_text = 0;
    uint32_t leave_generation = 0;
};
TitleMenuState& title_menu_state();

// What the title sequence asks of the developer start, which lives above this
// folder: whether a start is pending, its begin (1 once begun, also on later
// calls) and its continuation to the destination at the sequence's end.
struct DirectStartHooks {
    int (*start_pending)();
    int (*start_if_armed)(GuestContext* ctx);
    int (*continue_direct_start)(GuestContext* ctx);
};
void set_direct_start_hooks(const DirectStartHooks& hooks);

// Asks the next title sequence to go straight to its menu.
void title_return_request_set();
// 1 while the title sequence runs.
uint32_t title_sequence_active();
// Non-zero while a developer start holds the menus. Inside a title sequence
// a pending start is begun here (and asked again on every check while it does
// not begin); outside one the stored value is returned, 0 after the end.
uint32_t developer_start_hold(GuestContext* ctx);

// The title sequence's main function, in its order.
void title_sequence_enter(GuestContext* ctx);
// After the state word is read: 1 skips the intro and takes the path of an
// intro already shown.
uint32_t title_sequence_skip_intro();
// Around each call of the opening movie: 1 before, 0 after.
void title_opening_movie_busy(uint32_t on);
// Whether the press-any-button screen and its attract loop run, given the
// game's saved-selection word.
uint32_t title_attract_allowed(int16_t saved_selection);
// Before the menu loop's call: 1 skips it.
uint32_t title_menu_loop_held(GuestContext* ctx);
// Before the main function returns: a begun start goes on to its destination.
void title_sequence_leave(GuestContext* ctx);

// The capture request of the title screens and menus: on unless the
// keyboard is a chosen device.
void send_title_capture_request();

// The logo display's frame count step (1, or a tick under fast presentation)
// and its fade-out gate (1 when the fade-out may start in this frame).
uint32_t title_logo_count_step();
uint32_t title_logo_fade_gate();
// Where the logo display and both loops of the opening movie test their skip
// buttons after the game's minimum: the pressed word, with the skip buttons
// added while a developer start holds.
uint32_t title_skip_word(GuestContext* ctx, uint32_t pressed);
inline constexpr uint32_t kTitleSkipButtons = 0x6008;

// The press-any-button screen (guest 0x7000291490) on a copy of `ctx` (X0
// the menu object, V0 and V1 the wait's two times): `ease` 1 brings the
// layout back from the menu's instead of the screen's own opening. The
// guest entry runs it with 0. Bit 0 of the result: a press (1) or a
// time-out (0).
inline constexpr uint64_t kTitlePressAnyButton = 0x7000291490;
uint64_t title_press_any_button(const GuestContext& ctx, int ease);
// Inside the screen's body. On entry (the menu object in X0): the capture
// request and the ease's first half; returns 1 when the ease started.
uint32_t title_press_entry(GuestContext* ctx);
// 1 while the screen skips its own layout call and its one-frame waits.
uint32_t title_press_eased();
// After the screen is built: with an ease, its second half and the set-up
// call in place of the game's next; 1 then, and the game skips that step and
// its twenty waits.
uint32_t title_press_after_build(GuestContext* ctx);
// The wait for a press, counted in ticks: 1 on a press or a hold, 0 after
// (V1 + V0) x 30 ticks.
uint32_t title_press_wait(GuestContext* ctx, float v0, float v1);
// The wait's length in ticks.
int64_t title_press_ticks(float v0, float v1);

// The options menu's step (guest 0x7000030a20) after each fade step: 1 when
// a developer start holds, with 15 stored in the state word X21 points at.
uint32_t options_step_developer_hold(GuestContext* ctx);

// The title sequence's state as at program start.
void title_sequence_reset_for_testing();

} // namespace nx::options
