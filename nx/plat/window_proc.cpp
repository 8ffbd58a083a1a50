#include "nx/core/process_exit.h"
#include "nx/plat/device_source.h"
#include "nx/plat/input_activity.h"
#include "nx/plat/picker_link.h"
#include "nx/plat/platform_seams.h"
#include "nx/plat/renderer_link.h"
#include "nx/plat/window.h"
#include "nx/plat/window_internal.h"
#include "nx/plat/window_switches.h"
#include "nx/settings/settings.h"

#include <windowsx.h>

#include <cstdio>

namespace nx::plat {

namespace {

constexpr uint64_t kWheelHoldNs = 80'000'000;
constexpr LPARAM kRepeatBit = LPARAM(1) << 30;
constexpr LPARAM kAltBit = LPARAM(1) << 29;
constexpr UINT kCodeKeyForAction = 120;
constexpr UINT kCodePromptPlayer = 121;
constexpr int kPromptPlayer = 0;

void count_button(std::atomic<uint32_t>& clicks, uint32_t code) {
    clicks.fetch_add(1);
    note_input_activity(code);
}

void release_cursor_for_frame() {
    window_state().cursor_released = true;
    update_cursor_clip();
}

// F9, F10 and Esc: the frame-cap keys and the pause key the game must not
// see as a shortcut. First presses only.
void first_press(WPARAM key) {
    note_input_activity(static_cast<uint32_t>(key));
    if (key == VK_F9) step_frame_cap(-1);
    if (key == VK_F10) step_frame_cap(+1);
}

int64_t control_code(uint32_t code, int32_t argument) {
    if (code >= 107 && code <= 113) return run_host_control(code, argument);
    if (code == kCodeKeyForAction) return nx::settings::key_for_action(argument, kPromptPlayer);
    if (code == kCodePromptPlayer)
        return kPromptPlayer +
               2 * static_cast<int64_t>(nx::settings::binding_generation(kPromptPlayer));
    return run_window_control(code, argument);
}

} // namespace

void update_cursor_clip() {
    if (background_mode()) return;
    WindowState& s = window_state();
    if (s.in_size_move || s.cursor_released) {
        ClipCursor(nullptr);
        return;
    }
    const HWND window = s.window.load();
    RECT client{};
    POINT cursor{};
    if (window && !picker_input_suppressed() && input_activity().pointer_capture_wanted.load() &&
        game_window_in_foreground() && GetClientRect(window, &client) && GetCursorPos(&cursor)) {
        MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&client), 2);
        if (PtInRect(&client, cursor)) {
            SetCursor(nullptr);
            ClipCursor(&client);
            return;
        }
    }
    SetCursor(LoadCursorW(nullptr, IDC_ARROW));
    ClipCursor(nullptr);
}

