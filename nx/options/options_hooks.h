// Where the translated game calls the option-list and options-page hooks:
// the guest function, the point inside it, and the host function it calls
// there. The translator weaves each call; the stand-ins of the tests and the
// sample call the same functions at the same points.
#pragma once

#include <cstdint>

namespace nx::options {

// Constant tables that pair an address in the guest program with a place described in words and
// the name of the host function called there, grouped by menu. Nothing here runs or resolves those
// names: the last two fields are plain strings, so the compiler cannot notice a renamed function.
// Neither address nor name is a unique key, since one guest function can hold several points and
// one host function can serve several rows.
struct HookPoint {
    // Repeated within a table when a function has several points, so a lookup by address alone can
    // match more than one row.
    uint64_t guest_function;
    // Words for a reader, not an offset; some also state what the caller does with the result,
    // such as returning at once when a step is held.
    const char* point;
    // Bare name without namespace or parameters, so a rename of the function has to be repeated
    // here.
    const char* host_function;
};

// The input hooks sit between reading the pressed word and testing it because their result
// replaces that word; after the test, an added Confirm would come too late. Boxes with one row and
// with two are read in separate guest functions, which is what the two_rows argument tells apart.
inline constexpr HookPoint kOptionsListHooks[] = {
    {0x7000026ad0, "after the state test", "options_menu_open"},
    {0x7000025300, "after reading the pressed word, before testing it", "options_menu_input"},
    {0x7000023c10, "closing handler, before it clears the state byte", "options_menu_step"},
    {0x70000238b0, "entry", "options_menu_close"},
    {0x7000020c20, "entry (X0 = 1 and return when held)", "options_box_opening"},
    {0x7000020d20, "read of the pressed word (AND 0xff00), one row", "menu_pointer_row_hit"},
    {0x7000020d70, "read of the pressed word, two rows", "menu_pointer_row_hit"},
    {0x700026c450, "entry", "menu_c_open"},
    {0x700026e390, "after reading the pressed word", "menu_c_hover"},
    {0x700026c840, "entry", "menu_c_close"},
    {0x700026a270, "entry", "menu_c_box_opened"},
    {0x700026a290, "read of the pressed word, one row", "menu_c_pointer"},
    {0x700026a300, "read of the pressed word, two rows", "menu_c_pointer"},
    {0x7000031980, "entry, on the direction word", "pc_direction_filter"},
    {0x7000031d70, "entry, on the direction word", "pc_direction_filter"},
    {0x70000320a0, "entry, on the pressed word", "pc_tab_filter"},
};

// Three rows share one step function and differ in the state they belong to. pc_page_update stands
// in place of the game's input handling, so the two do not both act on a press.
inline constexpr HookPoint kPcPageHooks[] = {
    {0x7000030580, "entry, before the step state is read", "pc_page_main_step_entry"},
    {0x7000030580, "build state, after the build function returns", "pc_page_register"},
    {0x7000030580, "running state, after the five drawing functions", "pc_page_after_drawing"},
    {0x7000030a20, "interactive phase, in place of its input handling", "pc_page_update"},
    {0x7000034460, "entry", "pc_page_close"},
};

// menu_b_close is reached from two places, the state-7 handler and a function entry.
// menu_b_interact decides at entry whether the call runs at all; the word hook comes later in the
// same function, once Up and Down are dealt with.
inline constexpr HookPoint kChoiceScreenHooks[] = {
    {0x70000acfd0, "entry", "menu_b_reset"},
    {0x70000ad160, "entry", "menu_b_input"},
    {0x70000ad160, "state-7 handler, before the game's own work", "menu_b_close"},
    {0x70000ad2d0, "entry (return at once when held)", "menu_b_interact"},
    {0x70000ad2d0, "read of the pressed word in an input call, after Up and Down",
     "menu_b_interact_word"},
    {0x70000ace60, "entry", "menu_b_close"},
};

// One guest function reads the pressed word for both the dialog and the list, so each read must go
// to the hook of the part it belongs to.
inline constexpr HookPoint kCheckpointMenuHooks[] = {
    {0x700021a230, "where the step hands the view object on", "checkpoint_menu_step"},
    {0x700021a5c0, "entry", "checkpoint_menu_input"},
    {0x700021a900, "handler of the ending sub-state, before it sets the next state",
     "checkpoint_menu_update"},
    {0x700021a900, "read of the timer step, before it is added", "checkpoint_menu_timer_step"},
    {0x700021a020, "entry", "checkpoint_menu_close"},
    {0x700021a080, "entry", "checkpoint_menu_close"},
    {0x700021ab70, "each read of the pressed word in a dialog", "checkpoint_yes_no_pointer"},
    {0x700021ab70, "each read of the pressed word in the list", "checkpoint_list_pointer"},
};

// Within the shown state the order is countdown, pointer input, then developer start, so the last
// of these runs after the pointer has been handled.
inline constexpr HookPoint kConfirmDialogHooks[] = {
    {0x7000072920, "entry, with the message id", "confirm_dialog_pointer"},
    {0x7000071390, "build state, as each text line's object is made", "confirm_dialog_line"},
    {0x7000071390, "shown state, before input", "confirm_dialog_countdown"},
    {0x7000071390, "shown state, on the pressed word", "confirm_dialog_pointer_input"},
    {0x7000071390, "shown state, after the pointer input", "confirm_dialog_developer_start"},
    {0x7000071390, "before each frame-counter step", "dialog_tick_gate"},
    {0x7000071390, "after the state step", "confirm_dialog_capture"},
};

inline constexpr HookPoint kSecondPadHooks[] = {
    {0x70002ff800, "entry, before the game's own code", "ensure_second_player_pad"},
};

// The meaning of a returned 1 changes from row to row: it skips the menu loop's call, leaves the
// loop, or lets an entry's handler run. The movie rows are pairs, 1 before the call and 0 after
// it. The last row's guest function also appears in kPcPageHooks.
inline constexpr HookPoint kTitleSequenceHooks[] = {
    {0x700028ff40, "entry, before the game's code", "title_sequence_enter"},
    {0x700028ff40, "after reading the state word, before its branch", "title_sequence_skip_intro"},
    {0x70002902d8, "around the intro's opening movie call (1, then 0)", "title_opening_movie_busy"},
    {0x7000290654, "around the attract loop's movie call (1, then 0)", "title_opening_movie_busy"},
    {0x700028ff40, "the saved-selection test of the attract loop", "title_attract_allowed"},
    {0x7000290704, "before the title menu loop's call (skip it on 1)", "title_menu_loop_held"},
    {0x700028ff40, "before returning", "title_sequence_leave"},
    {0x7000290960, "the shown-frames count step", "title_logo_count_step"},
    {0x7000290960, "at the count that starts the fade-out", "title_logo_fade_gate"},
    {0x7000290960, "the skip test after the minimum, on the pressed word", "title_skip_word"},
    {0x7000290b60, "both play loops' skip tests after the minimum", "title_skip_word"},
    {0x7000291490, "entry, the menu object in X0", "title_press_entry"},
    {0x7000291490, "the layout call and each one-frame wait while building", "title_press_eased"},
    {0x7000291490, "after building, in place of the attract-count set-up",
     "title_press_after_build"},
    {0x7000291490, "in place of the wait for a press", "title_press_wait"},
    {0x7000291be0, "entry", "title_menu_loop_enter"},
    {0x7000291be0, "top of every pass, before the cursor step (leave on 1)", "title_menu_poll"},
    {0x7000291be0, "on the cursor step's 2, in place of the game's Back", "title_menu_back_path"},
    {0x7000291be0, "the chosen entry, before its handler (run it on 1)", "title_menu_entry"},
    {0x7000291be0, "after the entry's handler (leave on 1)", "title_menu_after_entry"},
    {0x7000294530, "entry", "title_menu_cursor_step"},
    {0x7000294530, "the cursor move, on its target", "title_menu_cursor_target"},
    {0x7000294530, "the Back test, before the list flags", "title_back_at_once"},
    {0x7000293e60, "each row's colour, before the row-colour call", "title_row_colour"},
    {0x7000030a20, "after each fade step (return at once on 1)", "options_step_developer_hold"},
};

} // namespace nx::options
