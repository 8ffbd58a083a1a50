// What tests may steer that the real machine cannot: the clock of the input
// and window code, the screen and work-area numbers of the window size rules,
// and the foreground test. Null restores the real source.
#pragma once

#include <windows.h>

#include <cstdint>

namespace nx::plat {

// Nanoseconds of the monotonic clock the window and the poll use.
uint64_t plat_now_ns();
void set_clock_for_testing(uint64_t (*now_ns)());

// Whether the game window is the foreground window.
bool game_window_in_foreground();
void set_foreground_for_testing(bool (*in_foreground)());

struct ScreenNumbers {
    int32_t screen_width = 0; // primary screen
    int32_t screen_height = 0;
    RECT monitor{};   // the window's monitor
    RECT work_area{}; // and its work area
    bool monitor_known = false;
};
// The numbers of the real primary screen and of the monitor of `window` (the
// primary one when null), unless a test has set its own.
ScreenNumbers screen_numbers(HWND window);
void set_screen_numbers_for_testing(const ScreenNumbers* numbers); // copied; null: real

} // namespace nx::plat
