// What the prompt texts and art ask of the input layer: which layout the
// player's device has, which names its prompts use, and the prompt player's
// key bindings. Each reads values the poll and the settings publish.
#pragma once

#include <cstdint>

namespace nx::plat {

// The prompt layout before the ButtonPrompts choice: in shared-input mode with
// player 1 on "auto" the layout of the device used last (0 after keyboard or
// mouse use), otherwise player 1's device layout.
uint32_t device_layout();

// The names prompts use (LayoutKind): 0 for keyboard and mouse, else the
// ButtonPrompts choice, or on Auto the device layout itself.
uint32_t layout_kind();

// The prompt player is always player 1.
inline constexpr int kPromptPlayer = 0;

uint16_t bound_key(int action);
// The prompt player's index in bit 0 and its binding generation above it.
uint64_t binding_state();
// 1 when both players were connected at the last poll.
uint32_t two_players_connected();

} // namespace nx::plat
