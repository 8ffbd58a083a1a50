/*
 * Decides once per frame who gets the settings page's input: the host's rows, device list or
 * editor, or the game itself. pc_page_apply tries the owners in a fixed order, from the editor and
 * the open device list through the tab keys, the apply button and the pointer to row navigation,
 * and the first to take the frame ends it. They share PcPageState, where focus_block is 0 while
 * the game's rows have the focus and the tab number plus one while the host rows do. Move and
 * click counters are compared with stored baselines, and settle 2 holds input back until
 * everything is released.
 */
#include "nx/options/pc_page_input.h"

#include "nx/options/bindings_editor.h"
#include "nx/options/display_apply.h"
#include "nx/options/guest_call.h"
#include "nx/options/guest_words.h"
#include "nx/options/menu_pointer.h"
#include "nx/options/pc_filters.h"
#include "nx/options/pc_page.h"
#include "nx/options/pc_page_catalogue.h"
#include "nx/options/pc_page_pointer.h"
#include "nx/options/pc_page_state.h"
#include "nx/options/services.h"
#include "nx/pace/gates.h"

#include <algorithm>
#include <cmath>

namespace nx::options {
namespace {

constexpr uint32_t kTabBits = kPreviousTab | kNextTab;
constexpr uint32_t kThirdButton = 0x8000;
// The buttons a tab acts on itself: they hand the focus back to the game's rows.
constexpr uint32_t kTabOwnButtons = kThirdButton | kBack | kNextTab | kPreviousTab;

constexpr int32_t kKeyLeftArrow = 37;
constexpr int32_t kKeyRightArrow = 39;
constexpr int32_t kKeyRightMouse = 2;
constexpr int32_t kKeyWheelForward = 256;
constexpr int32_t kKeyWheelBack = 257;
constexpr float kFirstRepeat = 0.3f;
constexpr float kNextRepeat = 0.12f;

// With argument 0 a code is only read, so codes 108 and 109 answer a zero-based device index but
// take index plus one when set.
int64_t control(uint32_t code, int32_t argument = 0) {
    return services().host_control(code, argument);
}
uint32_t query(uint32_t kind) {
    return services().input_query(kind);
}

// A copy of the page's words from the start of the frame. The focused row is left out because it
// changes during the frame and is read where it is needed.
struct Page {
    uint64_t address;
    uint32_t context;
    uint32_t tab;
    uint32_t phase;
};

Page page_of(uint64_t page) {
    return {page, read<uint32_t>(page + kPageContext), read<uint32_t>(page + kPageTab),
            read<uint32_t>(page + kPagePhase)};
}

float scroll_of(uint64_t page) {
    return page != 0 ? read<float>(page + kPageScroll) : 0.0f;
}

// The game's frame time where it is usable, else the 30 Hz frame.
float frame_time() {
    const float t = nx::pace::game_frame_time();
    return (t > 0.0f && t < 0.1f) ? t : 1.0f / 30.0f;
}

// Marks all pointer movement and clicks so far as seen. Paths that end a frame without using the
// pointer call this, or an old click would act on a later frame.
void take_baselines(PcPageState& s) {
    s.move_baseline = static_cast<int32_t>(query(2));
    s.click_baseline = static_cast<int32_t>(query(3));
}

// The Left and Right arrow keys repeat on their own clock: once, after 0.3 s,
// then every 0.12 s. A controller as the active device has its own repeat.
void arrow_repeat(PcPageState& s) {
    if (control(44) != 0) {
        s.repeat_bits = 0;
        s.held_arrow = 0;
        s.repeat_timer = 0;
        return;
    }
    const int32_t key = static_cast<int32_t>(control(45));
    // The bits live for one frame only: unless a step falls due below, the arrow counts as held
    // but gives no direction.
    s.repeat_bits = 0;
    if (key != kKeyLeftArrow && key != kKeyRightArrow) {
        s.held_arrow = 0;
        s.repeat_timer = 0;
        return;
    }
    const uint32_t bit = key == kKeyLeftArrow ? kLeft : kRight;
    // Going straight from one arrow to the other also counts as a new press: it steps at once and
    // waits the long delay again.
    if (key != s.held_arrow) {
        s.held_arrow = key;
        s.repeat_timer = kFirstRepeat;
        s.repeat_bits = bit;
        return;
    }
    s.repeat_timer -= frame_time();
    if (s.repeat_timer <= 0.0f) {
        // Adding the interval keeps the overshoot: 0.01 s left minus a 0.03 s frame gives -0.02,
        // so the next step is due in 0.10 s instead of 0.12 s.
        s.repeat_timer += kNextRepeat;
        s.repeat_bits = bit;
    }
}

// Q and E (W and R under the ESDF layout), and the keys bound to the tab
// actions, switch tabs once per key press.
void tab_keys(PcPageState& s) {
    const int32_t key = static_cast<int32_t>(control(45));
    if (control(44) == 0 && key != 0) {
        const int64_t layout = control(104);
        const bool previous = key == (layout == 1 ? 'W' : 'Q') || key == control(72);
        const bool next = key == (layout == 1 ? 'R' : 'E') || key == control(71);
        s.tab_key_down = (previous || next) ? 1 : 0;
        // Only a change of key code injects a bit, while tab_key_down stays set for as long as the
        // key is held.
        if (key != s.last_key_code && s.tab_key_down != 0)
            s.injected_tab_bits |= previous ? kPreviousTab : kNextTab;
    } else {
        s.tab_key_down = 0;
    }
    s.last_key_code = key;
}

// The page's bottom prompts and tab-header buttons, in screen units of the
// unscrolled page.
bool on_prompt_or_tab_button(int32_t x, int32_t y) {
    // The same rectangles are tested in pc_page_pointer, which acts on the click that device_list
    // lets through, so the two sets have to change together.
    if (y >= 58 && y <= 147) return (x >= 385 && x <= 474) || (x >= 740 && x <= 829);
    if (y >= 960 && y < 1050)
        return (x >= 1170 && x <= 1464) || (x >= 1480 && x <= 1644) || (x >= 1660 && x <= 1869);
    return false;
}

// Settle 2 makes the page wait for a full release, so the press that closed the list does not also
// act on the rows under it.
void close_device_list(PcPageState& s) {
    s.device_list_open = 0;
    s.settle = 2;
}

// The device list of the Controls tab. Answers the page's result, or -1 when
// the list closed so that the input reaches what it was meant for.
int32_t device_list(GuestContext* ctx, const Page& page, const PadRecord& pad) {
    PcPageState& s = pc_page_state();
    // device_list_open holds the player plus one, leaving 0 to mean closed.
    const int32_t p = s.device_list_open - 1;
    const uint32_t dirs = pad.repeat | (s.held_arrow != 0 ? s.repeat_bits : 0);
    const int32_t key = static_cast<int32_t>(control(45));
    const DeviceListLayout l = device_list_layout(page.address, p);
    // Not negative, since device_list_layout caps the visible entries at the count; the clamps
    // below rely on that order of bounds.
    const int32_t last_first = l.count - l.visible;
    const int32_t x = static_cast<int32_t>(query(0));
    const int32_t y = static_cast<int32_t>(query(1));
    const bool moved = counter_delta(query(2), static_cast<uint32_t>(s.move_baseline)) != 0;
    const bool clicked = counter_delta(query(3), static_cast<uint32_t>(s.click_baseline)) != 0;

    // The baselines stay untouched on this path, so the click is still new when pc_page_apply
    // reaches the pointer step. Settle is cleared for the same reason, as a pending wait would
    // swallow the input.
    if (control(40) != 0 || (clicked && on_prompt_or_tab_button(x, y))) {
        s.device_list_open = 0;
        s.settle = 0;
        return -1;
    }
    take_baselines(s);
    // The press that opened the list may still be down. Nothing is chosen until it is released,
    // and clicks made meanwhile are dropped because their baselines were just taken.
    if (s.settle == 2) {
        if (any_input_held(pad) == 0) s.settle = 0;
        return 1;
    }
    if (key == kKeyRightMouse || (pad.pressed & kBack) != 0) {
        close_device_list(s);
        return 1;
    }
    // The layout is worked out afresh each frame, so the stored positions are brought back into
    // its range before use.
    s.device_first = std::clamp(s.device_first, 0, last_first);
    s.device_cursor = std::clamp(s.device_cursor, 0, l.count - 1);
    bool stepped = false;
    if ((dirs & kUp) != 0) {
        // Adding the count first keeps the remainder positive: with 5 entries, Up from 0 gives (0
        // + 5 - 1) % 5 = 4.
        s.device_cursor = (s.device_cursor + l.count - 1) % l.count;
        stepped = true;
    } else if ((dirs & kDown) != 0) {
        s.device_cursor = (s.device_cursor + 1) % l.count;
        stepped = true;
    }
    // The wheel moves the window and leaves the cursor where it is. A code that stays the same
    // over several frames scrolls by one entry only.
    if ((key == kKeyWheelForward || key == kKeyWheelBack) && key != s.device_last_key)
        s.device_first =
            std::clamp(s.device_first + (key == kKeyWheelForward ? -1 : 1), 0, last_first);
    s.device_last_key = key;
    // The window follows the cursor only after a key step, otherwise it would undo a wheel scroll.
    // With 4 visible entries, stepping down to entry 6 makes entry 3 the first.
    if (stepped) {
        if (s.device_cursor < s.device_first)
            s.device_first = s.device_cursor;
        else if (s.device_cursor >= s.device_first + l.visible)
            s.device_first = s.device_cursor - l.visible + 1;
    }
    // A move outside the entries is consumed without effect, while a click there closes the list
    // and keeps the current device.
    if ((moved || clicked) && query(4) != 0) {
        const int32_t left = p == 0 ? 302 : 1010;
        const float fy = static_cast<float>(y);
        const float first_y = l.top + 10.0f;
        if (x >= left && x <= left + 649 && fy >= first_y && fy < first_y + 55.0f * l.visible) {
            // With top 728 the entries start at 738, so y 858 gives 120 / 55, the third visible
            // entry. The minimum guards the lower edge against float rounding.
            const int32_t k = std::min(static_cast<int32_t>((fy - first_y) / 55.0f), l.visible - 1);
            s.device_cursor = s.device_first + k;
            if (clicked) choose_device(ctx, p, s.device_cursor);
            return 1;
        }
        if (clicked) close_device_list(s);
        return 1;
    }
    if ((pad.pressed & kConfirm) != 0) choose_device(ctx, p, s.device_cursor);
    return 1;
}

// The end of every move of the host rows' focus or cursor: the visible
// window follows the cursor, the bar restarts, the game's move sound plays.
int32_t finish_move(GuestContext* ctx, const Page& page) {
    PcPageState& s = pc_page_state();
    const int32_t visible = kHostRowsVisible[page.tab];
    s.message = nullptr;
    // Moving above the window makes the cursor its first row. Moving below it puts the cursor
    // fifth from the top on tab 1 and second on the other tabs.
    if (s.cursor_row < s.first_row)
        s.first_row = s.cursor_row;
    else if (s.cursor_row >= s.first_row + visible)
        s.first_row = s.cursor_row - (page.tab == 1 ? 4 : 1);
    write<uint32_t>(page.address + kPageBarCounter, 0);
    play_sound(*ctx, kMoveSound);
    return 1;
}

void focus_game_rows(PcPageState& s, const Page& page, int32_t game_row) {
    s.focus_block = 0;
    s.cursor_row = 0;
    s.first_row = 0;
    write<int32_t>(page.address + kPageFocusedRow, game_row);
}

// Game rows and host rows form one ring: Down from the last game row enters host row 0, Down from
// the last host row enters game row 0, and Up runs the other way. Answers 0 only while the game's
// rows keep the focus, so that the game makes its own moves between them.
int32_t host_rows(GuestContext* ctx, const Page& page, uint32_t dirs, uint32_t pressed,
                  int32_t shown) {
    PcPageState& s = pc_page_state();
    const int32_t rows = kHostRows[page.tab];
    const bool up = (dirs & kUp) != 0;
    const bool down = !up && (dirs & kDown) != 0;
    if (pc_rows_focused(page.address) != 0) {
        if (!up && !down) {
            const int32_t step = (dirs & kLeft) != 0 ? -1 : 1;
            const bool horizontal = (dirs & (kLeft | kRight)) != 0;
            if (page.tab == 1 && horizontal) {
                step_display_row(s.cursor_row, step);
            } else if (page.tab == 2 && s.cursor_row == 1 && horizontal) {
                s.selected_player = step > 0 ? 1 : 0;
            } else if (page.tab == 2 && s.cursor_row == 0 && horizontal) {
                const int32_t q = s.selected_player;
                // Steps round the player's devices. With 3 choices, Right from index 2 gives index
                // 0, which is sent as 1 because the setter counts from one.
                const int64_t n = device_choice_count(q, control(110));
                const int64_t i = control(108 + q);
                const int64_t next = step > 0 ? (i + 1) % n : (i + n - 1) % n;
                control(108 + q, static_cast<int32_t>(next + 1));
            } else if (page.tab == 2 && (pressed & kConfirm) != 0) {
                if (s.cursor_row == 1) {
                    open_bindings_editor(ctx);
                } else {
                    open_device_list(s.selected_player);
                    // open_device_list does not set this itself. Without it the Confirm that
                    // opened the list could choose an entry on the next frame.
                    s.settle = 2;
                }
            } else if (page.tab == 0 && horizontal) {
                control(115, step);
            }
            return 1;
        }
        if ((up && s.cursor_row == 0) || (down && s.cursor_row == rows - 1)) {
            // With no game rows shown there is nowhere to hand the focus, so it stays at the edge
            // and does not wrap.
            if (shown == 0) return 1;
            focus_game_rows(s, page, up ? shown - 1 : 0);
        } else {
            s.cursor_row += up ? -1 : 1;
        }
        return finish_move(ctx, page);
    }
    const int32_t game_row = read<int32_t>(page.address + kPageFocusedRow);
    if ((up && game_row == 0) || (down && game_row == shown - 1)) {
        s.focus_block = static_cast<int32_t>(page.tab) + 1;
        s.cursor_row = up ? rows - 1 : 0;
        return finish_move(ctx, page);
    }
    return 0;
}

// Tab 4's one host row stands for the game's item 2 (subtitles).
int32_t subtitles_row(GuestContext* ctx, const Page& page, uint32_t dirs, uint32_t pressed,
                      int32_t shown) {
    PcPageState& s = pc_page_state();
    // pc_page_apply calls this before its shared button checks, so the tab's own buttons have to
    // release the host focus here before the game gets them.
    if ((pressed & kTabOwnButtons) != 0) {
        s.focus_block = 0;
        return 0;
    }
    const bool up = (dirs & kUp) != 0;
    const bool down = !up && (dirs & kDown) != 0;
    if (pc_rows_focused(page.address) != 0) {
        if (up || down) {
            if (shown == 0) return 1;
            focus_game_rows(s, page, up ? shown - 1 : 0);
            return finish_move(ctx, page);
        }
        if ((dirs & (kLeft | kRight)) != 0) {
            // The step is a single byte, so 255 is minus one.
            call_guest(*ctx, kChangeItemValue, {page.address, 2, (dirs & kLeft) != 0 ? 255u : 1u});
            play_sound(*ctx, kMoveSound);
            return 1;
        }
        return 0;
    }
    const int32_t game_row = read<int32_t>(page.address + kPageFocusedRow);
    if ((up && game_row == 0) || (down && game_row == shown - 1)) {
        s.focus_block = 5;
        s.cursor_row = 0;
        write<int32_t>(page.address + kPageFocusedRow, 0);
        play_sound(*ctx, kMoveSound);
        return 1;
    }
    return 0;
}

} // namespace

// The scroll is in page units and 1.5 turns it into screen units. Unscrolled, the top is 728 and
// (920 - 728 - 20) / 55 leaves room for 3 entries; scrolling the page up makes room for more, to a
// limit of 6.
DeviceListLayout device_list_layout(uint64_t page, int32_t player) {
    const int32_t count = device_choice_count(player, control(110));
    const float top = scroll_of(page) * 1.5f + 728.0f;
    const int32_t fit = std::max(1, static_cast<int32_t>((920.0f - top - 20.0f) / 55.0f));
    return {count, top, std::min({fit, count, 6})};
}

int32_t any_input_held(const PadRecord& pad) {
    return (pad.held != 0 || pad.pressed != 0 || control(45) != 0 || control(36) != 0) ? 1 : 0;
}

// Starts on the player's current device, or on the first entry when the host reports an index
// outside the list. The window is placed to show it: with 3 visible entries and device 4, the list
// starts at entry 2. Uses the active page, so one must be set.
void open_device_list(int32_t player) {
    PcPageState& s = pc_page_state();
    const DeviceListLayout l = device_list_layout(s.active_page, player);
    s.selected_player = player;
    s.device_list_open = player + 1;
    const int64_t current = control(108 + player);
    s.device_cursor = (current >= 0 && current < l.count) ? static_cast<int32_t>(current) : 0;
    s.device_first = s.device_cursor < l.visible ? 0 : s.device_cursor - l.visible + 1;
    s.device_last_key = 0;
}

void choose_device(GuestContext* ctx, int32_t player, int32_t index) {
    PcPageState& s = pc_page_state();
    control(108 + player, index + 1);
    close_device_list(s);
    play_sound(*ctx, kMoveSound);
}

// Phase 4 is the interactive one and 5 has a question up; both count on every tab. The other
// listed phases count for tab 1 alone.
int32_t pc_rows_visible(uint64_t page) {
    const Page p = page_of(page);
    if (p.phase == 4 || p.phase == 5) return 1;
    return (p.context <= 5 && p.tab == 1 && (p.phase <= 3 || (p.phase >= 14 && p.phase <= 17))) ? 1
                                                                                                : 0;
}

// Visibility 2 means hidden; any other value still takes up a row. The range check comes first
// because both values index tables.
int32_t shown_item_count(uint64_t page, uint32_t tab) {
    const uint32_t context = read<uint32_t>(page + kPageContext);
    if (context >= kContextCount || tab > 4) return 0;
    int32_t shown = 0;
    for (uint32_t item = kTabItems[tab].first; item < kTabItems[tab].end; ++item)
        shown += item_visibility(item, context) != 2 ? 1 : 0;
    return shown;
}

// Tab 1 has its host rows above the game's, at a fixed place. Elsewhere they follow the shown
// items: two items give 211.5 + 280 = 491.5.
float pc_block_top(uint64_t page) {
    const uint32_t tab = read<uint32_t>(page + kPageTab);
    if (tab == 1) return 211.5f;
    return 211.5f + 140.0f * static_cast<float>(shown_item_count(page, tab));
}

// Expects y with the scroll already taken out, as hovered_choice does. Groups 0 and 1 are also the
// item numbers, and their items must have visibility 0, which is stricter than being shown. For
// group 1 the band runs from 415.5 up to 469.5.
int32_t choice_at(uint64_t page, int32_t group, float x, float y) {
    float c = 0;
    if (group == 0 || group == 1) {
        const uint32_t context = read<uint32_t>(page + kPageContext);
        if (context >= kContextCount || item_visibility(static_cast<uint32_t>(group), context) != 0)
            return -1;
        c = 281.5f + 140.0f * static_cast<float>(group);
    } else if (group == 2) {
        c = pc_block_top(page);
    } else {
        return -1;
    }
    if (y < c - 6.0f || y >= c + 48.0f) return -1;
    const auto entries = choice_group(group);
    for (size_t i = 0; i < entries.size(); ++i)
        if (x >= entries[i].x && x < entries[i].x + entries[i].width)
            return static_cast<int32_t>(i);
    return -1;
}

int32_t hovered_choice(uint64_t page, int32_t group) {
    const PcPageState& s = pc_page_state();
    if (page == 0 || page != s.active_page || read<uint32_t>(page + kPagePhase) != 4) return -1;
    if (s.keep_dialog != 0 || s.dialog_kind != 0 || query(4) == 0) return -1;
    const float x = static_cast<float>(static_cast<int32_t>(query(0)));
    const float y = static_cast<float>(static_cast<int32_t>(query(1))) - 1.5f * scroll_of(page);
    return choice_at(page, group, x, y);
}

// The row number is itself the host control code. An accepted step also clears the text of an
// earlier refusal.
void step_display_row(int32_t row, int32_t step) {
    PcPageState& s = pc_page_state();
    s.message = control(static_cast<uint32_t>(row), step) == 0 ? kDisplayStepRefusedText : nullptr;
}

int32_t pc_page_apply(GuestContext* ctx, uint64_t address) {
    PcPageState& s = pc_page_state();
    const Page page = page_of(address);
    const int32_t shown = shown_item_count(address, page.tab);
    // The key code is still followed here, so a key already held when the page turns interactive
    // does not count as a new tab press.
    if (address == 0 || address != s.active_page || page.phase != 4) {
        s.last_key_code = static_cast<int32_t>(control(45));
        s.tab_key_down = 0;
        s.injected_tab_bits = 0;
        return 0;
    }
    // On a new tab the focus starts on the host rows of tabs 1 and 4, where those come first, and
    // on the game's rows elsewhere.
    if (static_cast<int32_t>(page.tab) != s.last_tab) {
        s.last_tab = static_cast<int32_t>(page.tab);
        s.focus_block = page.context <= 5 && page.tab == 1   ? 2
                        : page.context <= 5 && page.tab == 4 ? 5
                                                             : 0;
        s.cursor_row = 0;
        s.first_row = 0;
    }
    arrow_repeat(s);
    // Whatever is up here owns the whole frame, so neither the tab keys nor the rows behind it
    // react.
    if ((s.editor_open != 0 && page.tab == 2) || s.display_applying != 0 || s.dialog_open == 4 ||
        s.dialog_open == 5)
        return bindings_editor_frame(ctx, address);

    const PadRecord* record = pad_record();
    const PadRecord pad = record != nullptr ? *record : PadRecord{};
    const int64_t status = control(33);
    if (page.tab == 2 && status == 0 && s.device_list_open != 0) {
        const int32_t r = device_list(ctx, page, pad);
        if (r >= 0) return r;
    }
    const bool quiet = status == 0 && s.keep_dialog == 0;
    // Formed before tab_keys runs: a key pressed in this frame ends it through tab_key_down, and
    // its injected bit counts here from the next frame on.
    const uint32_t pressed = pad.pressed | (quiet ? s.injected_tab_bits : 0);
    if (quiet) tab_keys(s);
    if ((pressed & kTabBits) != 0 || s.tab_key_down != 0) {
        take_baselines(s);
        return 1;
    }
    const int32_t apply = static_cast<int32_t>(control(40));
    const int32_t previous = s.last_x_held;
    // Recorded even while a question is up, so a button held since then does not start an apply
    // once the question is gone.
    s.last_x_held = apply;
    if (!quiet) {
        take_baselines(s);
    } else {
        if (s.settle == 2) {
            take_baselines(s);
            if (any_input_held(pad) == 0) s.settle = 0;
            return 1;
        }
        if (apply != 0) {
            if (previous == 0 && page.tab != 1) begin_display_apply(ctx);
            return 1;
        }
        // Only 0 lets the frame go on to the keys and pad. The Confirm prompt starts a display
        // apply when control 38 reports non-zero, and otherwise raises the page's confirm
        // question.
        switch (pc_page_pointer(ctx, address, pad, shown)) {
        case 0:
            break;
        case 2:
            if (control(38) != 0)
                begin_display_apply(ctx);
            else
                press_page_confirm(ctx, address);
            return 1;
        case 3:
            press_page_back_or_reset(ctx, address, 1);
            return 1;
        case 4:
            press_page_back_or_reset(ctx, address, 3);
            return 1;
        default:
            return 1;
        }
    }
    if (page.context > 5 || page.tab > 4 || page.tab == 3) return 0;
    const uint32_t dirs = pc_nav_bits(address, pad) & kDirections;
    if (page.tab == 4) return subtitles_row(ctx, page, dirs, pressed, shown);
    if (!quiet) return fallback_keep_question(ctx, status, pressed);
    // Has to come before the next check, which would hand this Confirm to the game whenever a host
    // row has the focus.
    if (page.tab == 1 && (pressed & kConfirm) != 0 && control(38) != 0) {
        begin_display_apply(ctx);
        return 1;
    }
    // Answer 2 keeps the host focus as it is while the game acts on the button.
    if (page.tab <= 1 && pc_rows_focused(address) != 0 &&
        (pressed & (kTabOwnButtons | kConfirm)) != 0)
        return 2;
    if ((pressed & kTabOwnButtons) != 0) {
        s.focus_block = 0;
        s.cursor_row = 0;
        s.first_row = 0;
        s.message = nullptr;
        return 0;
    }
    return host_rows(ctx, page, dirs, pressed, shown);
}

} // namespace nx::options
