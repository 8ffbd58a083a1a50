// The press-any-button screen's way back from the title menu: one value of
// the title layout element eased from where the menu left it down to 0, so
// the screen returns smoothly instead of replaying its opening. The game's
// own layout functions do everything visible; this only picks values and
// frames.
#pragma once

#include "nx/core/guest_context.h"

#include <cstddef>
#include <cstdint>

namespace nx::options {

// One run of the screen keeps one of these, zeroed before the first call.
struct LayoutEaseState {
    uint64_t target;   // the layout element found at the start
    float start_value; // its value then, in (0, 30)
    float elapsed;     // seconds of the ease used so far
    int32_t started;   // 1 once the start succeeded
};
static_assert(offsetof(LayoutEaseState, start_value) == 8);
static_assert(offsetof(LayoutEaseState, elapsed) == 12);
static_assert(offsetof(LayoutEaseState, started) == 16);

inline constexpr float kEaseSeconds = 0.7f;
inline constexpr float kEaseEarlyStop = 0.4f;
inline constexpr float kEaseFallbackStep = 1.0f / 60.0f;
inline constexpr float kEaseMaxStart = 30.0f;
inline constexpr uint64_t kTitleLayoutElement = 0x1000008;
inline constexpr uint32_t kEaseSound = 3062;

// The game functions the ease calls, beside the application object's.
inline constexpr uint64_t kFindLayoutElement = 0x70002658d0;
inline constexpr uint64_t kLayoutPrepare = 0x7000089340;
inline constexpr uint64_t kLayoutAttach = 0x7000087f90;
inline constexpr uint64_t kLayoutValueObject = 0x70002e71d0;
inline constexpr uint64_t kReadLayoutValue = 0x70002af370;
inline constexpr uint64_t kWriteLayoutValue = 0x70002af230;
inline constexpr uint64_t kLayoutSettle = 0x7000086800;
inline constexpr uint64_t kSetElementValue = 0x7000089500;
inline constexpr uint64_t kTitleScreenSetUp = 0x7000292a90;
inline constexpr uint64_t kTitleScreenSetUpArgument = 0x7000733823;
inline constexpr uint64_t kPlayInterfaceSound = 0x7000276a60;
inline constexpr uint64_t kWaitNextFrame = 0x700009cd00;
inline constexpr uint64_t kGameFrameTime = 0x70002b7240;

// The value the ease sets after `elapsed` seconds from `start_value`.
float eased_layout_value(float elapsed, float start_value);

// Starts the ease when `state` has not started (leaving it unchanged when the
// element cannot be eased), then eases frame by frame. With `stop_early` 1 it
// returns once the value is at or below 0.4; with 0 it runs to the end.
void ease_title_layout_back(const GuestContext& ctx, uint64_t menu, LayoutEaseState& state,
                            int stop_early);

} // namespace nx::options
