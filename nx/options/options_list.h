// The game's two paged option lists and their message boxes under the
// pointer: hover and click select and confirm rows, the wheel pages five rows
// at a time, the drawn prompts and arrows act as buttons. The hooks change
// only the pressed word the game then reads and call the game's own focus,
// scroll and sound functions, so the lists look and sound as the game made
// them. Each hook takes the caller's context and the values named below and
// returns the word the game goes on with.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>

namespace nx::options {

// Per list family: the registered list and its pointer baselines.
struct ListPointerState {
    uint64_t box = 0;  // the registered list's message box; 0 when none
    uint64_t list = 0; // the registered list
    int32_t moves = 0;
    int32_t clicks = 0;
    int32_t wheel = 0;       // raw wheel units
    int32_t wheel_accum = 0; // unconsumed, -2400..2400
    uint8_t hover_hold = 0;  // set by the wheel until the pointer moves away
    int32_t hold_x = 0;
    int32_t hold_y = 0;
    int32_t confirm_latch = 0; // a click made Confirm; the game's own waits for release
    uint8_t primed = 0;        // the first input call after registration took baselines
};

// The message box's row hit: baselines of one box, of one kind, while its
// step counter grows.
struct BoxHitState {
    uint64_t box = 0;
    int32_t kind = 0;
    uint32_t frames = 0;
    int32_t moves = 0;
    int32_t clicks = 0;
};

ListPointerState& options_list_state();
BoxHitState& options_box_state();
ListPointerState& menu_c_state();
BoxHitState& menu_c_box_state();

// The first list.
void options_menu_open(GuestContext* ctx, uint64_t list);
uint32_t options_menu_input(GuestContext* ctx, uint64_t list, uint32_t pressed);
void options_menu_step(GuestContext* ctx, uint64_t list);  // in the closing state
void options_menu_close(GuestContext* ctx, uint64_t list); // the destructor
// True when the opening step must not run in this frame (the caller returns
// 1 in X0): the box then opens at the game's 30 Hz pace.
bool options_box_opening(GuestContext* ctx, uint64_t box);
uint32_t menu_pointer_row_hit(GuestContext* ctx, uint64_t box, uint32_t pressed, bool two_rows);

// The second list: same rules, its own layout.
void menu_c_open(GuestContext* ctx, uint64_t list); // the constructor
uint32_t menu_c_hover(GuestContext* ctx, uint64_t list, uint32_t pressed);
void menu_c_close(GuestContext* ctx, uint64_t list); // the destructor
void menu_c_box_opened(GuestContext* ctx, uint64_t box);
uint32_t menu_c_pointer(GuestContext* ctx, uint64_t box, uint32_t pressed, bool two_rows);

// Drops both registrations and all baselines.
void options_reset_for_testing();

} // namespace nx::options
