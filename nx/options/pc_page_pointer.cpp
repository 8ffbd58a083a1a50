/*
 * Turns pointer moves and clicks into focus changes, value changes and prompt results for the
 * settings page. pc_page_pointer takes the scroll out of the pointer's y and tests the areas in
 * order: tab buttons, bottom prompts, the Controls columns, the choice groups, host rows, then
 * game rows. Hovering moves the same focus_block and cursor_row that the keys use, and a click
 * also acts. Game values change through guest calls, while the press functions open a question and
 * set the page's phase, which ends row input until it is answered.
 */
#include "nx/options/pc_page_pointer.h"

#include "nx/options/bindings_editor.h"
#include "nx/options/display_apply.h"
#include "nx/options/guest_call.h"
#include "nx/options/guest_words.h"
#include "nx/options/pc_page.h"
#include "nx/options/pc_page_catalogue.h"
#include "nx/options/pc_page_input.h"
#include "nx/options/pc_page_state.h"
#include "nx/options/services.h"

#include <algorithm>

namespace nx::options {
namespace {

constexpr uint32_t kPageQuestionPhase = 5;
constexpr uint32_t kSliderSetting = 3;
constexpr int32_t kSliderSteps = 20;
// Bounds the entry before it indexes choice_group, so no count may exceed the number of entries
// its group has.
constexpr int32_t kChoiceCounts[kChoiceGroups] = {4, 2, 5};
constexpr int32_t kMaxChoicePresses = 4;

int64_t control(uint32_t code, int32_t argument = 0) {
    return services().host_control(code, argument);
}
uint32_t query(uint32_t kind) {
    return services().input_query(kind);
}
// The whole-number form includes both ends; the float form below leaves out its upper bound, so
// adjoining bands do not overlap.
bool in(int32_t v, int32_t lo, int32_t hi) {
    return v >= lo && v <= hi;
}
bool in(float v, float lo, float below) {
    return v >= lo && v < below;
}

int64_t read_setting(const GuestContext& ctx, uint32_t setting) {
    return static_cast<int64_t>(call_guest(ctx, kReadSetting, {0, setting}).x0);
}

void restart_bar(uint64_t page) {
    write<uint32_t>(page + kPageBarCounter, 0);
}

// The host rows the pointer reaches, per tab: the first row's y and the
// spacing, in the page's own layout.
struct HostRows {
    int32_t count;
    float top;
    float spacing;
};
// Tab 2 has no rows here because controls_column handles its two columns. Tabs 0 and 4 have a
// single row, so their spacing is unused.
HostRows host_rows_of(uint64_t page, uint32_t tab) {
    switch (tab) {
    case 0:
        return {1, pc_block_top(page), 0};
    case 1:
        return {5, 211.5f, 93.0f};
    case 4:
        return {1, 211.5f, 0};
    default:
        return {0, 0, 0};
    }
}

// A click steps forward only. On tab 0, x 1030 gives (1030 - 740) / 140 + 100 = 102, which picks
// the third value directly, while 1 is a plain step.
int32_t host_row_click(GuestContext* ctx, uint64_t page, uint32_t tab, int32_t row, int32_t x) {
    if (tab == 0) {
        // Button Prompts takes the value under the pointer, else steps on.
        control(115, x >= 740 && x < 1440 ? (x - 740) / 140 + 100 : 1);
    } else if (tab == 1) {
        step_display_row(row, 1);
    } else {
        call_guest(*ctx, kChangeItemValue, {page, 2, 1});
    }
    return 1;
}

int32_t controls_column(GuestContext* ctx, uint64_t page, int32_t column, float d, bool clicked) {
    PcPageState& s = pc_page_state();
    const int32_t row = d < 751.0f ? 0 : 1;
    const bool same = s.focus_block == 3 && s.cursor_row == row && s.selected_player == column;
    s.focus_block = 3;
    s.cursor_row = row;
    s.first_row = 0;
    s.selected_player = column;
    // The bar restarts only when the cell changes, so moving within one cell does not keep
    // resetting it.
    if (!same) restart_bar(page);
    if (clicked) {
        if (row == 1)
            open_bindings_editor(ctx);
        else
            open_device_list(column);
    }
    return 1;
}

int32_t game_rows(GuestContext* ctx, uint64_t page, uint32_t context, uint32_t tab, int32_t shown,
                  int32_t x, int32_t pointer_y, float d, bool clicked) {
    PcPageState& s = pc_page_state();
    if (shown <= 0) return clicked ? 1 : 0;
    // Game rows begin below the host rows where those come first: five of them on tab 1, one on
    // tab 4. On tab 0, d 500 falls in the band from 481.5 to 616.5, which is row 2.
    const float base = tab == 1 && context <= 5 ? 691.5f : tab == 4 ? 351.5f : 211.5f;
    int32_t hit = -1;
    for (int32_t n = 0; n < shown && hit < 0; ++n) {
        const float y = base + 140.0f * static_cast<float>(n);
        if (in(d, y - 10.0f, y + 125.0f)) hit = n;
    }
    // Off the rows a click is consumed, but a move answers 0 so that keys still work in the same
    // frame.
    if (hit < 0) return clicked ? 1 : 0;
    const int32_t focused = read<int32_t>(page + kPageFocusedRow);
    if (s.focus_block != 0) {
        s.focus_block = 0;
        write<int32_t>(page + kPageFocusedRow, hit);
        restart_bar(page);
    } else if (hit != focused) {
        write<int32_t>(page + kPageFocusedRow, hit);
        restart_bar(page);
    }
    s.cursor_row = 0;
    s.first_row = 0;
    if (!clicked) return 1;
    // The slider takes the raw screen y, not d, because it is compared with the slider's stored
    // screen position.
    if (tab == 1 && hit == 0 && slider_at_pointer(ctx, page, x, pointer_y) == 1) return 1;
    press_right_on_row(ctx, page, pad_record());
    return 1;
}

} // namespace

int32_t pc_page_pointer(GuestContext* ctx, uint64_t page, const PadRecord&, int32_t shown) {
    PcPageState& s = pc_page_state();
    const auto moves = static_cast<int32_t>(query(2));
    const auto clicks = static_cast<int32_t>(query(3));
    const bool moved = moves != s.move_baseline;
    const bool clicked = clicks != s.click_baseline;
    // Stored before any early return, so each move or click is seen once even when it hits
    // nothing.
    s.move_baseline = moves;
    s.click_baseline = clicks;
    if ((!moved && !clicked) || query(4) == 0) return 0;
    // The click's button is still down: the page waits for its release.
    if (clicked) s.settle = 2;

    const auto x = static_cast<int32_t>(query(0));
    const auto pointer_y = static_cast<int32_t>(query(1));
    const float d = static_cast<float>(pointer_y) - 1.5f * read<float>(page + kPageScroll);
    const uint32_t context = read<uint32_t>(page + kPageContext);
    const uint32_t tab = read<uint32_t>(page + kPageTab);

    const auto whole_d = static_cast<int32_t>(d);
    // The bit is only queued here; pc_page_apply reads it as a pressed tab button on the next
    // frame. Nothing is queued while the editor covers tab 2.
    if (in(whole_d, 58, 147) && (in(x, 385, 474) || in(x, 740, 829))) {
        if (clicked && !(s.editor_open != 0 && tab == 2))
            s.injected_tab_bits |= x <= 474 ? kPreviousTab : kNextTab;
        return 1;
    }
    // Hovering over the prompts answers 0 and leaves the frame to the keys. In context 6 only the
    // Confirm prompt responds.
    if (in(d, 960.0f, 1050.0f)) {
        if (!clicked) return 0;
        if (in(x, 1660, 1869)) return 2;
        if (context != 6 && in(x, 1170, 1464)) return 4;
        if (context != 6 && in(x, 1480, 1644)) return 3;
        return 1;
    }
    if (tab == 2 && in(d, 660.0f, 830.0f)) {
        if (in(x, 280, 939)) return controls_column(ctx, page, 0, d, clicked);
        if (in(x, 1010, 1799)) return controls_column(ctx, page, 1, d, clicked);
    }
    if (tab == 0) {
        const float top = pc_block_top(page);
        const int32_t group = in(d, 273.5f, 346.5f)            ? 0
                              : in(d, 413.5f, 486.5f)          ? 1
                              : in(d, top - 8.0f, top + 65.0f) ? 2
                                                               : -1;
        // The whole band is consumed, so a click beside the entries changes nothing and does not
        // step the row.
        if (group >= 0) {
            const int32_t entry = choice_at(page, group, static_cast<float>(x), d);
            if (clicked && entry >= 0) select_game_choice(ctx, page, group, entry);
            return 1;
        }
    }
    if (!in(x, 250, 1399)) return clicked ? 1 : 0;
    if (context <= 5) {
        const HostRows rows = host_rows_of(page, tab);
        for (int32_t k = 0; k < rows.count; ++k) {
            const float y = rows.top + rows.spacing * static_cast<float>(k);
            // Bands are 80 high at a spacing of 93, so at most one row matches. On tab 1, d 400
            // lies between 387.5 and 467.5, which is row 2.
            if (!in(d, y - 10.0f, y + 70.0f)) continue;
            const int32_t block = static_cast<int32_t>(tab) + 1;
            if (s.focus_block != block || s.cursor_row != k) restart_bar(page);
            s.focus_block = block;
            s.cursor_row = k;
            s.first_row = 0;
            return clicked ? host_row_click(ctx, page, tab, k, x) : 1;
        }
    }
    return game_rows(ctx, page, context, tab, shown, x, pointer_y, d, clicked);
}

// Group 2 belongs to the host and is set in one call. Groups 0 and 1 double as item number and
// focused row, and they take the focus from the host rows because press_right_on_row acts on the
// game's focused row.
void select_game_choice(GuestContext* ctx, uint64_t page, int32_t group, int32_t entry) {
    if (group < 0 || group >= kChoiceGroups || entry < 0 || entry >= kChoiceCounts[group]) return;
    const int32_t value = choice_group(group)[static_cast<size_t>(entry)].value;
    if (group == 2) {
        control(115, value + 100);
        return;
    }
    const uint32_t context = read<uint32_t>(page + kPageContext);
    const auto item = static_cast<uint32_t>(group);
    if (context >= kContextCount || item_visibility(item, context) != 0) return;
    const uint32_t setting = read<uint16_t>(kItemTable + 20 * uint64_t{item} + kItemSettingIndex);
    pc_page_state().focus_block = 0;
    write<int32_t>(page + kPageFocusedRow, group);
    // The game's value handler only steps forward, wrapping at the end, so
    // a choice is reached by Right presses; one the game never reaches
    // stays where the presses left it.
    if (read_setting(*ctx, setting) == value) return;
    for (int32_t i = 0; i < kMaxChoicePresses; ++i) {
        press_right_on_row(ctx, page, pad_record());
        if (read_setting(*ctx, setting) == value) return;
    }
}

// Answers 1 whenever the pointer is on the slider, even if the value stays, so the caller does not
// step the row as well. A slider stored for another page is ignored.
int32_t slider_at_pointer(GuestContext* ctx, uint64_t page, int32_t x, int32_t y) {
    const PcPageState& s = pc_page_state();
    if (page == 0 || page != s.slider_page || read<uint32_t>(page + kPageTab) != 1) return 0;
    const auto fx = static_cast<float>(x);
    if (!in(static_cast<float>(y), s.slider_y - 25.0f, s.slider_y + 25.0f) ||
        !in(fx, s.slider_x - 12.0f, s.slider_x + 492.0f))
        return 0;
    // The 12 units of margin centre each 24-wide step on its mark: 240 to the right of slider_x
    // gives 252 / 24, step 10.
    const int32_t step =
        std::clamp(static_cast<int32_t>((fx - s.slider_x + 12.0f) / 24.0f), 0, kSliderSteps);
    const int64_t current = read_setting(*ctx, kSliderSetting);
    if (step != current) {
        // A move down wraps into the step byte: from 15 to 10 is -5, sent as 251.
        const auto delta = static_cast<uint8_t>(step - current);
        call_guest(*ctx, kChangeItemValue, {page, kSliderSetting, delta});
        play_sound(*ctx, kMoveSound);
    }
    return 1;
}

// Makes the pad record show Right alone for the length of the call, then puts the real input back
// for whoever reads it later. Without a record nothing is pressed and the value stays.
void press_right_on_row(GuestContext* ctx, uint64_t page, PadRecord* pad) {
    if (pad == nullptr) return;
    const uint32_t held = pad->held;
    const uint32_t directions = pad->directions;
    const uint32_t repeat = pad->repeat;
    pad->held = kRight;
    pad->directions = kRight;
    pad->repeat = kRight;
    call_guest(*ctx, kValueHandler, {page});
    pad->held = held;
    pad->directions = directions;
    pad->repeat = repeat;
}

void press_page_back_or_reset(GuestContext* ctx, uint64_t page, int32_t which) {
    if (read<uint32_t>(page + kPageContext) == 6 || (which != 1 && which != 3)) return;
    const bool reset = which == 3;
    play_sound(*ctx, reset ? kResetSound : kBackSound);
    PcPageState& s = pc_page_state();
    s.dialog_kind = 0;
    s.keep_dialog = 0;
    call_guest(*ctx, kDialogOpen, {reset ? kResetMessage : kBackMessage});
    // The question word tells which question is up: 0 confirm, 1 back, 2 reset. Phase 5 then makes
    // pc_page_apply leave the frame to the game.
    write<uint32_t>(page + kPageQuestion, reset ? 2 : 1);
    write<uint32_t>(page + kPagePhase, kPageQuestionPhase);
}

void press_page_confirm(GuestContext* ctx, uint64_t page) {
    play_sound(*ctx, kConfirmSound);
    PcPageState& s = pc_page_state();
    s.dialog_kind = 0;
    s.keep_dialog = 0;
    // Context 6 has its own message, but the question word and phase are the same.
    const bool context6 = read<uint32_t>(page + kPageContext) == 6;
    call_guest(*ctx, kDialogOpen, {context6 ? kConfirmMessageContext6 : kConfirmMessage});
    write<uint32_t>(page + kPageQuestion, 0);
    write<uint32_t>(page + kPagePhase, kPageQuestionPhase);
}

} // namespace nx::options
