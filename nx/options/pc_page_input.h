// The PC settings page's input step: once per frame in the interactive
// phase it decides whether the host or the game takes the frame's keys, pad
// and pointer, moves the focus between the game's rows and the host rows of
// the tab, repeats the arrow keys, turns tab keys into the game's tab bits,
// and runs the Controls tab's device list.
#pragma once

#include "nx/core/guest_context.h"
#include "nx/options/pad.h"

#include <cstdint>

namespace nx::options {

inline constexpr uint64_t kReadSetting = 0x7000034100;     // X1 setting index, X0 out
inline constexpr uint64_t kChangeItemValue = 0x7000034720; // X0 page, X1 item, X2 step byte
inline constexpr uint32_t kMoveSound = 3002;

inline constexpr const char* kDisplayStepRefusedText = "This display setting could not be applied.";

// 0: the game handles the frame; 1: the host did; 2: the host moved nothing
// and the game handles only the pressed buttons; 3: save and leave.
int32_t pc_page_apply(GuestContext* ctx, uint64_t page);

// Non-zero while the pad holds or presses anything, a key or pointer button
// is down, or the selected player's gamepad holds a button.
int32_t any_input_held(const PadRecord& pad);

// The Controls tab's device list of a player column, and a choice in it.
void open_device_list(int32_t player);
void choose_device(GuestContext* ctx, int32_t player, int32_t index);

// The open device list of a player: its choices, its top in screen units
// and how many entries show.
struct DeviceListLayout {
    int32_t count;
    float top;
    int32_t visible;
};
DeviceListLayout device_list_layout(uint64_t page, int32_t player);

// Whether the page's phase has the host rows of its tab live.
int32_t pc_rows_visible(uint64_t page);
// The game items of a tab shown in the page's context.
int32_t shown_item_count(uint64_t page, uint32_t tab);
// Screen y of the first host row of the page's tab.
float pc_block_top(uint64_t page);
// The entry of choice group `group` (0 difficulty, 1 style, 2 button
// prompts) under a screen position, or -1; and under the pointer.
int32_t choice_at(uint64_t page, int32_t group, float x, float y);
int32_t hovered_choice(uint64_t page, int32_t group);

// One step (+1 or -1) of display row `row`; a refused step says so on the
// help line.
void step_display_row(int32_t row, int32_t step);

} // namespace nx::options
