// The game's one top-level window and its message thread. The graphics side
// starts it lazily and hands the handle to Vulkan; closing it ends the process.
#pragma once

#include <windows.h>

#include <cstdint>

namespace nx::plat {

// The window handle, starting the window thread on the first call (from any
// thread; concurrent first calls start one thread and all get the same
// handle). Null when the window could not be created.
HWND window_start();

// The window handle, null before it exists (never starts it).
HWND window_handle();

bool window_is_minimized();
// Client width and height, both 0 without a window. The first serves the
// present path, the second the guest Vulkan bridge.
void window_client_size(uint32_t& width, uint32_t& height);
void window_client_size_for_surface(uint32_t& width, uint32_t& height);

// NX_HEADLESS is set: the window stays hidden and is never activated.
bool is_headless();

// Asks the window to close (which ends the process); nothing without a window.
void request_quit();

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Window-thread messages.
inline constexpr UINT kControlMessage = WM_APP + 0x65; // wParam code, lParam argument
inline constexpr UINT kQuitMessage = WM_APP + 0x66;    // becomes WM_CLOSE
inline constexpr UINT kUpdateClipMessage = WM_APP + 0x67;

// The window thread's answer to control codes other than 120 and 121 that the
// host control codes forward. Set by the control-code unit; 0 until then.
using ControlHandler = int64_t (*)(uint32_t code, int32_t argument);
void set_window_control(ControlHandler handler); // codes the display options answer
void set_host_control(ControlHandler handler);   // codes 107..113, run on this thread

// The display-options confirmation window: while a deadline is set the
// frame-cap keys and the fullscreen toggle do nothing.
void set_display_confirmation(uint64_t deadline_ms, bool pending);
uint64_t display_confirmation_deadline();
bool display_confirmation_pending();

} // namespace nx::plat
