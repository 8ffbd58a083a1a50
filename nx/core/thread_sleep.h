// Guest sleeping: SleepThread, with the precise sleep that keeps short frame
// waits accurate when the game runs above 30 Hz.
#pragma once

#include <cstdint>

namespace nx {

// Whole milliseconds covering a positive ns, as the millisecond waits take them.
constexpr uint64_t ceil_ms(int64_t ns) {
    return static_cast<uint64_t>(ns / 1000000) + (ns % 1000000 != 0 ? 1 : 0);
}

// SleepThread: the precise sleep when it takes the request, else a
// millisecond sleep rounded up (a yield for ns below 1).
void sleep_guest_thread(int64_t ns);

} // namespace nx

namespace nx::os {

// Sleeps ns on the high-resolution timer less 0.1 ms, then spins to the
// deadline. Returns 0 (without sleeping) when ns is outside 1..20,000,000,
// the switch is off, the target frame rate is 30, or a story movie or the
// user interface is busy; 1 when it slept.
int precise_guest_sleep(uint64_t ns);

// The decision alone, without the switch and the state it reads.
bool precise_sleep_applies(uint64_t ns, bool enabled, int target_frame_rate, bool busy);

// The state the precise sleep reads from the folders above: the settings'
// target frame rate (0 uncapped) and pacing's busy test (1 while a story
// movie plays or the user interface is busy). Set by the program's wiring;
// until both are, the precise sleep declines.
struct PreciseSleepHooks {
    int32_t (*target_frame_rate)();
    int (*story_movie_or_ui_busy)();
};
void set_precise_sleep_hooks(const PreciseSleepHooks& hooks);

} // namespace nx::os