bool handle_raw_mouse(HRAWINPUT input) {
    RAWINPUT packet{};
    UINT size = sizeof packet.header;
    if (GetRawInputData(input, RID_HEADER, &packet.header, &size, sizeof(RAWINPUTHEADER)) ==
            static_cast<UINT>(-1) ||
        packet.header.dwType != RIM_TYPEMOUSE)
        return false;
    size = sizeof packet;
    if (GetRawInputData(input, RID_INPUT, &packet, &size, sizeof(RAWINPUTHEADER)) ==
        static_cast<UINT>(-1))
        return true;
    if (!picker_input_suppressed() && game_window_in_foreground() &&
        !(packet.data.mouse.usFlags & MOUSE_MOVE_ABSOLUTE)) {
        input_activity().raw_mouse_dx.fetch_add(packet.data.mouse.lLastX);
        input_activity().raw_mouse_dy.fetch_add(packet.data.mouse.lLastY);
    }
    return true;
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    LRESULT hooked = 0;
    if (picker_window_hook(window, message, wparam, lparam, &hooked)) return hooked;

    WindowState& s = window_state();
    InputActivity& activity = input_activity();
    switch (message) {
    case WM_KEYDOWN: {
        const bool repeat = (lparam & kRepeatBit) != 0;
        if (wparam == VK_F9 || wparam == VK_F10 || wparam == VK_ESCAPE) {
            if (!repeat) first_press(wparam);
            return 0;
        }
        if (!repeat) {
            note_input_activity(static_cast<uint32_t>(wparam));
            if (wparam == VK_F11) toggle_fullscreen_and_save();
        }
        break;
    }
    case WM_SYSKEYDOWN: {
        const bool repeat = (lparam & kRepeatBit) != 0;
        if (wparam == VK_F10) {
            if (!repeat) first_press(wparam);
            return 0;
        }
        if (wparam == VK_RETURN && (lparam & kAltBit)) {
            if (!repeat) {
                activity.alt_enter_latch.store(true);
                toggle_fullscreen_and_save();
            }
            return 0;
        }
        break;
    }
    case WM_SYSCHAR:
        if (wparam == VK_RETURN) return 0;
        break;
    case WM_KEYUP:
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_MBUTTONUP:
    case WM_XBUTTONUP:
        activity.last_input_code.store(0);
        break;
    case WM_LBUTTONDOWN:
        count_button(activity.left_clicks, kCodeLeftButton);
        return 0;
    case WM_RBUTTONDOWN:
        count_button(activity.right_clicks, kCodeRightButton);
        return 0;
    case WM_MBUTTONDOWN:
        note_input_activity(kCodeMiddleButton);
        return 0;
    case WM_XBUTTONDOWN:
        note_input_activity(GET_XBUTTON_WPARAM(wparam) == XBUTTON1 ? kCodeExtraButton1
                                                                   : kCodeExtraButton2);
        return TRUE;
    case WM_MOUSEWHEEL: {
        const int delta = GET_WHEEL_DELTA_WPARAM(wparam);
        activity.wheel_accumulator.fetch_add(delta);
        const uint32_t code = delta > 0 ? kCodeWheelUp : kCodeWheelDown;
        note_input_activity(code);
        activity.last_wheel_code.store(code);
        activity.wheel_deadline_ns.store(plat_now_ns() + kWheelHoldNs);
        return 0;
    }
    case WM_MOUSEMOVE: {
        const int32_t x = GET_X_LPARAM(lparam);
        const int32_t y = GET_Y_LPARAM(lparam);
        if (x != s.last_mouse_x || y != s.last_mouse_y) {
            s.last_mouse_x = x;
            s.last_mouse_y = y;
            activity.mouse_moves.fetch_add(1);
        }
        return 0;
    }
    case WM_KILLFOCUS:
        if (!background_mode()) {
            ClipCursor(nullptr);
            SetCursor(LoadCursorW(nullptr, IDC_ARROW));
        }
        activity.last_input_code.store(0);
        activity.wheel_deadline_ns.store(0);
        activity.raw_mouse_dx.store(0);
        activity.raw_mouse_dy.store(0);
        break;
    case WM_SETFOCUS:
        update_cursor_clip();
        break;
    case WM_SETCURSOR:
        if (LOWORD(lparam) == HTCLIENT) {
            if (!s.in_size_move) s.cursor_released = false;
            if (activity.pointer_capture_wanted.load()) {
                update_cursor_clip();
                return TRUE;
            }
        } else {
            release_cursor_for_frame();
        }
        break;
    case WM_MOUSEACTIVATE:
        if (LOWORD(lparam) == HTCLIENT) {
            if (!s.in_size_move) s.cursor_released = false;
        } else {
            release_cursor_for_frame();
        }
        break;
    case WM_NCLBUTTONDOWN:
    case WM_NCLBUTTONDBLCLK:
    case WM_NCRBUTTONDOWN:
    case WM_NCMBUTTONDOWN:
    case WM_NCXBUTTONDOWN:
        release_cursor_for_frame();
        break;
    case WM_SYSCOMMAND:
        if ((wparam & 0xFFE0) == SC_SIZE) release_cursor_for_frame();
        break;
    case WM_ENTERSIZEMOVE:
    case WM_EXITSIZEMOVE:
        s.in_size_move = s.cursor_released = message == WM_ENTERSIZEMOVE;
        update_cursor_clip();
        return 0;
    case WM_WINDOWPOSCHANGED:
        track_monitor(false);
        update_cursor_clip();
        break;
    case WM_DISPLAYCHANGE:
        track_monitor(true);
        break;
    case WM_TIMER:
        if (wparam == 1) {
            update_caption();
            return 0;
        }
        break;
    case WM_INPUT:
        if (!handle_raw_mouse(reinterpret_cast<HRAWINPUT>(lparam))) {
            if (DeviceSource* dualsense = device_source(DeviceSlot::kDualSense))
                dualsense->raw_input_report(reinterpret_cast<HRAWINPUT>(lparam));
        }
        break;
    case WM_INPUT_DEVICE_CHANGE:
        if (DeviceSource* dualsense = device_source(DeviceSlot::kDualSense)) {
            if (wparam == GIDC_REMOVAL)
                dualsense->raw_device_removed(reinterpret_cast<HANDLE>(lparam));
            else
                dualsense->raw_device_arrived(reinterpret_cast<HANDLE>(lparam));
        }
        return 0;
    case WM_CLOSE:
        render_log("window closed");
        std::fflush(stdout);
        nx::end_process(0);
    case kControlMessage:
        return static_cast<LRESULT>(
            control_code(static_cast<uint32_t>(wparam), static_cast<int32_t>(lparam)));
    case kQuitMessage:
        PostMessageW(window, WM_CLOSE, 0, 0);
        return 0;
    case kUpdateClipMessage:
        update_cursor_clip();
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

} // namespace nx::plat
