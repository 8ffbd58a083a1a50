/*
 * Runs the options page's binding editor, a keyboard list and a controller list above three
 * buttons, one frame at a time. open_bindings_editor starts the edit, and bindings_editor_frame
 * then reads key, pointer and pad. It serves display changes, dialogs, release waits and captures
 * before wheel, pointer and navigation input, and the earlier ones end the frame. Screen state
 * lives in the shared PcPageState, while bindings are changed through numbered host controls.
 * confirm acts on the focused item and may start a capture, which capture finishes over later
 * frames.
 */
#include "nx/options/bindings_editor.h"

#include "nx/options/confirm_dialog.h"
#include "nx/options/display_apply.h"
#include "nx/options/guest_call.h"
#include "nx/options/pad.h"
#include "nx/options/pc_filters.h"
#include "nx/options/pc_page_catalogue.h"
#include "nx/options/pc_page_state.h"
#include "nx/options/services.h"
#include "nx/pace/gates.h"

#include <algorithm>
#include <bit>

namespace nx::options {
namespace {

constexpr int32_t kKeyLeftMouse = 1;
constexpr int32_t kKeyRightMouse = 2;
constexpr int32_t kKeyWheelForward = 256;
constexpr int32_t kKeyWheelBack = 257;
constexpr uint32_t kResetButton = 0x8000;
// Twelve bits, so a captured controller button is numbered 1 to 12.
constexpr uint32_t kButtonBits = 0xfff;
constexpr float kWheelRepeat = 0.12f;

constexpr int32_t kFocusLists = 0;
constexpr int32_t kFocusDiscard = 1;
constexpr int32_t kFocusSave = 2;
constexpr int32_t kFocusDefaults = 3;

// The lists in picture space (1920x1080, the page's scroll not applied).
constexpr int32_t kListTop = 255;
// Inclusive: eight rows of 72 starting at 255 end at 830, so (y - 255) / 72 stays within 0 to 7.
constexpr int32_t kListBottom = 830;
constexpr int32_t kRowHeight = 72;
constexpr int32_t kRowLeft[2] = {270, 1020};
constexpr int32_t kRowRight[2] = {939, 1799};
constexpr int32_t kMarkLeft[2] = {932, 1792};
constexpr int32_t kMarkRight[2] = {979, 1839};
constexpr uint32_t kRowCount[2] = {kKeyboardEditorRowCount, kControllerEditorRowCount};
// The furthest each list scrolls, with its last row at the bottom of the view.
constexpr uint32_t kLastFirst[2] = {kKeyboardEditorRowCount - kEditorVisibleRows,
                                    kControllerEditorRowCount - kEditorVisibleRows};

struct Button {
    int32_t left;
    int32_t right;
    int32_t focus;
};
constexpr Button kButtons[3] = {
    {1170, 1464, kFocusDefaults}, {1480, 1644, kFocusDiscard}, {1660, 1869, kFocusSave}};
constexpr int32_t kButtonTop = 960;
constexpr int32_t kButtonBottom = 1049;

int64_t control(uint32_t code, int32_t argument = 0) {
    return services().host_control(code, argument);
}
uint32_t query(uint32_t kind) {
    return services().input_query(kind);
}

// A time that is zero, negative, not a number or at least 0.1 is replaced by 1/30, so a long stall
// cannot use up the wheel's repeat delay in one step.
float frame_time() {
    const float t = nx::pace::game_frame_time();
    return (t > 0.0f && t < 0.1f) ? t : 1.0f / 30.0f;
}

bool in(int32_t v, int32_t lo, int32_t hi) {
    return v >= lo && v <= hi;
}
bool in_lists_band(int32_t y) {
    return in(y, kListTop, kListBottom);
}

// The column whose scroll mark is under the pointer, or -1. The marks lie
// over the right end of the rows, so they are tested first.
int32_t mark_at(int32_t x, int32_t y) {
    if (!in_lists_band(y)) return -1;
    for (int32_t c = 0; c < 2; ++c)
        if (in(x, kMarkLeft[c], kMarkRight[c])) return c;
    return -1;
}
// Unlike row_list_at this includes the scroll mark, so in the left list the wheel works from x 270
// to 979 and clicks on rows only up to 939.
int32_t wheel_list_at(int32_t x, int32_t y) {
    if (!in_lists_band(y)) return -1;
    for (int32_t c = 0; c < 2; ++c)
        if (in(x, kRowLeft[c], kMarkRight[c])) return c;
    return -1;
}
int32_t row_list_at(int32_t x, int32_t y) {
    if (!in_lists_band(y)) return -1;
    for (int32_t c = 0; c < 2; ++c)
        if (in(x, kRowLeft[c], kRowRight[c])) return c;
    return -1;
}
const Button* button_at(int32_t x, int32_t y) {
    if (!in(y, kButtonTop, kButtonBottom)) return nullptr;
    for (const Button& b : kButtons)
        if (in(x, b.left, b.right)) return &b;
    return nullptr;
}
// The clicks a capture never takes: the bottom buttons and the tab header.
bool on_capture_guard(int32_t x, int32_t y) {
    // Covers the whole strip including the gaps between buttons, such as x 1465 to 1479, where
    // button_at finds nothing.
    if (in(y, kButtonTop, kButtonBottom) && in(x, 1170, 1869)) return true;
    return in(y, 58, 147) && (in(x, 385, 474) || in(x, 740, 829));
}

const EditorRow& row_of(uint32_t column, uint32_t row) {
    // A row past the end yields the last entry instead of reading outside the table.
    return column == 0 ? kKeyboardEditorRows[std::min(row, kKeyboardEditorRowCount - 1)]
                       : kControllerEditorRows[std::min(row, kControllerEditorRowCount - 1)];
}

// The list's cursor row pulled into its eight visible rows.
void pull_cursor_into_view(PcPageState& s, uint32_t c) {
    // Here the cursor follows the view, the reverse of the end of bindings_editor_step. With the
    // first visible row at 10, a cursor on 3 moves to 10 and one on 20 moves to 17.
    if (s.editor_row[c] < s.editor_first[c])
        s.editor_row[c] = s.editor_first[c];
    else if (s.editor_row[c] > s.editor_first[c] + kEditorVisibleRows - 1)
        s.editor_row[c] = s.editor_first[c] + kEditorVisibleRows - 1;
}

void ask_discard_or_close(const GuestContext& ctx, PcPageState& s) {
    // A nonzero answer leads to the question, and later frames go to page_question_frame while
    // dialog_open is set. A zero answer ends the edit without asking.
    if (control(101) != 0) {
        s.dialog_open = static_cast<int32_t>(HostDialogKind::discard_bindings);
        s.dialog_kind = static_cast<int32_t>(HostDialogKind::discard_bindings);
        call_guest(ctx, kDialogOpen, {kHostQuestionMessage});
        return;
    }
    discard_binding_edit();
}

void confirm(const GuestContext& ctx, PcPageState& s) {
    switch (s.editor_focus) {
    case kFocusDefaults:
        reset_all_controls();
        return;
    case kFocusSave:
        s.dialog_open = static_cast<int32_t>(HostDialogKind::save_controls);
        s.dialog_kind = static_cast<int32_t>(HostDialogKind::save_controls);
        call_guest(ctx, kDialogOpen, {kHostQuestionMessage});
        return;
    case kFocusDiscard:
        ask_discard_or_close(ctx, s);
        return;
    default:
        break;
    }
    s.editor_message = nullptr;
    // The mask keeps the column within the two-element arrays.
    const uint32_t c = s.editor_column & 1;
    // What these answer is not shown: the row's value text reads the edit.
    switch (row_of(c, s.editor_row[c]).kind) {
    case EditorRowKind::movement:
        control(104, 1);
        break;
    case EditorRowKind::swap_sticks:
        control(105, 1);
        break;
    case EditorRowKind::reset_keys:
        control(91, 1);
        break;
    case EditorRowKind::reset_buttons:
        control(32, 1);
        break;
    case EditorRowKind::key:
    case EditorRowKind::button:
        // State 1 waits for an input and state 2 for its release. Both flags start at 0 because
        // the press that confirmed the row is usually still down and must not become the binding.
        s.capture_state = 1;
        s.capture_released = 0;
        s.capture_keys_released = 0;
        break;
    }
}

// A capture takes one input pressed after everything was let go, and then
// waits for that input's release, so neither the press that started it nor
// the one it took can bind twice.
void capture(PcPageState& s, int32_t key, bool clicked, int32_t x, int32_t y) {
    s.dragging = 0;
    // A click on the guarded areas is swallowed without ending the capture. button_pressed then
    // holds off capturing until the left button is up, or the next frame would see it still held
    // and bind it.
    if (clicked && query(4) != 0 && on_capture_guard(x, y)) {
        s.button_pressed = key == kKeyLeftMouse ? 1 : 0;
        return;
    }
    if (s.button_pressed != 0) {
        if (key != kKeyLeftMouse) s.button_pressed = 0;
        return;
    }
    const uint32_t c = s.editor_column & 1;
    if (c == 1 && s.capture_state == 1) {
        // Only a controller button ends a capture in this list, and a player
        // without a controller would be held in it for good: a key or
        // pointer button pressed once every key was let go gives it up.
        if (key == 0) {
            s.capture_keys_released = 1;
        } else if (s.capture_keys_released != 0) {
            s.capture_state = 0;
            // The key that gave up the capture is still down; without this wait the page could act
            // on it next frame.
            s.wait_release = 1;
            return;
        }
    }
    // The keyboard list takes the host's key code as it is, including mouse buttons 1 and 2 and
    // wheel codes 256 and 257. The controller list takes a bit set instead.
    const int32_t value =
        c == 1 ? static_cast<int32_t>(static_cast<uint64_t>(control(36)) & kButtonBits) : key;
    if (s.capture_state == 2) {
        if (value == 0) s.capture_state = 0;
        return;
    }
    if (value == 0) {
        s.capture_released = 1;
        return;
    }
    if (s.capture_released == 0) return;
    const EditorRow& row = row_of(c, s.editor_row[c]);
    uint32_t code = 0;
    int32_t argument = 0;
    if (c == 1) {
        const auto bits = static_cast<uint32_t>(value);
        // Two buttons at once, such as 0x3, are ignored and the capture goes on. A single bit
        // becomes a number from 1: 0x20 has five zeros below it and gives 6.
        if (std::popcount(bits) != 1) return;
        argument = std::countr_zero(bits) + 1;
        code = 16 + static_cast<uint32_t>(row.action);
    } else {
        argument = value;
        code = 64 + static_cast<uint32_t>(row.action);
    }
    // Zero means the host refused the binding. The capture moves on to the release wait either
    // way, so after a refusal the row has to be confirmed again.
    s.editor_message = control(code, argument) == 0 ? kBindingRefusedText : nullptr;
    s.capture_state = 2;
}

} // namespace

void open_bindings_editor(GuestContext* ctx) {
    PcPageState& s = pc_page_state();
    // The host counts players from 1 here, the page from 0. The player is chosen before control
    // 100 is asked to begin; if that answers zero the editor stays closed with its block already
    // cleared.
    control(107, s.selected_player + 1);
    clear_editor_block(s);
    if (control(100, 1) == 0) return;
    s.editor_open = 1;
    // The press that opened the editor may still be held, so nothing is accepted until all inputs
    // are up.
    s.wait_release = 1;
    s.settle = 2;
    s.editor_column = control(44) != 0 ? 1 : 0;
    // Taking the current counters as baselines keeps earlier movement and clicks from counting as
    // new on the first frame.
    s.editor_move_baseline = static_cast<int32_t>(query(2));
    s.editor_click_baseline = static_cast<int32_t>(query(3));
    play_sound(*ctx, kEditorOpenSound);
}

void bindings_editor_step(int32_t direction) {
    PcPageState& s = pc_page_state();
    const bool vertical = direction == 0 || direction == 1;
    // Directions are 0 up, 1 down, 2 left and 3 right. Down on a list's last row drops to Default
    // Controls; from the buttons, up returns to the list with its cursor where it was, and down
    // does nothing.
    if (vertical && s.editor_focus == kFocusLists) {
        const uint32_t c = s.editor_column & 1;
        if (direction == 1 && s.editor_row[c] >= kRowCount[c] - 1)
            s.editor_focus = kFocusDefaults;
        else if (direction == 1)
            ++s.editor_row[c];
        else if (s.editor_row[c] > 0)
            --s.editor_row[c];
    } else if (vertical) {
        if (direction == 0) s.editor_focus = kFocusLists;
    } else if (s.editor_focus != kFocusLists) {
        // The bottom row reads Default Controls, Discard, save.
        if (direction == 2)
            s.editor_focus = s.editor_focus == kFocusSave      ? kFocusDiscard
                             : s.editor_focus == kFocusDiscard ? kFocusDefaults
                                                               : s.editor_focus;
        else
            s.editor_focus = s.editor_focus == kFocusDefaults  ? kFocusDiscard
                             : s.editor_focus == kFocusDiscard ? kFocusSave
                                                               : s.editor_focus;
    } else {
        s.editor_column = direction == 2 ? 0 : 1;
    }
    const uint32_t c = s.editor_column & 1;
    // The view scrolls just far enough to show the cursor. With row 12 and first row 3, rows 3 to
    // 10 are visible, so the first row becomes 5 and row 12 is the last one shown.
    s.editor_row[c] = std::min(s.editor_row[c], kRowCount[c] - 1);
    if (s.editor_row[c] < s.editor_first[c])
        s.editor_first[c] = s.editor_row[c];
    else if (s.editor_row[c] >= s.editor_first[c] + kEditorVisibleRows)
        s.editor_first[c] = s.editor_row[c] - (kEditorVisibleRows - 1);
}

int32_t bindings_editor_frame(GuestContext* ctx, uint64_t page) {
    PcPageState& s = pc_page_state();
    const auto moves = static_cast<int32_t>(query(2));
    const auto clicks = static_cast<int32_t>(query(3));
    const bool moved = moves != s.editor_move_baseline;
    const bool clicked = clicks != s.editor_click_baseline;
    // Updated before the early returns below, so a click made while a dialog is open is not seen
    // again once it closes.
    s.editor_move_baseline = moves;
    s.editor_click_baseline = clicks;
    if (s.display_applying != 0) return display_applying_frame(ctx);
    if (s.dialog_open != 0) return page_question_frame(ctx);
    if (s.editor_open == 0) return 1;

    const PadRecord* record = pad_record();
    // Without a pad an empty record stands in, and the keyboard and pointer still work.
    const PadRecord pad = record != nullptr ? *record : PadRecord{};
    const auto key = static_cast<int32_t>(control(45));
    if (s.wait_release != 0) {
        // Pad, key and controller bits must all be clear together, and even the frame that sees
        // them clear does nothing more.
        if (pad.held != 0 || pad.pressed != 0 || key != 0 || control(36) != 0) return 1;
        s.wait_release = 0;
        s.last_right = 0;
        return 1;
    }
    const auto x = static_cast<int32_t>(query(0));
    const auto y = static_cast<int32_t>(query(1));
    const bool inside = query(4) != 0;

    if (s.dragging != 0 && !clicked && key != kKeyLeftMouse) {
        s.dragging = 0;
        s.wait_release = 1;
        return 1;
    }
    if (s.capture_state != 0) {
        capture(s, key, clicked, x, y);
        return 1;
    }

    const uint32_t dirs = pc_nav_bits(page, pad) & kDirections;
    // Only the change to pressed counts, so a held right button asks to leave once.
    const bool new_right = key == kKeyRightMouse && s.last_right == 0;
    s.last_right = key == kKeyRightMouse ? 1 : 0;
    // While this is set, pad back and confirm are ignored and directions count only in a frame
    // with a click or drag. Clicks still confirm.
    const bool apply = control(40) != 0;

    if (key != kKeyWheelForward && key != kKeyWheelBack) {
        // Zero lets the next wheel notch act at once; while the same wheel code persists, steps
        // then follow at least 0.12 seconds apart.
        s.wheel_timer = 0;
    } else {
        s.wheel_timer -= frame_time();
        if ((key != s.editor_last_key || s.wheel_timer <= 0.0f) && inside) {
            if (const int32_t list = wheel_list_at(x, y); list >= 0) {
                s.editor_column = static_cast<uint32_t>(list);
                s.editor_focus = kFocusLists;
            }
            const uint32_t c = s.editor_column & 1;
            // Computed signed because scrolling up from row 1 gives -2, which the clamp turns into
            // 0; unsigned arithmetic would wrap to a huge row.
            const int32_t first =
                static_cast<int32_t>(s.editor_first[c]) + (key == kKeyWheelForward ? -3 : 3);
            s.editor_first[c] =
                static_cast<uint32_t>(std::clamp(first, 0, static_cast<int32_t>(kLastFirst[c])));
            pull_cursor_into_view(s, c);
            s.editor_message = nullptr;
            s.wheel_timer = kWheelRepeat;
        }
    }
    s.editor_last_key = key;

    bool click_confirms = false;
    // A resting pointer is ignored; otherwise it would pull the cursor back to its row on every
    // frame while the pad moves it.
    if ((moved || clicked) && inside) {
        const int32_t mark = mark_at(x, y);
        if (clicked && mark < 0) s.dragging = 0;
        // dragging holds the column plus one, so 0 means no drag. A running drag keeps its column
        // even when the pointer slides off the mark sideways.
        if ((clicked && mark >= 0) || (s.dragging != 0 && !clicked)) {
            const auto c = static_cast<uint32_t>(clicked ? mark : s.dragging - 1) & 1;
            s.editor_column = c;
            s.editor_focus = kFocusLists;
            const int32_t m = static_cast<int32_t>(kLastFirst[c]);
            const int32_t yc = std::clamp(y, kListTop, kListBottom);
            // Maps the 575-pixel band onto the scroll range, with 287 added to round to nearest.
            // For a range of 20, y = 542 gives (20 * 287 + 287) / 575 = 10, and y = 830 gives 20.
            s.editor_first[c] = static_cast<uint32_t>(
                std::min(m, (m * (yc - kListTop) + 287) / (kListBottom - kListTop)));
            pull_cursor_into_view(s, c);
            s.dragging = static_cast<int32_t>(c) + 1;
            s.editor_message = nullptr;
        } else if (const int32_t list = row_list_at(x, y);
                   list >= 0 &&
                   static_cast<uint32_t>((y - kListTop) / kRowHeight) + s.editor_first[list] <
                       kRowCount[list]) {
            const auto c = static_cast<uint32_t>(list);
            s.editor_column = c;
            // With the list scrolled to row 5, y = 400 is (400 - 255) / 72 = 2 rows down, so row
            // 7. Hovering only moves the cursor; a click also confirms it.
            s.editor_row[c] =
                static_cast<uint32_t>((y - kListTop) / kRowHeight) + s.editor_first[c];
            s.editor_focus = kFocusLists;
            click_confirms = clicked;
        } else if (const Button* b = button_at(x, y); b != nullptr) {
            if (clicked) {
                s.editor_focus = b->focus;
                click_confirms = true;
            }
        } else if (clicked) {
            // A click on empty space is held off until release, so it has no further effect.
            s.wait_release = 1;
            return 1;
        }
    }

    if ((!apply && (pad.pressed & kBack) != 0 && !clicked) || new_right) {
        ask_discard_or_close(*ctx, s);
        return 1;
    }
    if (s.dragging == 0 && !clicked && (pad.pressed & kResetButton) != 0) {
        reset_all_controls();
        return 1;
    }
    if (clicked || s.dragging != 0 || !apply) {
        // At most one step is taken per frame, with up before down and vertical before horizontal.
        // The confirm below comes after it and acts on the focus the step leaves.
        if ((dirs & (kUp | kDown)) != 0)
            bindings_editor_step((dirs & kUp) != 0 ? 0 : 1);
        else if ((dirs & (kLeft | kRight)) != 0)
            bindings_editor_step((dirs & kLeft) != 0 ? 2 : 3);
        if (s.dragging == 0 && (((pad.pressed & kConfirm) != 0 && !apply) || click_confirms))
            confirm(*ctx, s);
    }
    return 1;
}

} // namespace nx::options
