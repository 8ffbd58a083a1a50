// Input activity the window thread gathers and the input poll and control
// codes read and reset from other threads: all atomics.
#pragma once

#include <atomic>
#include <cstdint>

namespace nx::plat {

// Last input codes besides virtual-key codes.
inline constexpr uint32_t kCodeLeftButton = 1;
inline constexpr uint32_t kCodeRightButton = 2;
inline constexpr uint32_t kCodeMiddleButton = 4;
inline constexpr uint32_t kCodeExtraButton1 = 5;
inline constexpr uint32_t kCodeExtraButton2 = 6;
inline constexpr uint32_t kCodeWheelUp = 0x100;
inline constexpr uint32_t kCodeWheelDown = 0x101;

struct InputActivity {
    std::atomic<uint32_t> last_input_code{0}; // 0 after a release
    std::atomic<uint64_t> wheel_deadline_ns{0};
    std::atomic<uint32_t> last_wheel_code{0};
    std::atomic<int32_t> wheel_accumulator{0}; // 120 per notch
    std::atomic<uint32_t> mouse_moves{0};
    std::atomic<uint32_t> left_clicks{0};
    std::atomic<uint32_t> right_clicks{0};
    std::atomic<int32_t> raw_mouse_dx{0};
    std::atomic<int32_t> raw_mouse_dy{0};
    std::atomic<uint64_t> activity_count{0};   // every key, button and wheel event
    std::atomic<uint64_t> key_button_count{0}; // codes up to 255 only
    std::atomic<uint32_t> active_layout{0};    // layout of the device used last
    std::atomic<bool> pointer_capture_wanted{false};
    std::atomic<bool> alt_enter_latch{false}; // Enter of Alt+Enter not yet released
};

InputActivity& input_activity();

// Records one input event when the game window is the foreground window.
void note_input_activity(uint32_t code);

// The last input code as the control codes read it: a wheel code reads 0 once
// its deadline has passed.
uint32_t current_input_code();

// State the poll publishes for the control codes.
struct PadPublished {
    std::atomic<uint32_t> any_buttons{0}; // low 16 bits of every device
    std::atomic<uint32_t> player_buttons[2]{};
    std::atomic<bool> x_held{false};
    std::atomic<int32_t> player1_layout{0};
    std::atomic<bool> not_on_auto{false};
    std::atomic<uint32_t> connected_players{0};
    std::atomic<uint32_t> prompt_layout{0};
    std::atomic<bool> shared_input{false}; // set by a control code
};

PadPublished& pad_published();

} // namespace nx::plat
