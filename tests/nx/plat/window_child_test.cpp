// Scenarios of the real window, each run as a child process of
// window_test.cpp from a folder of its own.
#include "nx/nvn/diag/frame_dump_watcher.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/plat/bench_pad.h"
#include "nx/plat/input_activity.h"
#include "nx/plat/pad.h"
#include "nx/plat/platform_seams.h"
#include "nx/plat/window.h"
#include "nx/plat/window_internal.h"
#include "nx/settings/settings.h"
#include "tests/nx/plat/plat_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace nx::plat {
namespace {

constexpr LPARAM kRepeat = LPARAM(1) << 30;
constexpr LPARAM kAlt = LPARAM(1) << 29;

std::wstring settings_path() {
    return (nx::test::executable_folder() / L"vorelin-settings.ini").wstring();
}

std::string settings_file() {
    return nx::test::read_file(settings_path());
}

bool is_fullscreen(HWND window) {
    return (GetWindowLongPtrW(window, GWL_STYLE) & WS_POPUP) != 0;
}

RECT window_rect(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    return r;
}

bool same_rect(const RECT& a, const RECT& b) {
    return EqualRect(&a, &b) != FALSE;
}

void set_fps(int32_t fps) {
    nx::settings::Settings s;
    nx::settings::get_settings(s);
    s.Fps = fps;
    ASSERT_TRUE(nx::settings::apply_settings(s, true));
}

// 8 threads make the first call at once: one window, one handle for all.
HWND start_from_eight_threads() {
    std::atomic<bool> go{false};
    HWND handles[8]{};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            handles[i] = window_start();
        });
    go.store(true);
    for (std::thread& t : threads) t.join();
    for (HWND h : handles) EXPECT_EQ(h, handles[0]);
    // Handles alone could agree on the last of several windows: count them.
    int windows = 0;
    EnumWindows(
        [](HWND window, LPARAM count) -> BOOL {
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            wchar_t name[32]{};
            GetClassNameW(window, name, 32);
            if (process == GetCurrentProcessId() && std::wstring(name) == L"VorelinWindow")
                ++*reinterpret_cast<int*>(count);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&windows));
    EXPECT_EQ(windows, 1);
    EXPECT_EQ(nx::nvn::frame_dump_watcher_start_calls(), 1u);
    EXPECT_TRUE(nx::nvn::render_log_writer_running());
    return handles[0];
}

void check_startup_size(HWND window, uint32_t width, uint32_t height) {
    uint32_t w = 0, h = 0;
    window_client_size(w, h);
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);
    RECT r = window_rect(window);
    // Centred, give or take the pixel an odd frame size leaves.
    EXPECT_NEAR(r.left + r.right, 1600, 1);
    EXPECT_NEAR(r.top + r.bottom, 900, 1);
}

