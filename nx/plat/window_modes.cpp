// The window's size rules, borderless fullscreen, the frame-cap keys and the
// render height that follows the monitor and the mode.
#include "nx/plat/live_resolution_link.h"
#include "nx/plat/platform_seams.h"
#include "nx/plat/window_internal.h"
#include "nx/plat/window_switches.h"
#include "nx/settings/settings.h"

#include "nx/core/console.h"
#include <algorithm>
#include <cstdio>

namespace nx::plat {

namespace {

constexpr DWORD kSizingStyle = WS_OVERLAPPEDWINDOW | WS_VISIBLE | WS_CLIPCHILDREN;

UINT window_dpi(HWND window) {
    const UINT dpi = window ? GetDpiForWindow(window) : 0;
    return dpi ? dpi : USER_DEFAULT_SCREEN_DPI;
}

bool confirmation_running() {
    return window_state().confirmation_deadline.load() != 0;
}

int32_t width_of(const RECT& r) {
    return r.right - r.left;
}
int32_t height_of(const RECT& r) {
    return r.bottom - r.top;
}

} // namespace

int32_t max_client_height() {
    const HWND window = window_state().window.load();
    const ScreenNumbers screen = screen_numbers(window);
    if (!screen.monitor_known) return 0;
    RECT frame{0, 0, 0, 0};
    if (!AdjustWindowRectExForDpi(&frame, kSizingStyle, FALSE, 0, window_dpi(window))) return 0;
    const int32_t h = std::min((width_of(screen.work_area) - width_of(frame)) * 9 / 16,
                               height_of(screen.work_area) - height_of(frame));
    return h > 0 ? h : 0;
}

bool resize_client_height(int32_t height) {
    const HWND window = window_state().window.load();
    if (!window) return false;
    const ScreenNumbers screen = screen_numbers(window);
    if (!screen.monitor_known) return false;
    const RECT& work = screen.work_area;
    int32_t client_height = height;
    if (height != 0) {
        if (height > max_client_height()) return false;
    } else {
        client_height = std::min(width_of(work) * 9 / 16, height_of(work)) * 8 / 10;
    }
    RECT rect{0, 0, client_height * 16 / 9, client_height};
    if (!AdjustWindowRectExForDpi(&rect, kSizingStyle, FALSE, 0, window_dpi(window))) return false;
    if (IsZoomed(window)) ShowWindow(window, background_mode() ? SW_SHOWNOACTIVATE : SW_RESTORE);
    const int32_t x = work.left + (width_of(work) - width_of(rect)) / 2;
    const int32_t y = work.top + (height_of(work) - height_of(rect)) / 2;
    return SetWindowPos(window, nullptr, x, y, width_of(rect), height_of(rect),
                        SWP_NOZORDER | SWP_NOACTIVATE) != FALSE;
}

void request_render_height(int32_t height, bool forced) {
    WindowState& s = window_state();
    if (height == s.requested_render_height && !(forced && live_resolution_rejected())) return;
    if (s.outstanding_generation != 0) {
        s.requested_render_height = height;
        if (live_resolution_completed_generation() <
            static_cast<uint64_t>(s.outstanding_generation)) {
            s.outstanding_generation = static_cast<int64_t>(request_live_resolution(height));
            return;
        }
    }
    s.requested_render_height = height;
    if (static_cast<uint32_t>(height) != live_resolution_current_height())
        s.outstanding_generation = static_cast<int64_t>(request_live_resolution(height));
}

void track_monitor(bool force) {
    WindowState& s = window_state();
    const HWND window = s.window.load();
    if (!s.monitor_tracking_armed || !window) return;
    const HMONITOR monitor = MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY);
    if (!force && monitor == s.last_monitor) return;
    s.last_monitor = monitor;
    nx::settings::update_monitor_mode(monitor);
    request_render_height(
        nx::settings::window_height_for_monitor(monitor, s.fullscreen, s.window_height), false);
}

void step_frame_cap(int direction) {
    if (confirmation_running()) return;
    const int32_t current = nx::settings::target_frame_rate();
    const int32_t next = nx::settings::step_frame_rate(current, direction);
    if (next == current) return;
    nx::settings::Settings settings;
    nx::settings::get_settings(settings);
    settings.Fps = next;
    if (!nx::settings::apply_settings(settings, true)) MessageBeep(MB_ICONEXCLAMATION);
}

void toggle_fullscreen() {
    WindowState& s = window_state();
    const HWND window = s.window.load();
    if (!window) return;
    const DWORD visible = IsWindowVisible(window) ? WS_VISIBLE : 0;
    const UINT no_activate = background_mode() ? SWP_NOACTIVATE : 0;
    if (!s.fullscreen) {
        s.saved_placement.length = sizeof s.saved_placement;
        GetWindowPlacement(window, &s.saved_placement);
        SetWindowLongPtrW(window, GWL_STYLE, WS_POPUP | WS_CLIPCHILDREN | visible);
        MONITORINFO info{};
        info.cbSize = sizeof info;
        GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &info);
        const RECT& m = info.rcMonitor;
        SetWindowPos(window, HWND_TOP, m.left, m.top, width_of(m), height_of(m),
                     SWP_FRAMECHANGED | no_activate);
    } else {
        SetWindowLongPtrW(window, GWL_STYLE, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | visible);
        SetWindowPlacement(window, &s.saved_placement);
        SetWindowPos(window, nullptr, 0, 0, 0, 0,
                     SWP_FRAMECHANGED | SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE | no_activate);
    }
    s.fullscreen = !s.fullscreen;
}

void toggle_fullscreen_and_save() {
    if (confirmation_running()) return;
    WindowState& s = window_state();
    toggle_fullscreen();
    const HWND window = s.window.load();
    const HMONITOR monitor = window ? MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY) : nullptr;
    request_render_height(
        nx::settings::window_height_for_monitor(monitor, s.fullscreen, s.window_height), false);
    nx::settings::Settings settings;
    nx::settings::get_settings(settings);
    settings.Fullscreen = s.fullscreen;
    if (!nx::settings::apply_settings(settings, false))
        nx::print(stderr, "%s", "Could not write Vorelin's fullscreen setting\n");
}

} // namespace nx::plat
