// The picker window: a native window of standard controls (search box,
// drop-down lists, list box, buttons) that lists the level destinations and
// starts the chosen one. It belongs to the game window's message thread and
// is created, driven and closed there. It is never shown: headless runs
// drive it through its controls' window messages.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace nx::dev {

// Control identifiers.
inline constexpr int kPickerArea = 101;
inline constexpr int kPickerStage = 102;
inline constexpr int kPickerListMirror = 103;
inline constexpr int kPickerStanding = 104;
inline constexpr int kPickerDifficulty = 105;
inline constexpr int kPickerRoute = 106;
inline constexpr int kPickerLoad = 107;
inline constexpr int kPickerClose = 108;
inline constexpr int kPickerSearch = 109;
inline constexpr int kPickerList = 110;

inline constexpr UINT_PTR kPickerStatusTimer = 3351;
inline constexpr UINT_PTR kPickerCursorTimer = 3352;

// Opens the window owned by `game_window`, or closes it when it is open.
void create_picker_window(HWND game_window);
// Closes (hides) the window when it is open, leaving developer-menu mode and
// withholding input from the game a little longer.
void close_picker_window();
// Destroys the window with its game window.
void destroy_picker_window();

bool picker_window_open();
// Null before the first opening and after destruction.
HWND picker_window();

// Offered every message of the window thread's loop: the picker window's own
// keys and its keyboard navigation. True when the message was handled.
bool picker_dialog_filter(const MSG* message);

// Actions of the window, for its procedure and its dialog filter.
void load_picker_selection();
void select_picker_row(int row);
void refresh_picker_status();

LRESULT CALLBACK picker_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

} // namespace nx::dev