TEST(RealWindow, DISABLED_KeysModesAndSizes) {
    const HWND window = start_from_eight_threads();
    ASSERT_NE(window, nullptr);
    std::printf("foreground: %s\n", GetForegroundWindow() == window ? "yes" : "no");
    check_startup_size(window, 1280, 720);
    wchar_t title[64]{};
    GetWindowTextW(window, title, 64);
    EXPECT_STREQ(title, L"Vorelin Solvane");

    // F10 held: the first message raises the cap, the repeats do nothing.
    ASSERT_EQ(nx::settings::target_frame_rate(), 60);
    SendMessageW(window, WM_KEYDOWN, VK_F10, 1);
    for (int i = 0; i < 3; ++i) SendMessageW(window, WM_KEYDOWN, VK_F10, 1 | kRepeat);
    EXPECT_EQ(nx::settings::target_frame_rate(), 120);
    EXPECT_NE(settings_file().find("\nFps=120\n"), std::string::npos) << settings_file();
    SendMessageW(window, WM_SYSKEYDOWN, VK_F10, 1); // F10 also arrives as a system key
    EXPECT_EQ(nx::settings::target_frame_rate(), 240);

    // At the ends of the ladder nothing is applied, so nothing is written.
    set_fps(30);
    ASSERT_TRUE(DeleteFileW(settings_path().c_str()));
    SendMessageW(window, WM_KEYDOWN, VK_F9, 1);
    EXPECT_EQ(nx::settings::target_frame_rate(), 30);
    set_fps(0);
    ASSERT_TRUE(DeleteFileW(settings_path().c_str()));
    SendMessageW(window, WM_KEYDOWN, VK_F10, 1);
    EXPECT_EQ(nx::settings::target_frame_rate(), 0);
    EXPECT_FALSE(nx::test::file_exists(settings_path()));
    set_fps(60);

    // F11: borderless over the whole 1600x900 screen, saved; again: back.
    const RECT windowed = window_rect(window);
    SendMessageW(window, WM_KEYDOWN, VK_F11, 1);
    EXPECT_TRUE(is_fullscreen(window));
    const RECT whole_screen{0, 0, 1600, 900};
    EXPECT_TRUE(same_rect(window_rect(window), whole_screen));
    EXPECT_NE(settings_file().find("\nFullscreen=1\n"), std::string::npos);
    SendMessageW(window, WM_KEYDOWN, VK_F11, 1 | kRepeat);
    EXPECT_TRUE(is_fullscreen(window)) << "a held F11 toggles once";
    SendMessageW(window, WM_KEYDOWN, VK_F11, 1);
    EXPECT_FALSE(is_fullscreen(window));
    EXPECT_TRUE(same_rect(window_rect(window), windowed));
    EXPECT_NE(settings_file().find("\nFullscreen=0\n"), std::string::npos);

    // Alt+Enter toggles once, and its Enter stays away from the pad until
    // Enter is released (the bench pad holds the keys here).
    // The window is the foreground window on this display (the start brings
    // it there), so the real foreground test holds from here on.
    ASSERT_EQ(GetForegroundWindow(), window);
    nx::settings::Settings keyboard;
    nx::settings::get_settings(keyboard);
    keyboard.P1Device = "keyboard";
    ASSERT_TRUE(nx::settings::apply_settings(keyboard, false));
    SendMessageW(window, WM_SYSKEYDOWN, VK_RETURN, 1 | kAlt);
    SendMessageW(window, WM_SYSKEYDOWN, VK_RETURN, 1 | kAlt | kRepeat);
    EXPECT_TRUE(is_fullscreen(window));
    BenchPadBlock* bench = bench_pad_block();
    ASSERT_NE(bench, nullptr);
    TwoPlayerPadState pads;
    bench_store(bench->held_key, uint32_t(VK_RETURN));
    poll_input(pads);
    EXPECT_EQ(pads.pads[0].buttons & 1, 0u) << "the shortcut's Enter";
    bench_store(bench->held_key, 0u);
    poll_input(pads);
    bench_store(bench->held_key, uint32_t(VK_RETURN));
    poll_input(pads);
    EXPECT_EQ(pads.pads[0].buttons & 1, 1u) << "a fresh Enter is A";
    bench_store(bench->held_key, 0u);
    SendMessageW(window, WM_SYSKEYDOWN, VK_RETURN, 1 | kAlt);
    EXPECT_FALSE(is_fullscreen(window));

    // While the display options wait for confirmation the shortcuts rest.
    set_display_confirmation(GetTickCount64() + 15000, true);
    ASSERT_TRUE(DeleteFileW(settings_path().c_str()));
    SendMessageW(window, WM_KEYDOWN, VK_F9, 1);
    SendMessageW(window, WM_KEYDOWN, VK_F10, 1);
    SendMessageW(window, WM_KEYDOWN, VK_F11, 1);
    SendMessageW(window, WM_SYSKEYDOWN, VK_RETURN, 1 | kAlt);
    EXPECT_EQ(nx::settings::target_frame_rate(), 60);
    EXPECT_FALSE(is_fullscreen(window));
    EXPECT_FALSE(nx::test::file_exists(settings_path()));
    set_display_confirmation(0, false);

    // A wheel notch holds its code for 80 ms, on the steered clock.
    testing::use_test_clock();
    SendMessageW(window, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), 0);
    EXPECT_EQ(current_input_code(), kCodeWheelUp);
    EXPECT_EQ(input_activity().wheel_accumulator.load(), WHEEL_DELTA);
    testing::advance_ms(79);
    EXPECT_EQ(current_input_code(), kCodeWheelUp);
    poll_input(pads);
    EXPECT_NE(pads.pads[0].buttons & (1u << kPadZR), 0u) << "the wheel is bound to ZR";
    testing::advance_ms(1);
    EXPECT_EQ(current_input_code(), 0u);
    poll_input(pads);
    EXPECT_EQ(pads.pads[0].buttons & (1u << kPadZR), 0u);

    // Control codes 120 and 121 are answered by the window thread itself.
    EXPECT_EQ(SendMessageW(window, kControlMessage, 120, nx::settings::kGrab), 0x20);
    EXPECT_EQ(SendMessageW(window, kControlMessage, 121, 0),
              LRESULT(2 * nx::settings::binding_generation(0)));
    EXPECT_EQ(SendMessageW(window, kControlMessage, 44, 0), 0) << "no display options yet";

    // The bench pad's held 192 posts one key-down to the window: the key
    // press counts once from the pad and once from the window.
    const uint64_t presses = input_activity().key_button_count.load();
    bench_store(bench->held_key, 192u);
    for (int i = 0; i < 3; ++i) poll_input(pads);
    // The window thread may be slow to run under load: wait for the count,
    // then a little more for a count too many.
    const ULONGLONG counted_by = GetTickCount64() + 10000;
    while (input_activity().key_button_count.load() < presses + 2 && GetTickCount64() < counted_by)
        Sleep(5);
    Sleep(50);
    EXPECT_EQ(input_activity().key_button_count.load(), presses + 2);
    bench_store(bench->held_key, 0u);

    // The size rules on steered monitor numbers.
    ScreenNumbers screen;
    screen.monitor = {0, 0, 1920, 1080};
    screen.work_area = {0, 0, 1920, 1040};
    screen.monitor_known = true;
    set_screen_numbers_for_testing(&screen);
    RECT frame{0, 0, 0, 0};
    AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW | WS_VISIBLE | WS_CLIPCHILDREN, FALSE, 0,
                             GetDpiForWindow(window) ? GetDpiForWindow(window) : 96);
    const int32_t frame_height = frame.bottom - frame.top;
    EXPECT_EQ(max_client_height(),
              std::min<int32_t>((1920 - (frame.right - frame.left)) * 9 / 16, 1040 - frame_height));
    EXPECT_TRUE(resize_client_height(720));
    uint32_t w = 0, h = 0;
    window_client_size(w, h);
    EXPECT_EQ(w, 1280u);
    EXPECT_EQ(h, 720u);
    EXPECT_FALSE(resize_client_height(1080)) << "taller than the work area holds";
    EXPECT_TRUE(resize_client_height(0));
    window_client_size(w, h);
    EXPECT_EQ(h, 832u) << "min(1920 * 9 / 16, 1040) * 8 / 10";
    EXPECT_EQ(w, 1479u);
    screen.monitor_known = false;
    set_screen_numbers_for_testing(&screen);
    EXPECT_FALSE(resize_client_height(720));
    EXPECT_EQ(max_client_height(), 0);
    set_screen_numbers_for_testing(nullptr);
}

