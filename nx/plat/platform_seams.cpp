/*
 * Answers the clock, foreground and screen questions from a test's override when one is installed,
 * otherwise from the system. The two function overrides are atomic pointers; the screen numbers
 * span several fields, so a mutex guards them.
 */
#include "nx/plat/platform_seams.h"

#include "nx/core/os.h"
#include "nx/plat/window.h"

#include <atomic>
#include <mutex>

namespace nx::plat {

namespace {

// The release store pairs with the acquire load, so a callback sees what was written before it was
// installed.
std::atomic<uint64_t (*)()> g_clock{nullptr};
std::atomic<bool (*)()> g_foreground{nullptr};

struct ScreenOverride {
    std::mutex mutex;
    bool set = false;
    ScreenNumbers numbers;
};

ScreenOverride& screen_override() {
    static ScreenOverride o;
    return o;
}

} // namespace

uint64_t plat_now_ns() {
    if (auto clock = g_clock.load(std::memory_order_acquire)) return clock();
    return nx::os::monotonic_ns();
}

void set_clock_for_testing(uint64_t (*now_ns)()) {
    g_clock.store(now_ns, std::memory_order_release);
}

bool game_window_in_foreground() {
    if (auto test = g_foreground.load(std::memory_order_acquire)) return test();
    const HWND window = window_handle();
    // GetForegroundWindow can return null, so without the window test a missing game window could
    // compare equal.
    return window && GetForegroundWindow() == window;
}

void set_foreground_for_testing(bool (*in_foreground)()) {
    g_foreground.store(in_foreground, std::memory_order_release);
}

ScreenNumbers screen_numbers(HWND window) {
    {
        // The inner scope drops the lock before the system calls below.
        ScreenOverride& o = screen_override();
        std::lock_guard lock(o.mutex);
        if (o.set) return o.numbers;
    }
    ScreenNumbers n;
    n.screen_width = GetSystemMetrics(SM_CXSCREEN);
    n.screen_height = GetSystemMetrics(SM_CYSCREEN);
    const HMONITOR monitor = window ? MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY)
                                    : MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    // GetMonitorInfoW needs the size set beforehand; on failure the rectangles stay zero and
    // monitor_known false.
    info.cbSize = sizeof info;
    if (monitor && GetMonitorInfoW(monitor, &info)) {
        n.monitor = info.rcMonitor;
        n.work_area = info.rcWork;
        n.monitor_known = true;
    }
    return n;
}

void set_screen_numbers_for_testing(const ScreenNumbers* numbers) {
    ScreenOverride& o = screen_override();
    std::lock_guard lock(o.mutex);
    o.set = numbers != nullptr;
    if (numbers) o.numbers = *numbers;
}

} // namespace nx::plat
