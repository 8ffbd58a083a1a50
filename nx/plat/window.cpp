/*
 * Creates the program's window on a thread of its own, runs that thread's message loop and lets
 * other threads query or steer the window. The first window_start() starts the renderer, then the
 * thread, and waits until the thread reports ready, whether or not a window was created. The
 * handle, the ready flag and the display confirmation live in the shared WindowState and are read
 * through atomics. Control codes go to two replaceable handlers, which answer 0 until they are
 * set.
 */
#include "nx/plat/window.h"

#include "nx/core/hook_census.h"
#include "nx/core/process_exit.h"
#include "nx/plat/device_source.h"
#include "nx/plat/picker_link.h"
#include "nx/plat/platform_seams.h"
#include "nx/plat/renderer_link.h"
#include "nx/plat/window_internal.h"
#include "nx/plat/window_switches.h"
#include "nx/settings/settings.h"

#include "nx/core/console.h"
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

namespace nx::plat {

namespace {

constexpr wchar_t kClassName[] = L"VorelinWindow";
constexpr wchar_t kTitle[] = L"Vorelin Solvane";
constexpr int kIconResource = 101;
constexpr UINT_PTR kCaptionTimer = 1;

std::atomic<bool> g_force_creation_failure{false};
std::atomic<ControlHandler> g_window_control{nullptr};
std::atomic<ControlHandler> g_host_control{nullptr};
// Initialising this constant registers the handler slots at program start. The second registration
// runs only when the first returns true.
const bool hooks_counted = nx::census::hook("nx/plat", "set_window_control", g_window_control) &&
                           nx::census::hook("nx/plat", "set_host_control", g_host_control);

// Takes system metric indices, so one resource serves both the large and the small icon. LR_SHARED
// leaves the icon owned by the system; it must not be destroyed.
HICON load_icon(int metric_x, int metric_y) {
    return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconResource),
                                         IMAGE_ICON, GetSystemMetrics(metric_x),
                                         GetSystemMetrics(metric_y), LR_SHARED));
}

void register_raw_input(HWND window) {
    // RIDEV_INPUTSINK delivers controller input even when the window is not in the foreground, and
    // needs a target window for that. RIDEV_DEVNOTIFY adds messages for pads arriving and leaving.
    RAWINPUTDEVICE controllers[2] = {
        {1, 4, RIDEV_INPUTSINK | RIDEV_DEVNOTIFY, window}, // joystick
        {1, 5, RIDEV_INPUTSINK | RIDEV_DEVNOTIFY, window}, // gamepad
    };
    if (RegisterRawInputDevices(controllers, 2, sizeof controllers[0])) {
        if (DeviceSource* dualsense = device_source(DeviceSlot::kDualSense))
            dualsense->raw_input_registered(window);
    } else {
        nx::print(stderr, "%s", "DualSense Raw Input registration failed\n");
    }
    // Flags of 0 limit mouse input to the time the window is in the foreground. It is registered
    // separately, so a failure for controllers does not cost the mouse.
    RAWINPUTDEVICE mouse{1, 2, 0, window};
    if (!RegisterRawInputDevices(&mouse, 1, sizeof mouse))
        nx::print(stderr, "%s", "Mouse Raw Input registration failed\n");
}

// Settings that apply once the window exists: its height and fullscreen.
void apply_start_settings() {
    WindowState& s = window_state();
    const int fullscreen = fullscreen_switch();
    nx::settings::Settings settings;
    nx::settings::get_settings(settings);
    // A height of 0 means no stored size. The state takes the new height only when the resize
    // succeeded.
    if (settings.WindowHeight != 0 && resize_client_height(settings.WindowHeight))
        s.window_height = settings.WindowHeight;
    // The switch outranks the setting: 1 forces fullscreen, 0 keeps the window, and a negative
    // value leaves the choice to the setting.
    if (fullscreen == 1 || (fullscreen < 0 && settings.Fullscreen)) toggle_fullscreen();
    s.monitor_tracking_armed = true;
    track_monitor(true);
}

HWND create_window() {
    // Must run before the window is created and the screen is measured, because both depend on the
    // DPI awareness in force.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    const HINSTANCE instance = GetModuleHandleW(nullptr);

    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hIcon = load_icon(SM_CXICON, SM_CYICON);
    window_class.lpszClassName = kClassName;
    RegisterClassExW(&window_class);

    const ScreenNumbers screen = screen_numbers(nullptr);
    const AspectRatio aspect = resolution_aspect();
    const ClientSize client =
        startup_client_size(screen.screen_height, aspect.width, aspect.height);
    RECT rect{0, 0, static_cast<LONG>(client.width), static_cast<LONG>(client.height)};
    // Grows the client size to the outer size with frame and title bar. The left and top edges
    // become negative, so the size is taken as a difference.
    AdjustWindowRect(&rect, WS_OVERLAPPEDWINDOW, FALSE);
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    // Centres the window but keeps its corner on the screen: an outer width of 1936 on a 1920
    // screen would give -8, which becomes 0.
    const int x = std::max(0, (screen.screen_width - width) / 2);
    const int y = std::max(0, (screen.screen_height - height) / 2);

    // A background window is also created hidden; the window thread shows it later without
    // activating it.
    const bool hidden = headless_switch() || background_mode();
    const DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | (hidden ? 0 : WS_VISIBLE);
    const DWORD ex_style = background_mode() ? WS_EX_NOACTIVATE : 0;
    // A forced failure names an owner that does not exist, so creation fails
    // the way it does for real.
    const HWND owner =
        g_force_creation_failure.load() ? reinterpret_cast<HWND>(0x7ffe0bad) : nullptr;
    return CreateWindowExW(ex_style, kClassName, kTitle, style, x, y, width, height, owner, nullptr,
                           instance, nullptr);
}

} // namespace

