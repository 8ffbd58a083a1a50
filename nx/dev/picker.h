// How the two destination pickers meet the game window and its input: the
// game window's procedure and the window thread's loop offer their messages
// here first, the controller merge reports its presses, and every input path
// asks whether the game may have its input. The overlay opens with F8 (or at
// the game window's creation in developer-menu mode) and the picker window
// with the toggle key in headless background runs, both only while the
// `devmenu` setting is on. While either is open, and for a short while after,
// the game gets no input.
#pragma once

#include "nx/plat/picker_link.h"

#include <windows.h>

#include <cstdint>

namespace nx::dev {

// The overlay's key bits: the controller merge's six and the keyboard's four
// more.
enum OverlayKeyBits : uint32_t {
    kOverlayUp = 1,
    kOverlayDown = 2,
    kOverlayLeft = 4,
    kOverlayRight = 8,
    kOverlayEnter = 16,
    kOverlayEscape = 32,
    kOverlayPageUp = 64,
    kOverlayPageDown = 128,
    kOverlayTab = 256,
    kOverlayShiftTab = 512,
};
static_assert(kOverlayUp == plat::kNavigateUp && kOverlayDown == plat::kNavigateDown &&
              kOverlayLeft == plat::kNavigateLeft && kOverlayRight == plat::kNavigateRight &&
              kOverlayEnter == plat::kNavigateConfirm && kOverlayEscape == plat::kNavigateBack);

// How long input stays withheld from the game after a picker closes, so the
// key or button that closed it does not reach the game as well.
inline constexpr uint64_t kSuppressAfterCloseMs = 180;
// The picker window's toggle key (the key left of 1 on a US layout).
inline constexpr WPARAM kPickerToggleKey = 0xC0;
// The most typed characters that wait for the overlay.
inline constexpr size_t kOverlayCharQueueLimit = 256;

// Offered every message of the game window first; on true the message is
// consumed and *result (when not null) is 0, what the procedure returns.
bool picker_window_hook(HWND window, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);

// True while the overlay or the picker window is open, and until the
// suppression deadline a closing set has passed.
bool input_suppressed();

// The controller bits held now; returns those not held at the previous call,
// and while the overlay is open adds them to its pending keys.
uint32_t overlay_direction_edges(uint32_t bits);

bool overlay_open();
uint32_t overlay_open_serial();
// Opens the overlay with no pending keys or characters; with the `devmenu`
// setting off it only leaves developer-menu mode.
void open_overlay();
void close_overlay();
// The key bits gathered since the last call, cleared by it.
uint32_t take_overlay_keys();
// The oldest typed character waiting for the overlay; 0 when none.
uint32_t next_overlay_char();

// Withholds input from the game until kSuppressAfterCloseMs from now.
void suppress_input_after_close();

// The toggle key's press, remembered so that the character it types (its
// echo) is swallowed rather than taken for a second press.
void note_toggle_key_press(LPARAM lparam);
void clear_toggle_key();
// True, clearing the press, when a character with this lParam is its echo.
bool take_toggle_key_echo(LPARAM lparam);

// A key message's previous key state is clear: not an auto-repeat.
inline bool first_press(LPARAM lparam) {
    return (lparam & (LPARAM{1} << 30)) == 0;
}
// The plain form of a system-key message (one sent with Alt held).
inline UINT plain_key_message(UINT message) {
    switch (message) {
    case WM_SYSKEYDOWN:
        return WM_KEYDOWN;
    case WM_SYSKEYUP:
        return WM_KEYUP;
    case WM_SYSCHAR:
        return WM_CHAR;
    default:
        return message;
    }
}

// What the routing reads of its surroundings: the `devmenu` setting, the
// performance-background flag and NX_HEADLESS being exactly "1".
struct PickerSurroundings {
    bool (*devmenu)();
    bool (*background)();
    bool (*headless)();
};
// Test seam: these in place of the real ones (null, or a null member: the
// real ones).
void set_picker_surroundings_for_test(const PickerSurroundings* surroundings);
bool picker_devmenu_enabled();
// The toggle key opens the picker window: a headless background run with the
// `devmenu` setting on.
bool picker_window_keys_enabled();

} // namespace nx::dev
