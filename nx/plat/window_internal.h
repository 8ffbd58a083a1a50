// The window's own state and the window-thread operations the procedure,
// the size rules and the caption share. Not for other units.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace nx::plat {

// One for the process. Fields without atomics are touched only by the
// window thread.
struct WindowState {
    std::atomic<HWND> window{nullptr};
    std::atomic<bool> ready{false};
    std::atomic<DWORD> thread_id{0};

    bool fullscreen = false;
    WINDOWPLACEMENT saved_placement{};
    int32_t window_height = 0;
    bool monitor_tracking_armed = false;
    HMONITOR last_monitor = nullptr;
    int32_t requested_render_height = 0;
    int64_t outstanding_generation = 0;

    std::atomic<uint64_t> confirmation_deadline{0};
    std::atomic<bool> confirmation_pending{false};

    bool cursor_released = false;
    bool in_size_move = false;
    int32_t last_mouse_x = INT32_MIN;
    int32_t last_mouse_y = INT32_MIN;
};

WindowState& window_state();

// The window thread's body: creates the window and runs its message loop.
DWORD WINAPI window_thread(void* unused);

// Window-thread operations.
void update_cursor_clip();
void step_frame_cap(int direction);
void toggle_fullscreen();
void toggle_fullscreen_and_save();
bool resize_client_height(int32_t height);
int32_t max_client_height();
void track_monitor(bool force);
// The render height for the current mode; `forced` is the variant the display
// options use, which asks again after a rejected request.
void request_render_height(int32_t height, bool forced);
void update_caption();
// Reads a Raw Input packet; true when it was a mouse packet.
bool handle_raw_mouse(HRAWINPUT input);

// Client size at start-up for a primary screen of `screen_height` lines.
struct ClientSize {
    uint32_t width = 0;
    uint32_t height = 0;
};
ClientSize startup_client_size(int32_t screen_height, uint32_t aspect_width,
                               uint32_t aspect_height);

// Makes the next window creation fail (tests of the failure path).
void force_window_creation_failure_for_testing();

} // namespace nx::plat

namespace nx::plat {
// The forwarded control codes (0 while no handler is set).
int64_t run_window_control(uint32_t code, int32_t argument);
int64_t run_host_control(uint32_t code, int32_t argument);
} // namespace nx::plat
