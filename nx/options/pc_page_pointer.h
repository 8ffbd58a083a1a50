// The PC settings page under the mouse: the frame's pointer activity turned
// into what a pad would do there, the tab buttons, the three bottom prompts,
// hovering and clicking rows, the choice groups of tab 0, the Display tab's
// slider and the Controls tab's player columns. What it presses, it presses
// through the game's own functions, so the game's highlight, animation and
// sounds stay its own.
#pragma once

#include "nx/core/guest_context.h"
#include "nx/options/pad.h"

#include <cstdint>

namespace nx::options {

// The game's item table: 20-byte entries, the item's setting index (u16) at
// offset 10.
inline constexpr uint64_t kItemTable = 0x70007a0448;
inline constexpr uint64_t kItemSettingIndex = 10;

inline constexpr uint32_t kConfirmSound = 3001;
inline constexpr uint32_t kBackSound = 3003;
inline constexpr uint32_t kResetSound = 3022;
inline constexpr uint32_t kBackMessage = 37;
inline constexpr uint32_t kResetMessage = 39;
inline constexpr uint32_t kConfirmMessage = 36;
inline constexpr uint32_t kConfirmMessageContext6 = 40;

// 0 no pointer activity, or a hover that does nothing; 1 handled, or a
// click on nothing; 2 a click on the Confirm prompt, 3 on Back, 4 on Reset.
// `shown` is the number of shown game items of the tab.
int32_t pc_page_pointer(GuestContext* ctx, uint64_t page, const PadRecord& pad, int32_t shown);

// Selects entry `entry` of choice group `group` (0 difficulty, 1 style,
// 2 button prompts).
void select_game_choice(GuestContext* ctx, uint64_t page, int32_t group, int32_t entry);

// 1 when the pointer at (x, y), picture space without the page's scroll, is
// on the Display tab's slider, which then takes the step under it; else 0.
int32_t slider_at_pointer(GuestContext* ctx, uint64_t page, int32_t x, int32_t y);

// One Right press on the game's focused row, through the game's own
// Left/Right handler with `pad` (the game's record of player 1) saying Right.
void press_right_on_row(GuestContext* ctx, uint64_t page, PadRecord* pad);

// The page's Back (which 1) or Reset (which 3) prompt, and its Confirm
// prompt: the game's own questions, answered by the game's page update.
void press_page_back_or_reset(GuestContext* ctx, uint64_t page, int32_t which);
void press_page_confirm(GuestContext* ctx, uint64_t page);

} // namespace nx::options
