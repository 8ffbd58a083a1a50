// The title menu under mouse and keys: hover, click and right click on the
// game's slanted rows, two-player entries greyed and skipped while one
// player is connected, Back on the main list returning to the
// press-any-button screen, and the fifth entry turned into "Leave the game."
// with its question. The game keeps drawing, selecting and sounding; the
// patches only change the word its cursor step acts on and call its own
// functions.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>

namespace nx::options {

inline constexpr uint64_t kTitleMenuRows = 0x88;    // head of the row list
inline constexpr uint64_t kTitleMainCursor = 0xb0;  // i16 cursor fields from here
inline constexpr uint64_t kTitleRowNodeText = 0x10; // a row node's text object
inline constexpr uint64_t kTitleItemSize = 48;      // an item table entry
inline constexpr uint64_t kTitleItemRow = 0x18;     // i32: the entry's row in the row list
inline constexpr uint64_t kTitleRowsRefresh = 0x7000293e60;
inline constexpr uint32_t kTitleQuitMessage = 37;
inline constexpr uint32_t kTitleLeaveEntry = 4;
inline constexpr uint32_t kTitleCursorSound = 3002;

// The grey of a two-player entry while one player is connected.
struct TitleColour {
    float r, g, b, a;
};
extern const TitleColour kTitleGrey;

// Which row of a recognised list holds the point (x, y) of the 1920x1080
// pointer space, ignoring the two-player rule: -1 for none, and for a list
// the menu does not know.
int32_t title_row_at(uint64_t cursor_offset, uint32_t count, float x, float y);

// Input counters and held buttons as the menu sees them now.
void take_title_baselines(uint64_t menu);

// The menu loop (guest 0x7000291be0), in its order.
void title_menu_loop_enter(GuestContext* ctx, uint64_t menu);
// At the top of every pass: 1 leaves the loop (a developer start holds).
uint32_t title_menu_poll(GuestContext* ctx);
// The loop's answer to a Back: the press-any-button screen until a press,
// then the game opens the menu again.
void title_menu_back_path(GuestContext* ctx, uint64_t menu, uint64_t item_table);
// A chosen entry: 1 runs the game's handler, 0 polls again (entry 4, which
// asks the leave question instead).
uint32_t title_menu_entry(GuestContext* ctx, uint64_t menu, uint32_t entry);
// After an entry's handler returned `result`: 1 leaves the loop.
uint32_t title_menu_after_entry(GuestContext* ctx, uint64_t menu, uint64_t result);

// The cursor step (guest 0x7000294530, X0 menu, X1 cursor field, X2 item
// table, X3 count, X4 list flags) decides first.
enum class TitleStepAction {
    return_now, // X0 = value, the game's step does nothing
    unchanged,  // not a list this knows: the game's step as it is
    move,       // the game's cursor move to entry `value`
    go_on,      // the game's step on the word `value`
};
struct TitleStep {
    TitleStepAction action;
    uint32_t value;
};
TitleStep title_menu_cursor_step(GuestContext* ctx);
// The game's cursor move asks where a move from `cursor` to `target` lands:
// past a two-player entry while one player is connected.
int32_t title_menu_cursor_target(uint64_t cursor_offset, uint32_t count, int32_t cursor,
                                 int32_t target);
// 1 when Back on this list returns 2 at once, without the game's sound or
// its list flags: the main list.
uint32_t title_back_at_once(uint64_t cursor_offset, uint32_t count);

// The rows refresh (guest 0x7000293e60) passes each row's colour through
// this: the grey for a two-player entry while one player is connected.
uint64_t title_row_colour(uint32_t count, uint32_t row, uint64_t colour);

// Puts "Leave the game." on row `row` of the menu's row list, unless it is
// there already since the last rise of the pointer generation.
void title_menu_leave_text(GuestContext* ctx, uint64_t menu, int32_t row);

} // namespace nx::options
