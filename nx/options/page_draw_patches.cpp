/*
 * Answers the game's drawing code with colours, row layout and a selection bar position that
 * depend on the pointer and the host page's state. Most functions start from a snapshot of the
 * page's fields and fall back to the caller's colour or to no change when a condition fails. Two
 * functions also write shared state: row_drawing_layout resets the cursor on entering tab 1, and
 * record_slider stores the slider's place.
 */
#include "nx/options/page_draw_patches.h"

#include "nx/options/guest_words.h"
#include "nx/options/pc_page.h"
#include "nx/options/pc_page_draw.h"
#include "nx/options/pc_page_input.h"
#include "nx/options/pc_page_state.h"
#include "nx/options/services.h"

namespace nx::options {
namespace {

struct PageView {
    uint32_t context;
    uint32_t tab;
    uint32_t phase;
    bool active;
};

// active ties the page to the host state; without that match, the host's cursor and editor fields
// may describe a different page.
PageView view(uint64_t page) {
    return {read<uint32_t>(page + kPageContext), read<uint32_t>(page + kPageTab),
            read<uint32_t>(page + kPagePhase), page != 0 && page == pc_page_state().active_page};
}

// selection_bar uses this on tab 1 to choose the separate entry fade and scroll.
bool entry_phase(uint32_t phase) {
    return phase <= 3 || (phase >= 14 && phase <= 17);
}

// The pointer over the picture while the page takes pointer hover at all.
bool hover_live(const PageView& p) {
    // Any open dialog, key capture or display change blocks hover, so prompts do not light while
    // something else has the input.
    const PcPageState& s = pc_page_state();
    return p.active && p.phase == 4 && s.capture_state == 0 && s.dialog_open == 0 &&
           s.display_applying == 0 && s.keep_dialog == 0 && services().host_control(33, 0) == 0 &&
           services().input_query(4) != 0;
}

} // namespace

bool page_drawing_yields(uint64_t page) {
    const PageView p = view(page);
    return p.active && p.tab == 2 && pc_page_state().editor_open != 0;
}

uint32_t tab_button_colour(uint64_t page, int32_t element, uint32_t colour) {
    const bool previous = element == 12 || element == 13;
    if (!previous && element != 16 && element != 17) return colour;
    // Checked before hover, so a covered page shows dimmed buttons even under the pointer. The low
    // byte is the alpha and is kept.
    if (page_drawing_yields(page)) return (colour & 0xff) | kDim;
    const PcPageState& s = pc_page_state();
    if (read<uint32_t>(page + kPagePhase) != 4 || s.dialog_open != 0 || s.display_applying != 0 ||
        s.keep_dialog != 0 || services().input_query(4) == 0)
        return colour;
    const auto x = static_cast<int32_t>(services().input_query(0));
    const auto y = static_cast<int32_t>(services().input_query(1));
    // Both buttons share this band and are 90 units square, edges included.
    if (y < 58 || y > 147) return colour;
    if (previous) return x >= 385 && x <= 474 ? (colour & 0xff) | 0xff82c400 : colour;
    return x >= 740 && x <= 829 ? (colour & 0xff) | 0xffc9e500 : colour;
}

uint32_t prompt_colour(uint64_t page, int32_t prompt, uint32_t colour) {
    // Horizontal extents indexed by prompt number, running from right to left.
    constexpr int32_t kBoxes[3][2] = {{1660, 1869}, {1480, 1644}, {1170, 1464}};
    if (prompt < 0 || prompt > 2 || !hover_live(view(page))) return colour;
    const auto x = static_cast<int32_t>(services().input_query(0));
    const auto y = static_cast<int32_t>(services().input_query(1));
    if (y < 960 || y > 1049 || x < kBoxes[prompt][0] || x > kBoxes[prompt][1]) return colour;
    return kAccent | (colour & 0xff);
}

RowLayoutChange row_drawing_layout(uint64_t page) {
    const PageView p = view(page);
    if (p.context > 5) return {-1, 0};
    if (p.tab == 4) return {2, 1};
    PcPageState& s = pc_page_state();
    // Runs once per entry: with last_tab at 1, later frames leave the user's cursor alone.
    if (p.tab == 1 && p.active && s.last_tab != 1) {
        s.last_tab = 1;
        s.focus_block = 2;
        s.cursor_row = 0;
        s.first_row = 0;
    }
    return {-1, 0};
}

SelectionBar selection_bar(uint64_t page) {
    const PageView p = view(page);
    const PcPageState& s = pc_page_state();
    // With both move flags false the game's own bar position stands.
    SelectionBar bar{false, false, 0, 0, false, kPageFade, kPageScroll};
    if (p.tab == 1 && entry_phase(p.phase)) {
        bar.fade_offset = kPageEntryFade;
        bar.scroll_offset = kPageEntryScroll;
    }
    if (pc_rows_focused(page) != 0) {
        // Position within the visible rows: cursor 3 with first row 1 gives 2, which on tab 1 puts
        // y at 125 + 124 = 249.
        const auto rows = static_cast<float>(s.cursor_row - s.first_row);
        bar.move_x = bar.move_y = true;
        bar.x = p.tab == 2 && s.selected_player == 1 ? 632.0f : 160.0f;
        switch (p.tab) {
        case 1:
            bar.y = 125 + 62 * rows;
            break;
        case 2:
            // Uses the cursor row itself, without subtracting the first row as the other scrolling
            // tabs do.
            bar.y = 438.333f + 62 * static_cast<float>(s.cursor_row);
            // The host texts show the focus on the Controls tab.
            bar.hidden = p.phase == 4 || p.phase == 5;
            break;
        case 4:
            bar.y = 115;
            break;
        default:
            // Host rows follow the game's items, which are 140 screen units apart; dividing by 1.5
            // gives menu units. Three items put the first host row at 607.5 / 1.5 = 405.
            bar.y = (static_cast<float>(shown_item_count(page, p.tab)) * 140 + 211.5f - 24) / 1.5f +
                    62 * rows;
            break;
        }
    } else if (p.tab == 1 && p.active && p.context <= 5) {
        // The game's own item sits below the five host rows.
        bar.move_y = true;
        bar.y = 435;
    }
    return bar;
}

// Each call overwrites the last; the page is stored with the position so that a reader can tell
// which page it belongs to.
void record_slider(uint64_t page, float x, float y) {
    PcPageState& s = pc_page_state();
    s.slider_page = page;
    s.slider_x = x;
    s.slider_y = y;
}

} // namespace nx::options