WindowState& window_state() {
    static WindowState state;
    return state;
}

// Takes 80 percent of the screen height, at least 540, and derives the width from the aspect. At
// 16:9 a height of 1080 gives 864 by 1536 wide; 600 gives 480, raised to 540, and a width of 960.
// The product is formed in 64 bits so it cannot wrap, and an aspect height of 0 counts as 1.
ClientSize startup_client_size(int32_t screen_height, uint32_t aspect_width,
                               uint32_t aspect_height) {
    int32_t height = screen_height * 8 / 10;
    if (height < 540) height = 540;
    if (aspect_height == 0) aspect_height = 1;
    ClientSize size;
    size.height = static_cast<uint32_t>(height);
    size.width =
        static_cast<uint32_t>(static_cast<uint64_t>(size.height) * aspect_width / aspect_height);
    return size;
}

// Windows delivers a window's messages to the thread that created it, so creation, set-up and the
// loop all stay on this thread.
DWORD WINAPI window_thread(void*) {
    WindowState& s = window_state();
    s.thread_id.store(GetCurrentThreadId());
    if (const HWND window = create_window()) {
        // Published before the set-up steps, so code they call can already find the window through
        // window_handle().
        s.window.store(window);
        SendMessageW(window, WM_SETICON, ICON_BIG,
                     reinterpret_cast<LPARAM>(load_icon(SM_CXICON, SM_CYICON)));
        SendMessageW(window, WM_SETICON, ICON_SMALL,
                     reinterpret_cast<LPARAM>(load_icon(SM_CXSMICON, SM_CYSMICON)));
        register_raw_input(window);
        SetTimer(window, kCaptionTimer, 1000, nullptr);
        apply_start_settings();
        if (!headless_switch()) {
            if (background_mode()) {
                ShowWindow(window, SW_SHOWNOACTIVATE);
                SetWindowPos(window, HWND_BOTTOM, 0, 0, 0, 0,
                             SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
            } else {
                SetForegroundWindow(window);
            }
        }
    }
    // Set after a failed creation too; otherwise window_start() would wait forever. Its caller
    // then gets a null handle.
    s.ready.store(true);

    MSG message;
    // The test is for greater than 0 because GetMessageW returns 0 for WM_QUIT and -1 for an
    // error; both end the loop.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (picker_dialog_filter(&message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}

HWND window_start() {
    WindowState& s = window_state();
    // Later calls return here. After a failed creation they pass through call_once without a new
    // attempt and return null again.
    if (const HWND window = s.window.load()) return window;
    // Every first caller waits here for the one start, so two concurrent
    // first calls cannot each start a window thread.
    static std::once_flag once;
    std::call_once(once, [&s] {
        start_renderer_with_window();
        DWORD id = 0;
        const HANDLE thread = CreateThread(nullptr, 0, window_thread, nullptr, 0, &id);
        if (!thread) {
            nx::print(stderr, "Could not start the window thread (Windows error %lu)\n",
                      GetLastError());
            nx::end_process(nx::kExitRuntime);
        }
        // Gives up only the handle; the thread keeps running.
        CloseHandle(thread);
        while (!s.ready.load()) Sleep(1);
    });
    return s.window.load();
}

HWND window_handle() {
    return window_state().window.load();
}

bool window_is_minimized() {
    const HWND window = window_handle();
    return window && IsIconic(window);
}

void window_client_size(uint32_t& width, uint32_t& height) {
    // Cleared first, so a missing window or a failed query yields 0 by 0 instead of stale values.
    width = height = 0;
    const HWND window = window_handle();
    RECT rect{};
    if (!window || !GetClientRect(window, &rect)) return;
    width = static_cast<uint32_t>(rect.right - rect.left);
    height = static_cast<uint32_t>(rect.bottom - rect.top);
}

void window_client_size_for_surface(uint32_t& width, uint32_t& height) {
    window_client_size(width, height);
}

bool is_headless() {
    return headless_switch();
}

void request_quit() {
    // Posted, not sent, so the caller does not wait for the window thread.
    if (const HWND window = window_handle()) PostMessageW(window, kQuitMessage, 0, 0);
}

void set_window_control(ControlHandler handler) {
    g_window_control.store(handler);
}

void set_host_control(ControlHandler handler) {
    g_host_control.store(handler);
}

int64_t run_window_control(uint32_t code, int32_t argument) {
    // Loaded once, so the null check and the call use the same handler even if another thread
    // replaces it in between. It runs on the calling thread.
    const ControlHandler handler = g_window_control.load();
    return handler ? handler(code, argument) : 0;
}

int64_t run_host_control(uint32_t code, int32_t argument) {
    const ControlHandler handler = g_host_control.load();
    return handler ? handler(code, argument) : 0;
}

void set_display_confirmation(uint64_t deadline, bool pending) {
    WindowState& s = window_state();
    // The deadline is stored first, so a thread that sees this call's pending flag also sees its
    // deadline.
    s.confirmation_deadline.store(deadline);
    s.confirmation_pending.store(pending);
}

uint64_t display_confirmation_deadline() {
    return window_state().confirmation_deadline.load();
}

bool display_confirmation_pending() {
    return window_state().confirmation_pending.load();
}

void force_window_creation_failure_for_testing() {
    // Takes effect only before the first window_start() and is never reset.
    g_force_creation_failure.store(true);
}

} // namespace nx::plat
