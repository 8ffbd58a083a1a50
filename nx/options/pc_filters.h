// Filters at the entries of the options page's cursor, value and tab
// handlers: the arrow keys repeat as the page's key handling says, the D-pad
// and the stick move along one axis at a time, and the tab bits the page's
// pointer and keys queued reach the tab handler only while nothing else has
// the page.
#pragma once

#include "nx/core/guest_context.h"
#include "nx/options/pad.h"

#include <cstdint>

namespace nx::options {

// One axis at a time, from the held D-pad bits or else the stick: the
// direction bits of `d` that survive. `editor` keeps the axis's own bits of
// `d`; otherwise they come from the pad's direction word.
uint32_t one_axis_directions(uint32_t d, const PadRecord& pad, bool editor);

// The direction bits the page's host rows act on: the pad's trigger-and-repeat
// word, with a held arrow key's repeat in place of Left and Right, and one
// axis at a time on the Display tab and in the bindings editor.
uint32_t pc_nav_bits(uint64_t page, const PadRecord& pad);

// The direction word `d` (+24 of player 1's record, as the game read it) the
// cursor and value handlers of `page` go on with.
uint32_t pc_direction_filter(GuestContext* ctx, uint64_t page, uint32_t d);

// The pressed word (+4 of player 1's record, as the game read it) the tab
// handler goes on with; the queued tab bits are consumed either way.
uint32_t pc_tab_filter(GuestContext* ctx, uint64_t page, uint32_t pressed);

} // namespace nx::options
