// The rules every pointer-driven menu shares: events found by comparing the
// input counters with the values a menu saw last, and the filters that keep
// a pointer button bound to a game button from confirming or going back
// anywhere but over a row.
#pragma once

#include <cstdint>

namespace nx::options {

// Per menu family: the counters it saw last.
struct PointerBaseline {
    int32_t moves = 0;
    int32_t clicks = 0;
    int32_t right_clicks = 0;
    int32_t released = 0; // the left button was seen up since the baselines
};

inline constexpr uint32_t kPointerMoved = 1;
inline constexpr uint32_t kPointerClicked = 2;
inline constexpr uint32_t kPointerRight = 4;

// Stores the current counts; a button still held from the click that opened
// the menu leaves `released` at 0, so that click is not counted again.
void take_pointer_baselines(PointerBaseline& baseline);

// The events since the last call (kPointer* bits), with the baselines moved
// on. A left press counts only when the button had been seen released.
uint32_t pointer_events(PointerBaseline& baseline);

// The pressed word without the buttons a held pointer button may stand for:
// Confirm while the left button is down (by code 45, and by the held query
// too unless `code_only`), Confirm and both Backs while the right one is.
uint32_t pointer_confirm_filter(uint32_t pressed, bool code_only = false);

// A right press goes back, wherever the pointer is.
inline uint32_t right_click_back(uint32_t pressed) {
    return (pressed & ~0x2000u) | 0x4000u;
}

// The counter difference, taken modulo 2^32 so that a wrap is still one event.
inline int32_t counter_delta(uint32_t now, uint32_t before) {
    return static_cast<int32_t>(now - before);
}

} // namespace nx::options
