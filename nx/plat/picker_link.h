// The developer level picker as the window thread and the input poll meet it:
// the in-game overlay and the picker window live with the developer start,
// above this layer, and the program's wiring hands their answers here. Until
// it does, there is no picker: nothing is suppressed or consumed.
#pragma once

#include <windows.h>

#include <cstdint>

namespace nx::plat {

// Navigation bits of the controllers' mask handed to the picker once per
// input poll.
inline constexpr uint32_t kNavigateUp = 0x1;
inline constexpr uint32_t kNavigateDown = 0x2;
inline constexpr uint32_t kNavigateLeft = 0x4;
inline constexpr uint32_t kNavigateRight = 0x8;
inline constexpr uint32_t kNavigateConfirm = 0x10; // A
inline constexpr uint32_t kNavigateBack = 0x20;    // B

struct PickerHooks {
    // True while the picker holds the input: the pads read zero and the
    // pointer is not captured.
    bool (*input_suppressed)();
    // Takes the navigation bits held now on any controller; returns those not
    // held at the previous call.
    uint32_t (*direction_edges)(uint32_t mask);
    // Offered every message of the window thread's loop before translation
    // and dispatch; true means consumed.
    bool (*dialog_filter)(const MSG* message);
    // Offered every message of the game window first; on true the message is
    // consumed and *result is what the window procedure returns.
    bool (*window_hook)(HWND window, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);
};
void set_picker_hooks(const PickerHooks& hooks);

// The hooks' answers, or those of no picker while a hook is unset.
bool picker_input_suppressed();
uint32_t picker_direction_edges(uint32_t mask);
bool picker_dialog_filter(const MSG* message);
bool picker_window_hook(HWND window, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);

} // namespace nx::plat
