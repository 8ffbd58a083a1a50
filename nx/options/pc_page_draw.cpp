/*
 * Draws the host's texts and bars over the game's options page. pc_page_texts picks one path for
 * the frame: the bindings editor when it is open on tab 2, otherwise the part for the current tab,
 * placed and faded by words read from the page. Labels go through numbered text slots and bars
 * through the game's sprite function, both with the fade as the colour's low byte. Setting values
 * are asked of the host at each drawing, so they are not kept here. Some slot numbers serve both a
 * tab and the editor, which works because a frame draws one or the other.
 */
#include "nx/options/pc_page_draw.h"

#include "nx/options/guest_call.h"
#include "nx/options/guest_words.h"
#include "nx/options/pc_page.h"
#include "nx/options/pc_page_catalogue.h"
#include "nx/options/pc_page_input.h"
#include "nx/options/pc_page_state.h"
#include "nx/options/services.h"
#include "nx/options/slot_text.h"

#include <algorithm>
#include <cmath>

namespace nx::options {
namespace {

constexpr uint32_t kBar = 29; // a plain bar: 468 x 60 units at scale 1
// Scales of the 468 x 60 bar: wide is 650 units across, thin is 2 units high and narrow is 2 units
// across.
constexpr float kStrokeWide = 1.388889f;
constexpr float kStrokeThin = 0.033333f;
constexpr float kStrokeNarrow = 0.0042735f;

int64_t control(uint32_t code, int32_t argument = 0) {
    return services().host_control(code, argument);
}

bool live_phase(uint32_t phase) {
    return phase == 4 || phase == 5;
}

// Phases in which the Display tab fades in or out on its own fade and scroll.
bool entry_phase(uint32_t phase) {
    return phase <= 3 || (phase >= 14 && phase <= 17);
}

void text(const GuestContext& ctx, int slot, const char* t, float x, float y, float scale,
          uint32_t colour) {
    // An empty value stands for an index the row does not have: it shows blank.
    if (t == nullptr || t[0] == 0) return;
    draw_slot_text(ctx, slot, t, x, y, scale, colour);
}

void help(const GuestContext& ctx, float h, const char* t, uint32_t a) {
    text(ctx, 16, t, 247, h + 915, 1.0f, kWhite | a);
}

// A bordered box as four bar strokes: top and bottom, then left and right.
void outline(const GuestContext& ctx, uint64_t page, float x, float y, float width_scale,
             float height, uint32_t colour) {
    draw_page_sprite(ctx, page, kBar, colour, x, y, width_scale, kStrokeThin);
    draw_page_sprite(ctx, page, kBar, colour, x, y + height - 2, width_scale, kStrokeThin);
    draw_page_sprite(ctx, page, kBar, colour, x, y, kStrokeNarrow, height / 60.0f);
    // The right stroke has a fixed offset, 650 less its own 2 units, which fits a box of
    // kStrokeWide.
    draw_page_sprite(ctx, page, kBar, colour, x + 648, y, kStrokeNarrow, height / 60.0f);
}

const char* device_name(int32_t player, int32_t index) {
    return services().device_choice_name(player == 1, index);
}

void draw_controls_tab(const GuestContext& ctx, uint64_t page, float h, uint32_t a) {
    const PcPageState& s = pc_page_state();
    const bool rows = pc_rows_focused(page) != 0;
    for (int32_t p = 0; p < 2; ++p) {
        const float x = p == 0 ? 322.0f : 1030.0f;
        const bool focused = rows && s.selected_player == p;
        // The device box is 650 by 68 units: the side strokes are 1.133333 x 60 high, and the
        // bottom one at 726 ends level with them at 728.
        draw_page_sprite(ctx, page, kBar, kWhite | a, x - 20, h + 660, kStrokeWide, kStrokeThin);
        draw_page_sprite(ctx, page, kBar, kWhite | a, x - 20, h + 726, kStrokeWide, kStrokeThin);
        draw_page_sprite(ctx, page, kBar, kWhite | a, x - 20, h + 660, kStrokeNarrow, 1.133333f);
        draw_page_sprite(ctx, page, kBar, kWhite | a, x + 628, h + 660, kStrokeNarrow, 1.133333f);
        text(ctx, 60 + p, p == 0 ? "Player 1" : "Player 2", x, h + 631.5f, 1.0f, kWhite | a);
        // Codes 108 and 109 give the chosen device entry of players 1 and 2, in the same numbering
        // the open list uses.
        const auto choice = static_cast<int32_t>(control(108 + static_cast<uint32_t>(p)));
        text(ctx, 62 + p, device_name(p, choice), x, h + 681.5f, 0.85f,
             (focused && s.cursor_row == 0 ? kAccent : kWhite) | a);
        text(ctx, 72 + p, "v", x + 570, h + 681.5f, 1.0f, kWhite | a);
        if (s.device_list_open != p + 1)
            text(ctx, 74 + p, "Config Bindings", x, h + 774.5f, 1.0f,
                 (focused && s.cursor_row != 0 ? kAccent : kWhite) | a);
    }
    if (rows && s.device_list_open == 0)
        help(ctx, h,
             s.cursor_row != 0 ? "Confirm to configure this player's controls."
                               : "Select this player's input device.",
             a);
    if (s.device_list_open != 1 && s.device_list_open != 2) return;
    const int32_t q = s.device_list_open - 1;
    const DeviceListLayout l = device_list_layout(page, q);
    const float x = q == 0 ? 302.0f : 1010.0f;
    const float height = 55.0f * static_cast<float>(l.visible) + 20.0f;
    draw_page_sprite(ctx, page, kBar, 0x20202000 | a, x, l.top, kStrokeWide, height / 60.0f);
    outline(ctx, page, x, l.top, kStrokeWide, height, kWhite | a);
    // A scroll bar is drawn when some entries are out of view, which also keeps the divisor count
    // - visible above zero.
    if (l.visible < l.count) {
        const float shown = 55.0f * static_cast<float>(l.visible);
        const float thumb = shown * static_cast<float>(l.visible) / static_cast<float>(l.count);
        draw_page_sprite(ctx, page, kBar, 0x77777700 | a, x + 642, l.top + 10, kStrokeNarrow,
                         shown / 60.0f);
        // With 4 of 10 entries visible the track is 220 and the thumb 88; device_first 3 moves it
        // 66, and the last start, 6, moves it 132, flush with the track's end.
        const float along = (shown - thumb) * static_cast<float>(s.device_first) /
                            static_cast<float>(l.count - l.visible);
        draw_page_sprite(ctx, page, kBar, kAccent | a, x + 642, l.top + 10 + along, kStrokeNarrow,
                         thumb / 60.0f);
    }
    for (int32_t i = 0; i < l.visible; ++i) {
        const int32_t entry = s.device_first + i;
        // Slots 72 to 75 are taken by the texts above, so the list has room for eight rows, 64 to
        // 71.
        text(ctx, 64 + i, device_name(q, entry), x + 20, l.top + 22 + 55.0f * static_cast<float>(i),
             0.85f, (entry == s.device_cursor ? kAccent : kWhite) | a);
    }
}

void draw_prompts_tab(const GuestContext& ctx, uint64_t page, float h, uint32_t a) {
    const uint32_t context = read<uint32_t>(page + kPageContext);
    // The row sits below the game's items, 140 units for each one shown: two items put it at h +
    // 491.5.
    const float y0 = h + 211.5f + 140.0f * static_cast<float>(shown_item_count(page, 0));
    text(ctx, 20, "Button Prompts", 322, y0, 1.0f, kWhite | a);
    const int64_t value = control(115);
    const int32_t hovered = hovered_choice(page, 2);
    for (int i = 0; i < 5; ++i) {
        const bool on = value == i || hovered == i;
        text(ctx, 21 + i, kPromptChoices[i].text, kPromptChoices[i].x, y0, 1.0f,
             (on ? kAccent : kWhite) | a);
    }
    for (int i = 0; i < 4; ++i) text(ctx, 26 + i, "/", 840.0f + 140.0f * i, y0, 1.0f, kWhite | a);
    // The game's difficulty and style items get pointer texts over their
    // choices; a dimmed item keeps them at half the alpha.
    for (int group = 0; group < 2; ++group) {
        const uint8_t shown = item_visibility(static_cast<uint32_t>(group), context);
        if (shown == 2) continue;
        const uint32_t alpha = shown == 1 ? a / 2 : a;
        const int32_t hover = hovered_choice(page, group);
        const auto entries = choice_group(group);
        // Entries step by two slots: four difficulty texts use 30 to 36 and two style texts 38 and
        // 40, so the groups do not overlap.
        const int first_slot = group == 0 ? 30 : 38;
        for (size_t i = 0; i < entries.size(); ++i)
            text(ctx, first_slot + 2 * static_cast<int>(i), entries[i].text, entries[i].x,
                 h + 281.5f + 140.0f * group, 1.0f,
                 (hover == static_cast<int32_t>(i) ? kAccent : kWhite) | alpha);
    }
    if (pc_rows_focused(page) != 0)
        help(ctx, h, "Gamepad icons only. Auto follows the active controller.", a);
}

void draw_display_tab(const GuestContext& ctx, uint64_t page, uint32_t phase) {
    const PcPageState& s = pc_page_state();
    // The caller lets through live and entry phases alone, so not live means an entry phase, with
    // its own fade and scroll words.
    const bool entry = !live_phase(phase);
    const uint32_t a = page_text_alpha(page, entry ? kPageEntryFade : kPageFade);
    if (a == 0) return;
    const float h = read<float>(page + (entry ? kPageEntryScroll : kPageScroll)) * 1.5f;
    const bool focused = pc_rows_focused(page) != 0;
    // Without the focus the list shows from its top; first_row counts once the rows have it.
    const int32_t first = focused ? s.first_row : 0;
    for (int32_t i = 0; i < kDisplayRows; ++i) {
        const int32_t row = first + i;
        if (row < 0 || row >= kDisplayRows) break;
        const float y = h + 211.5f + 93.0f * static_cast<float>(i);
        text(ctx, 2 * i, kDisplayRowLabels[row], 322, y, 1.0f, kWhite | a);
        const int64_t index = control(static_cast<uint32_t>(row));
        // An index outside the row's six entries leaves the label without a value instead of
        // reading another row's text.
        if (index < 0 || index >= kDisplayValuesPerRow) continue;
        // Row 2 with index 3 reads entry 15, 1440p.
        text(ctx, 2 * i + 1, kDisplayValues[kDisplayValuesPerRow * row + index], 740, y, 1.0f,
             (focused && row == s.cursor_row ? kAccent : kWhite) | a);
    }
    // Help gives way to the kept dialog; then a running apply outranks the stored message, and
    // that outranks the hint.
    if (s.keep_dialog != 0) return;
    if (control(33) == 1)
        help(ctx, h, "Applying display changes...", a);
    else if (s.message != nullptr)
        help(ctx, h, s.message, a);
    else if (focused)
        help(ctx, h, "Use Left or Right to change the selected setting.", a);
}

// The value text of an editor row, or null for the rows without one.
const char* editor_value(const EditorRow& row) {
    switch (row.kind) {
    case EditorRowKind::key:
        return services().binding_key_name(row.action);
    case EditorRowKind::button: {
        // Button codes run from 16, so action 11 is code 27; an index with no name shows a plain
        // word.
        const int64_t index = control(16 + static_cast<uint32_t>(row.action));
        if (index < 0 || index > 15) return "Button";
        const int64_t kind = control(44);
        return kButtonNames[kind == 2 || kind == 4 ? 1 : 0][index];
    }
    case EditorRowKind::movement: {
        const int64_t layout = control(104);
        return kMovementLayoutNames[layout >= 0 && layout < 3 ? layout : 0];
    }
    case EditorRowKind::swap_sticks:
        return control(105) != 0 ? "On" : "Off";
    default:
        return nullptr;
    }
}

// One column of the editor. Its eight visible rows take two slots each, so the columns span 20 to
// 35 and 36 to 51, with the marks on 52 and 53.
struct EditorColumn {
    std::span<const EditorRow> rows;
    float label_x;
    float value_x;
    float marks_x;
    int first_slot;
    int marks_slot;
};

const EditorColumn kEditorColumns[2] = {
    {kKeyboardEditorRows, 280, 725, 950, 20, 52},
    {kControllerEditorRows, 1030, 1490, 1810, 36, 52 + 1},
};

bool pointer_in(int32_t x, int32_t y, float left, float right) {
    return y >= 960 && y <= 1049 && x >= left && x <= right;
}

// A bottom button of the editor: the text object's shadow, the text, its icon.
void draw_button(const GuestContext& ctx, uint64_t page, uint64_t object, float x, uint32_t colour,
                 uint32_t icon, uint32_t icon_colour) {
    // The shadow goes first, 2 units right and down, so the text lands over it; masking keeps the
    // alpha byte alone, turning 0xFFFFFF80 into 0x00000080, black at the same alpha.
    if (object != 0) {
        call_guest_virtual(ctx, object, kPromptDrawSlot, {colour & 0xff}, {x + 2, 667});
        call_guest_virtual(ctx, object, kPromptDrawSlot, {colour}, {x, 665});
    }
    // The text position is in menu units and the sprite's in screen units, hence 1.5: x 1000 puts
    // the icon at 1452.
    draw_page_sprite(ctx, page, icon, icon_colour, (x - 32) * 1.5f, 994.5f, 1.0f, 1.0f);
}

float prompt_width(const GuestContext& ctx, uint64_t object) {
    if (object == 0) return 0;
    return call_guest_virtual(ctx, object, kPromptWidthSlot, {}).v0;
}

void draw_editor_buttons(const GuestContext& ctx, uint64_t page, uint32_t a) {
    PcPageState& s = pc_page_state();
    const uint64_t right = read<uint64_t>(page + kPagePrompts[0]);
    const uint64_t discard = cached_text_object(ctx, s.discard_text, "Discard");
    const uint64_t defaults = cached_text_object(ctx, s.default_text, "Default Controls");
    // The page's own three prompts set the spacing, so the editor's buttons
    // sit where the game's prompts would.
    const float x_right = 1216 - prompt_width(ctx, right) * 2 / 3;
    // Three prompts 180 wide put the buttons at 1096, 918 and 740: each takes two thirds of its
    // width, plus a gap of 58 after the first.
    const float x_middle =
        x_right - 58 - prompt_width(ctx, read<uint64_t>(page + kPagePrompts[1])) * 2 / 3;
    const float x_left =
        x_middle - 58 - prompt_width(ctx, read<uint64_t>(page + kPagePrompts[2])) * 2 / 3;
    // Any of these states dims the three buttons and turns off their highlight, focus included.
    const bool busy = s.capture_state != 0 || s.dialog_open != 0 || s.wait_release != 0 ||
                      s.display_applying != 0;
    // The pointer can light a button in phase 4 but not in 5, and not while a dialog is kept or
    // code 33 reports anything.
    const bool pointing = read<uint32_t>(page + kPagePhase) == 4 && s.keep_dialog == 0 &&
                          control(33) == 0 && services().input_query(4) != 0;
    const auto px = static_cast<int32_t>(services().input_query(0));
    const auto py = static_cast<int32_t>(services().input_query(1));
    // The ids are those of editor_focus: 1 discard, 2 the right prompt, 3 defaults; 0 leaves the
    // focus on the rows.
    const auto colour = [&](int32_t id, float left, float right_edge) {
        if (busy) return kDim | a;
        const bool on = s.editor_focus == id || (pointing && pointer_in(px, py, left, right_edge));
        return (on ? kAccent : kWhite) | a;
    };
    const uint32_t icon = (busy ? kDim : kWhite) | a;
    // This button borrows the game's own prompt object, so without it neither text nor icon is
    // drawn.
    if (right != 0) draw_button(ctx, page, right, x_right, colour(2, 1660, 1869), 45, icon);
    draw_button(ctx, page, discard, x_middle, colour(1, 1480, 1644), 48, icon);
    draw_button(ctx, page, defaults, x_left, colour(3, 1170, 1464), 47, icon);
}

const char* editor_status(const PcPageState& s) {
    constexpr const char* kPlain = "Select: edit. Confirm: save controls. Back: discard.";
    // The order is the priority: waiting for a key or button hides a stored message, which hides
    // the hints.
    if (s.capture_state == 1)
        return s.editor_column == 1 ? "Release the controller buttons, then press a new button."
                                    : "Release the keys, then press a key or mouse button.";
    if (s.editor_message != nullptr) return s.editor_message;
    if (s.editor_focus != 0) return kPlain;
    const EditorColumn& c = kEditorColumns[s.editor_column == 1 ? 1 : 0];
    const uint32_t row = s.editor_row[s.editor_column == 1 ? 1 : 0];
    if (row < c.rows.size() && c.rows[row].kind == EditorRowKind::movement)
        return "Movement keys are reserved. Confirm to choose a layout.";
    return kPlain;
}

void draw_editor(const GuestContext& ctx, uint64_t page) {
    const PcPageState& s = pc_page_state();
    const uint32_t a = page_text_alpha(page, kPageFade);
    if (a == 0) return;
    text(ctx, 18, control(107) == 1 ? "Player 2: Keyboard & Mouse" : "Player 1: Keyboard & Mouse",
         360, 190, 1.0f, kWhite | a);
    text(ctx, 19, "Controller", 1160, 190, 1.0f, kWhite | a);
    for (uint32_t column = 0; column < 2; ++column) {
        const EditorColumn& c = kEditorColumns[column];
        const auto count = static_cast<uint32_t>(c.rows.size());
        const uint32_t first = s.editor_first[column];
        for (uint32_t i = 0; i < 8 && first + i < count; ++i) {
            const uint32_t row = first + i;
            const float y = 265.0f + 72.0f * static_cast<float>(i);
            // A row has the cursor while editor_focus is 0; a button's id there takes the
            // highlight off the list.
            const bool cursor =
                s.editor_column == column && s.editor_row[column] == row && s.editor_focus == 0;
            if (cursor)
                draw_page_sprite(ctx, page, kBar, 0x76767600 | a, c.label_x - 20, y - 8, 1.15f,
                                 1.0f);
            const int slot = c.first_slot + 2 * static_cast<int>(i);
            text(ctx, slot, c.rows[row].label, c.label_x, y, 0.82f, kWhite | a);
            text(ctx, slot + 1, editor_value(c.rows[row]), c.value_x, y, 0.82f,
                 (cursor ? kAccent : kWhite) | a);
        }
        // Thirteen marks stand for the whole list; those over the shown rows
        // are lit.
        for (uint32_t j = 0; j < 13; ++j) {
            // Whole division spreads the marks over the rows: with 17 rows, marks 0, 6 and 12
            // stand for rows 0, 8 and 16, and a list starting at row 0 lights marks 0 to 5. The
            // count must be at least 1, or count - 1 wraps.
            const uint32_t at = j * (count - 1) / 12;
            const bool lit = first <= at && at < first + 8;
            text(ctx, c.marks_slot, "|", c.marks_x, 260.0f + 42.0f * static_cast<float>(j), 1.0f,
                 (lit ? kAccent : 0x60606000) | a);
        }
    }
    draw_editor_buttons(ctx, page, a);
    if (s.dialog_open == 0) text(ctx, 56, editor_status(s), 280, 890, 0.85f, kWhite | a);
}

} // namespace

// The alpha is the fade byte times the page's multiplier, cut to a whole number: 200 at 0.5 gives
// 100, and a product under 1 gives 0. The test is written as not above zero so that a NaN also
// gives 0.
uint32_t page_text_alpha(uint64_t page, uint64_t fade_offset) {
    const float a =
        static_cast<float>(read<uint8_t>(page + fade_offset)) * read<float>(page + kPageFadeScale);
    // A multiplier out of its range must not carry into the colour's other bytes.
    if (!(a > 0)) return 0;
    return a >= 255 ? 255 : static_cast<uint32_t>(a);
}

void draw_page_sprite(const GuestContext& ctx, uint64_t page, uint32_t sprite, uint32_t colour,
                      float x, float y, float scale_x, float scale_y) {
    // The game's sprite function works on its drawer; without one there is
    // nothing to draw with.
    const uint64_t drawer = read<uint64_t>(page + kPageSpriteDrawer);
    if (drawer == 0) return;
    call_guest(ctx, kDrawSprite, {drawer, sprite, colour, kSpriteLayer}, {x, y, scale_x, scale_y});
}

void pc_page_texts(GuestContext* ctx, uint64_t page) {
    const PcPageState& s = pc_page_state();
    if (page == 0 || page != s.active_page) return;
    const uint32_t context = read<uint32_t>(page + kPageContext);
    const uint32_t tab = read<uint32_t>(page + kPageTab);
    const uint32_t phase = read<uint32_t>(page + kPagePhase);
    // Tested before the context limit, so an open editor is drawn in any context.
    if (s.editor_open != 0 && tab == 2) {
        draw_editor(*ctx, page);
        return;
    }
    if (context > 5) return;
    const float h = read<float>(page + kPageScroll) * 1.5f;
    const uint32_t a = page_text_alpha(page, kPageFade);
    switch (tab) {
    case 2:
        if (live_phase(phase)) draw_controls_tab(*ctx, page, h, a);
        break;
    case 0:
        if (live_phase(phase)) draw_prompts_tab(*ctx, page, h, a);
        break;
    case 1:
        // Tab 1 is also drawn in its entry phases, and not at all when none of its items is shown.
        if ((live_phase(phase) || entry_phase(phase)) && shown_item_count(page, 1) > 0)
            draw_display_tab(*ctx, page, phase);
        break;
    // Block 5 is tab 4 plus one; the row itself is not drawn here, just its help line.
    case 4:
        if (live_phase(phase) && s.focus_block == 5)
            help(*ctx, h, "Toggle the display of subtitles.", a);
        break;
    default:
        break;
    }
}

} // namespace nx::options
