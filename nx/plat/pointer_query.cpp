// The pointer in the game's picture and the mouse counters, for the menus'
// pointer input; in background mode the bench pad stands in for the mouse.
#include "nx/plat/bench_pad.h"
#include "nx/plat/host_control.h"
#include "nx/plat/input_activity.h"
#include "nx/plat/picker_link.h"
#include "nx/plat/platform_seams.h"
#include "nx/plat/window.h"
#include "nx/plat/window_switches.h"

#include <windows.h>

#include <algorithm>

namespace nx::plat {

namespace {

constexpr double kGameWidth = 1920.0;
constexpr double kGameHeight = 1080.0;

// A missing or minimised window, or any failed call, gives the empty point. Each call reads the
// cursor afresh, so x and y asked for separately may come from different moments.
GamePoint pointer_in_game_space() {
    const HWND window = window_handle();
    RECT client{};
    POINT cursor{};
    if (!window || IsIconic(window) || !GetClientRect(window, &client) || !GetCursorPos(&cursor) ||
        !ScreenToClient(window, &cursor))
        return {};
    return map_to_game_space(cursor.x, cursor.y, client.right - client.left,
                             client.bottom - client.top);
}

// Kinds 0 to 4 index pointer_values directly; without a bench block every kind reads 0.
uint32_t bench_query(uint32_t kind) {
    const BenchPadBlock* bench = bench_pad_block();
    if (kind <= 4)
        return bench ? static_cast<uint32_t>(bench_load(bench->pointer_values[kind])) : 0;
    if (kind == 7) return bench && bench_load(bench->held_key) == kCodeLeftButton ? 1 : 0;
    return 0;
}

} // namespace

// Undoes a centred fit that keeps the aspect ratio. In a 960x600 client area the scale is
// min(0.556, 0.5) = 0.5, the picture is 540 high with bars of 30, and (480, 300) maps to (960,
// 540).
GamePoint map_to_game_space(int32_t x, int32_t y, int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) return {};
    const double w = width;
    const double h = height;
    const double scale = std::min(h / kGameHeight, w / kGameWidth);
    const double gx = (x - (w - kGameWidth * scale) / 2) / scale;
    const double gy = (y - (h - kGameHeight * scale) / 2) / scale;
    // Tested before the casts, which truncate toward zero and would turn -0.5 into a valid 0.
    if (!(gx >= 0 && gx < kGameWidth && gy >= 0 && gy < kGameHeight)) return {};
    return {static_cast<int32_t>(gx), static_cast<int32_t>(gy), true};
}

uint32_t input_query_raw(uint32_t kind) {
    const InputActivity& activity = input_activity();
    // Kinds 5 and 6 are answered before the background test, so they read the activity counters in
    // both modes.
    switch (kind) {
    case 5:
        return static_cast<uint32_t>(activity.wheel_accumulator.load());
    case 6:
        return activity.right_clicks.load();
    default:
        break;
    }
    if (background_mode()) return bench_query(kind);
    switch (kind) {
    case 0:
        return static_cast<uint32_t>(pointer_in_game_space().x);
    case 1:
        return static_cast<uint32_t>(pointer_in_game_space().y);
    case 2:
        return activity.mouse_moves.load();
    case 3:
        return activity.left_clicks.load();
    case 4:
        return pointer_in_game_space().inside ? 1 : 0;
    case 7:
        // GetAsyncKeyState reports the button whichever window has the focus, hence the foreground
        // test.
        return game_window_in_foreground() && (GetAsyncKeyState(VK_LBUTTON) & 0x8000) ? 1 : 0;
    default:
        return 0;
    }
}

uint32_t input_query(uint32_t kind) {
    return picker_input_suppressed() ? 0 : input_query_raw(kind);
}

uint32_t input_query_wheel(uint32_t kind) {
    // Divides the running total without consuming it: 300 reads as 2, and the remaining 60 still
    // counts toward the next step.
    if (kind == 5) return static_cast<uint32_t>(input_activity().wheel_accumulator.load() / 120);
    return input_query_raw(kind);
}

} // namespace nx::plat