TEST(RealWindow, DISABLED_FourByThree) {
    const HWND window = window_start();
    ASSERT_NE(window, nullptr);
    check_startup_size(window, 960, 720);
}

TEST(RealWindow, DISABLED_CloseMessage) {
    const HWND window = window_start();
    ASSERT_NE(window, nullptr);
    PostMessageW(window, WM_CLOSE, 0, 0);
    Sleep(20000);
    std::printf("still running\n");
}

TEST(RealWindow, DISABLED_RequestQuit) {
    ASSERT_NE(window_start(), nullptr);
    request_quit();
    Sleep(20000);
    std::printf("still running\n");
}

TEST(RealWindow, DISABLED_CreationFailure) {
    force_window_creation_failure_for_testing();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(window_start(), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "it returns";
    EXPECT_EQ(window_start(), nullptr);
    uint32_t w = 1, h = 1;
    window_client_size(w, h);
    EXPECT_EQ(w + h, 0u);
    EXPECT_FALSE(window_is_minimized());
    request_quit(); // nothing to close
}

// Every poll lists 1 to 4 devices carrying the poll's number; a copy must be
// one poll's whole list.
TEST(RealWindow, DISABLED_Stress) {
    testing::TestSource source;
    set_device_source(DeviceSlot::kGamingInput, &source);
    const HWND window = window_start();
    ASSERT_NE(window, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<uint64_t> copies{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            while (!done.load()) {
                const std::vector<DeviceEntry> list = device_list_copy();
                if (!list.empty()) {
                    const uint64_t n = list[0].buttons;
                    bool whole = list.size() == n % 4 + 1;
                    for (const DeviceEntry& d : list) whole = whole && d.buttons == n;
                    if (!whole) torn.fetch_add(1);
                }
                if (window_start() != window) torn.fetch_add(1);
                uint32_t w = 0, h = 0;
                window_client_size_for_surface(w, h);
                (void)window_is_minimized();
                (void)connected_player_count();
                copies.fetch_add(1);
            }
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    TwoPlayerPadState pads;
    int polls = 0;
    for (; polls < 10000 && std::chrono::steady_clock::now() < deadline; ++polls) {
        std::vector<DeviceEntry> devices;
        for (int j = 0; j <= polls % 4; ++j)
            devices.push_back(testing::device(("wgi:" + std::to_string(j)).c_str(),
                                              "Game Controller", uint64_t(polls)));
        source.set(devices);
        poll_input(pads);
    }
    done.store(true);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(copies.load(), 0u);
    std::printf("stress: %d polls, %llu copies\n", polls,
                static_cast<unsigned long long>(copies.load()));
    set_device_source(DeviceSlot::kGamingInput, nullptr);
}

} // namespace
} // namespace nx::plat
