// The choice screen under the pointer: a four-row list and then a two-row
// list, each opening and closing with a short animation, above play. Hover
// moves the game's selection with the game's own highlight values and sound,
// a left click confirms the row under the pointer, a right click goes back.
// While the screen is up it holds UI modal bit 2, so play code cannot take
// the pointer capture back, and its animations keep their 30 Hz pace.
#pragma once

#include "nx/core/guest_context.h"
#include "nx/options/menu_pointer.h"

#include <cstddef>
#include <cstdint>

namespace nx::options {

// The screen object's fields, from X0 of its functions.
inline constexpr uint64_t kChoiceState = 0x8;         // u32, 0..7; 7 ends the screen
inline constexpr uint64_t kChoiceCleared = 0x290;     // u32, cleared before closing work
inline constexpr uint64_t kChoicePhase2Shown = 0x320; // u32, 1 while the two-row list shows

struct ChoiceList {
    uint32_t rows;
    float x_min, x_max; // inclusive
    float first_centre;
    uint64_t selected;     // u32 selected row
    uint64_t sub_state;    // u32, 1 opening, 2 closing
    uint64_t counter;      // u32 animation counter
    uint64_t highlight[5]; // per row: i32, f32, i32, i32, i32 at +4 * row
};

inline constexpr float kChoiceRowPitch = 34.5f;
inline constexpr float kChoiceHalfRow = 17.25f;
inline constexpr uint32_t kChoiceOpening = 1;
inline constexpr uint32_t kChoiceClosing = 2;
// The counts from which the animations run every frame again.
inline constexpr uint32_t kChoiceOpeningGate = 17;
inline constexpr uint32_t kChoiceClosingGate = 9;
inline constexpr uint32_t kChoiceCursorSound = 3002;

// Layout 0 is the four-row list, layout 1 the two-row one.
inline constexpr ChoiceList kChoiceLists[2] = {
    {4, 642.0f, 1287.0f, 307.5f, 0x298, 0x29c, 0x2a0, {0x2a4, 0x2b4, 0x2c4, 0x2d4, 0x2e4}},
    {2, 847.5f, 1081.5f, 388.5f, 0x328, 0x32c, 0x330, {0x334, 0x33c, 0x344, 0x34c, 0x354}},
};

struct ChoicePointerState {
    PointerBaseline counters;
    int32_t modal_held = 0; // bit 2 set and the capture asked off
    uint64_t screen = 0;    // the screen object that holds it
};

ChoicePointerState& choice_pointer_state();

// At the entry of the screen's reset: fresh baselines, nothing else.
void menu_b_reset(GuestContext* ctx, uint64_t screen);
// At the entry of the screen's state step: the modal bit and the capture
// follow the state (held below 6).
void menu_b_input(GuestContext* ctx, uint64_t screen);
// At the entry of the release of the screen's sub-objects, and in the
// handler of state 7 before the game's own work: lets the pointer go.
void menu_b_close(GuestContext* ctx, uint64_t screen);
// At the entry of the list interaction: true when the call must return at
// once, so that the opening and closing animations keep their 30 Hz pace.
bool menu_b_interact(GuestContext* ctx, uint64_t screen);
// The pressed word of the interaction's input call: through the pointer
// unless the game's own Down moved the selection in this call.
uint32_t menu_b_interact_word(GuestContext* ctx, uint64_t screen, uint32_t pressed, int layout,
                              bool down_applied);
// The pressed word the game goes on with; may move the selection itself.
uint32_t menu_b_pointer(GuestContext* ctx, uint64_t screen, uint32_t pressed, int layout);

void choice_reset_for_testing();

} // namespace nx::options
