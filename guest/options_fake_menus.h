// The built-in sample's showing of the fake game's pointer-driven menus, one
// after another over the program's own window and controls: the options
// list, the choice screen, the checkpoint menu with its yes/no dialog, and
// the second player's pad query. The game's functions around each hook run
// at the game's addresses and call the hooks where the translated game does,
// so the hooks have the program as their caller until that game exists.
#pragma once

#include <cstdint>

namespace nx::options::fake {

// One pass of the sample's loop, where the game's menu task would run: X0 out
// 1 while a menu is still showing, else 0. Registered only where the fake
// game is linked.
inline constexpr uint64_t kSampleMenus = 0x7000001E40;

// The options list's own functions, around their hooks.
inline constexpr uint64_t kListOpen = 0x7000026ad0;
inline constexpr uint64_t kListInput = 0x7000025300;
inline constexpr uint64_t kListStep = 0x7000023c10;
inline constexpr uint64_t kListDestructor = 0x70000238b0;
// The list's message box: its opening step and its two-row input.
inline constexpr uint64_t kBoxOpening = 0x7000020c20;
inline constexpr uint64_t kBoxTwoRows = 0x7000020d70;
// The second list's own functions.
inline constexpr uint64_t kSecondListConstructor = 0x700026c450;
inline constexpr uint64_t kSecondListInput = 0x700026e390;
inline constexpr uint64_t kSecondListDestructor = 0x700026c840;
// Its box: the end of its opening and its two-row input.
inline constexpr uint64_t kSecondBoxOpened = 0x700026a270;
inline constexpr uint64_t kSecondBoxTwoRows = 0x700026a300;

// Where the fake keeps what the hooks never read, clear of every field they
// do: each list's state byte, and its box's state and opening steps.
inline constexpr uint64_t kListState = 0x20;
inline constexpr uint8_t kListShown = 1;
inline constexpr uint8_t kListConfirmed = 5; // the box asks about the row
inline constexpr uint8_t kListClosing = 6;
inline constexpr uint8_t kListBack = 7;
inline constexpr uint64_t kBoxState = 0x10; // 1 opening, 2 shown, 3 closed
inline constexpr uint64_t kBoxOpeningSteps = 0x11;
inline constexpr uint8_t kBoxOpeningStepCount = 6;

} // namespace nx::options::fake
