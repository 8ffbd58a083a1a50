// The display page's options: frame cap, borderless fullscreen, window height,
// anti-aliasing and movie interpolation. Fullscreen and height are staged and
// applied together; a change of the window stays only when the player keeps
// it within 15 seconds, otherwise the previous window returns.
#pragma once

#include "nx/settings/settings_record.h"

#include <cstdint>

namespace nx::plat {

// The option ladders as the pages index them.
enum class Ladder { kFrameCap, kWindowHeight, kAntiAliasing, kMovieInterpolation };
int ladder_size(Ladder ladder);
int32_t ladder_value(Ladder ladder, int index);
int ladder_index(Ladder ladder, int32_t value);
// index + steps, wrapped onto the ladder for any steps the guest sends.
int ladder_step(Ladder ladder, int index, int64_t steps);

// Height and anti-aliasing steps skip the values the monitor or the device
// cannot take: up to four moves are tested, a fifth is taken as it is.
int32_t step_window_height(int32_t height, int32_t direction, int32_t largest_fitting);
int32_t step_anti_aliasing(int32_t samples, int32_t direction, uint32_t sample_count_mask);

// The sample counts the graphics device supports for multisampled passes
// (bits 2, 4 and 8), from the source the graphics side installs; 0 without
// one, so anti-aliasing then only offers off and 1.
using SampleCountSource = uint32_t (*)();
void set_sample_count_source(SampleCountSource source);
uint32_t msaa_sample_counts();

// The tick clock of the confirmation (GetTickCount64 unless a test sets one).
uint64_t display_tick_ms();
void set_tick_clock_for_testing(uint64_t (*now_ms)());

inline constexpr uint64_t kConfirmationMs = 15000;

// The staged display word: 0 nothing staged, else bit 0 fullscreen, bit 1
// set, bits 2 and up the height.
uint32_t staged_display_word();

// Caller-thread answers of display codes 0..4, 33 and 38 with argument 0;
// false when the code must go to the window thread instead.
bool answer_display_query(uint32_t code, int64_t& result);

// Window-thread operations. `handled` is false for codes that are not
// display codes.
int64_t display_window_control(uint32_t code, int32_t argument, bool& handled);

// Applies a settings copy, changing the window when its fullscreen flag or
// height differ: 1 applied and saved, 2 the window changed and awaits
// confirmation (the caller starts it), 0 failed (the old window is back).
int apply_display(const nx::settings::Settings& settings);
// 0 the render height is still changing, 1 it is the one asked for, 2 it
// ended elsewhere.
int render_height_status();
// Keeps the applied change (saving it) or restores the window as it was
// before the apply; 1 kept, else !keep.
int revert_display(bool keep);

} // namespace nx::plat
