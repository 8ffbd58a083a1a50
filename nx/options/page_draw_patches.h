// The host's changes inside three of the game's drawing functions of the
// options page: the tab header's two tab buttons light under the pointer,
// the bottom prompts and the rows step aside while the bindings editor
// covers the Controls tab, the prompts light under the pointer, and the
// row drawing moves one item to tab 4, opens the Display tab on its host
// rows, puts the selection bar on the host rows and records where the
// Display tab's slider is. The game's functions keep their interface; each
// asks the hook below at the point it changes.
#pragma once

#include <cstdint>

namespace nx::options {

// The colour of tab header element `element` (12 and 13 the previous-tab
// button, 16 and 17 the next-tab one; any other keeps its colour).
uint32_t tab_button_colour(uint64_t page, int32_t element, uint32_t colour);

// True while the bindings editor covers the page: the game's bottom prompts
// and rows draw nothing then.
bool page_drawing_yields(uint64_t page);

// The colour of bottom prompt `prompt` (0 right, 1 middle, 2 left) the game
// would draw in `colour`: the accent, with the colour's alpha, under the
// pointer.
uint32_t prompt_colour(uint64_t page, int32_t prompt, uint32_t colour);

// What the row drawing changes before it lays out the tab's items: on tab 4
// item 2 leads the shown items and the game's focused row moves down one;
// the first Display-tab frame after another tab puts the focus on the first
// host row.
struct RowLayoutChange {
    int32_t lead_item;   // -1 none
    int32_t focus_shift; // added to the game's focused row index
};
RowLayoutChange row_drawing_layout(uint64_t page);

// Where the game's selection bar goes, before the game adds its own 6 to x
// and the scroll to y, and what it fades and scrolls with.
struct SelectionBar {
    bool move_x;
    bool move_y;
    float x; // menu units
    float y;
    bool hidden;            // drawn with alpha 0
    uint64_t fade_offset;   // the page's fade byte the bar's alpha uses
    uint64_t scroll_offset; // the page's scroll the bar's y adds
};
SelectionBar selection_bar(uint64_t page);

// The Display tab's slider was drawn with its track origin and centre line at
// screen (x, y).
void record_slider(uint64_t page, float x, float y);

} // namespace nx::options
