#include "nx/core/thread_sleep.h"

#include "nx/core/hook_census.h"
#include "nx/core/os.h"
#include "nx/core/thread_switches.h"

#include <immintrin.h>
#include <windows.h>

namespace nx {

void sleep_guest_thread(int64_t ns) {
    if (ns >= 1 && os::precise_guest_sleep(static_cast<uint64_t>(ns))) return;
    if (ns < 1) {
        Sleep(0);
        return;
    }
    uint64_t ms = ceil_ms(ns);
    // Sleep takes 32 bits and treats all ones as forever; long sleeps go in steps.
    constexpr uint64_t kStep = 0xFFFFFFFE;
    while (ms > kStep) {
        Sleep(static_cast<DWORD>(kStep));
        ms -= kStep;
    }
    Sleep(static_cast<DWORD>(ms));
}

} // namespace nx

namespace nx::os {
namespace {

PreciseSleepHooks hooks{};
const bool hooks_counted =
    nx::census::members("nx/core", "set_precise_sleep_hooks", "PreciseSleepHooks", hooks,
                        {"target_frame_rate", "story_movie_or_ui_busy"});

} // namespace

void set_precise_sleep_hooks(const PreciseSleepHooks& set) {
    hooks = set;
}

bool precise_sleep_applies(uint64_t ns, bool enabled, int target_frame_rate, bool busy) {
    if (ns < 1 || ns > 20000000) return false;
    return enabled && target_frame_rate != 30 && !busy;
}

int precise_guest_sleep(uint64_t ns) {
    if (!precise_guest_sleep_enabled()) return 0;
    if (!hooks.target_frame_rate || !hooks.story_movie_or_ui_busy) return 0;
    // The busy test reads guest memory, so it comes last.
    if (!precise_sleep_applies(ns, true, hooks.target_frame_rate(), false)) return 0;
    if (hooks.story_movie_or_ui_busy() != 0) return 0;
    const uint64_t deadline = monotonic_ns() + ns;
    // The timer wakes late more often than early; leave the last 0.1 ms to the spin.
    if (ns > 200000) sleep_ns(static_cast<int64_t>(ns - 100000));
    while (monotonic_ns() < deadline) _mm_pause();
    return 1;
}

} // namespace nx::os
