// The control codes against the real window, each scenario a child process
// running from a folder of its own (the settings file is written beside the
// executable): display changes applied, confirmed, kept and reverted, and
// controls edits forwarded from many threads at once, and device and prompt
// choices made one after another with the window thread's own changes.
#include "nx/pace/pace.h"
#include "nx/plat/display_options.h"
#include "nx/plat/host_control.h"
#include "nx/plat/window.h"
#include "nx/plat/window_internal.h"
#include "nx/settings/settings.h"
#include "nx/settings/settings_bindings.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace nx::plat {
namespace {

namespace st = nx::settings;

std::atomic<uint64_t> g_tick{1000};
uint64_t test_tick() {
    return g_tick.load();
}

std::string settings_file() {
    return nx::test::read_file((nx::test::executable_folder() / L"vorelin-settings.ini").wstring());
}

RECT window_rect(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    return r;
}

::testing::AssertionResult same_rect(const RECT& a, const RECT& b) {
    if (EqualRect(&a, &b)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << a.left << "," << a.top << "," << a.right << "," << a.bottom << " vs " << b.left << ","
           << b.top << "," << b.right << "," << b.bottom;
}

// Stages 720 from the automatic height and applies it: the confirmation runs.
void apply_720(HWND window) {
    ASSERT_EQ(host_control(2, 0), 0);
    ASSERT_EQ(host_control(2, 1), 1);
    ASSERT_EQ(host_control(2, 0), 1) << "720 staged";
    ASSERT_EQ(host_control(38, 1), 1);
    EXPECT_EQ(display_confirmation_deadline(), g_tick.load() + kConfirmationMs);
    EXPECT_TRUE(display_confirmation_pending());
    uint32_t w = 0, h = 0;
    window_client_size(w, h);
    EXPECT_EQ(h, 720u);
    (void)window;
}

TEST(ControlsWindow, DISABLED_DisplayConfirmation) {
    set_tick_clock_for_testing(test_tick);
    const HWND window = window_start();
    ASSERT_NE(window, nullptr);
    // Off centre, so that a resize (which centres) shows in the placement.
    ASSERT_TRUE(SetWindowPos(window, nullptr, 40, 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
    const RECT moved = window_rect(window);

    // Unanswered for 15 s: the placement comes back, nothing is saved.
    ASSERT_NO_FATAL_FAILURE(apply_720(window));
    EXPECT_FALSE(same_rect(window_rect(window), moved)) << "the resize centres the window";
    EXPECT_EQ(host_control(33, 0), 2) << "applied, waiting for the player";
    EXPECT_EQ(host_control(2, 0), 1) << "the window thread's answer during the confirmation";
    g_tick.fetch_add(kConfirmationMs - 1);
    EXPECT_EQ(host_control(33, 0), 2);
    g_tick.fetch_add(1);
    EXPECT_EQ(host_control(33, 0), 0);
    EXPECT_EQ(display_confirmation_deadline(), 0u);
    EXPECT_TRUE(same_rect(window_rect(window), moved));
    EXPECT_EQ(host_control(2, 0), 0);
    EXPECT_EQ(settings_file().find("WindowHeight=720"), std::string::npos) << settings_file();

    // Kept while the render height is the one asked for: saved.
    ASSERT_NO_FATAL_FAILURE(apply_720(window));
    EXPECT_EQ(host_control(34, 1), 1);
    EXPECT_EQ(display_confirmation_deadline(), 0u);
    EXPECT_NE(settings_file().find("\nWindowHeight=720\n"), std::string::npos) << settings_file();
    EXPECT_EQ(host_control(2, 0), 1);
    const RECT kept = window_rect(window);

    // Up from 720 on the 1600 x 900 screen: 1080 and above do not fit.
    ASSERT_LT(max_client_height(), 1080);
    EXPECT_EQ(host_control(2, 1), 1);
    EXPECT_EQ(host_control(2, 0), 0);
    EXPECT_EQ(host_control(38, 0), 1);
    EXPECT_EQ(host_control(39, 1), 1);
    EXPECT_EQ(host_control(38, 0), 0);

    // Fullscreen staged and applied, then kept is refused while the render
    // height is still changing: reverted to the window.
    EXPECT_EQ(host_control(1, 1), 1);
    EXPECT_EQ(host_control(38, 1), 1);
    EXPECT_TRUE(GetWindowLongPtrW(window, GWL_STYLE) & WS_POPUP);
    EXPECT_EQ(host_control(1, 0), 1);
    WindowState& s = window_state();
    s.requested_render_height = 1080; // a change the renderer has not finished
    s.outstanding_generation = static_cast<int64_t>(nx::pace::request_live_resolution(1080));
    EXPECT_EQ(host_control(33, 0), 1) << "still changing";
    EXPECT_EQ(host_control(34, 1), 2) << "reverted in place of the keep";
    EXPECT_FALSE(GetWindowLongPtrW(window, GWL_STYLE) & WS_POPUP);
    EXPECT_TRUE(same_rect(window_rect(window), kept));
    EXPECT_NE(settings_file().find("\nFullscreen=0\n"), std::string::npos) << settings_file();
    EXPECT_EQ(host_control(1, 0), 0);

    // The page's settings snapshot: a change made under it and reverted
    // brings the window back in line.
    EXPECT_EQ(host_control(41, 1), 1);
    st::Settings s2;
    st::get_settings(s2);
    s2.WindowHeight = 0;
    ASSERT_TRUE(st::apply_settings(s2, false));
    EXPECT_EQ(host_control(43, 1), 1);
    uint32_t w = 0, h = 0;
    window_client_size(w, h);
    EXPECT_EQ(h, 720u);
    set_tick_clock_for_testing(nullptr);

    // The pointer at the client's centre is the game picture's centre; a
    // minimised window has no pointer.
    POINT centre{static_cast<LONG>(w / 2), static_cast<LONG>(h / 2)};
    ClientToScreen(window, &centre);
    if (SetCursorPos(centre.x, centre.y)) {
        // The pointer is the shared test display's: another program there
        // may move it between the move and the query, so it is moved again
        // until the query sees it there, for up to 5 s.
        uint32_t x = input_query_raw(0), y = input_query_raw(1), inside = input_query_raw(4);
        for (int attempt = 0; attempt < 50 && (x != 960u || y != 540u || inside != 1u); ++attempt) {
            Sleep(100);
            SetCursorPos(centre.x, centre.y);
            x = input_query_raw(0);
            y = input_query_raw(1);
            inside = input_query_raw(4);
        }
        EXPECT_EQ(x, 960u);
        EXPECT_EQ(y, 540u);
        EXPECT_EQ(inside, 1u);
    }
    ShowWindow(window, SW_MINIMIZE);
    EXPECT_EQ(input_query_raw(0), 0xFFFFFFFFu);
    EXPECT_EQ(input_query_raw(1), 0xFFFFFFFFu);
    EXPECT_EQ(input_query_raw(4), 0u);
}

// Forwarded edits from eight threads at once: each call returns, the
// bindings stay valid, and what is committed is saved.
TEST(ControlsWindow, DISABLED_ForwardedEdits) {
    ASSERT_NE(window_start(), nullptr);
    EXPECT_EQ(host_control(100, 0), 1);
    EXPECT_EQ(host_control(64, 0x10), 1) << "Space's slot takes Shift";
    EXPECT_EQ(host_control(64, 0), 0x10);
    EXPECT_EQ(host_control(65, 0), 0x20);
    EXPECT_EQ(host_control(64, 'W'), 0) << "a movement key";
    EXPECT_EQ(host_control(16, 3), 1);
    EXPECT_EQ(host_control(16, 0), 2);
    EXPECT_EQ(host_control(101, 0), 1);
    EXPECT_EQ(host_control(102, 0), 1);
    EXPECT_NE(settings_file().find("\nGrab=Shift\n"), std::string::npos) << settings_file();

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> calls{0};
    std::vector<std::thread> threads;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            uint32_t r = 0x9E3779B9u * static_cast<uint32_t>(t + 1);
            while (!stop.load()) {
                r = r * 1664525u + 1013904223u;
                const uint32_t pick = (r >> 8) % 9;
                const int32_t value = static_cast<int32_t>((r >> 16) % 260);
                switch (pick) {
                case 0:
                    host_control(64 + (r >> 4) % 27, value);
                    break;
                case 1:
                    host_control(16 + (r >> 4) % 12, 1 + value % 12);
                    break;
                case 2:
                    host_control(104, (r & 1) ? 1 : -1);
                    break;
                case 3:
                    host_control(105, 1);
                    break;
                case 4:
                    host_control(107, 1 + (r & 1));
                    break;
                case 5:
                    host_control(91 - 59 * (r & 1), 0); // 91 or 32
                    break;
                case 6:
                    host_control(1, 1);
                    break;
                case 7:
                    host_control(r & 1 ? 100 : 103, 0);
                    break;
                default:
                    host_control(16 + (r >> 4) % 16, 0);
                    break;
                }
                calls.fetch_add(1);
            }
        });
    while (std::chrono::steady_clock::now() < deadline) Sleep(20);
    stop.store(true);
    for (std::thread& t : threads) t.join();
    st::Settings edited, committed;
    st::get_edited_settings(edited);
    st::get_settings(committed);
    EXPECT_TRUE(st::bindings_valid(edited));
    EXPECT_TRUE(st::bindings_valid(committed));
    EXPECT_EQ(host_control(102, 0), 1);
    st::get_settings(committed);
    EXPECT_TRUE(st::bindings_valid(committed));
    std::printf("forwarded edits: %llu calls\n", static_cast<unsigned long long>(calls.load()));
}

// A settings change the window thread is in the middle of: it has copied the
// settings and applies its copy (a new frame cap, as F10 would) only once a
// code sent by a guest thread waits for it, or once that guest thread is done
// (were the code answered on the guest thread itself). The two near changes
// then either follow one another or the window's copy overwrites the other.
constexpr UINT kHalfwayMessage = WM_APP + 0x1F0;
WNDPROC g_window_proc = nullptr;
HANDLE g_copied = nullptr;     // the window thread holds its copy
HANDLE g_guest_done = nullptr; // the guest thread's call returned
std::atomic<bool> g_woken_by_a_code{false};

LRESULT CALLBACK halfway_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != kHalfwayMessage)
        return CallWindowProcW(g_window_proc, window, message, wparam, lparam);
    st::Settings copy;
    st::get_settings(copy);
    SetEvent(g_copied);
    const DWORD woke =
        MsgWaitForMultipleObjectsEx(1, &g_guest_done, 60000, QS_SENDMESSAGE, MWMO_INPUTAVAILABLE);
    g_woken_by_a_code.store(woke == WAIT_OBJECT_0 + 1);
    copy.Fps = 120;
    st::apply_settings(copy, true);
    return 0;
}

TEST(ControlsWindow, DISABLED_SettingsChangesOneAtATime) {
    const HWND window = window_start();
    ASSERT_NE(window, nullptr);
    g_copied = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_guest_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_window_proc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&halfway_proc)));
    ASSERT_NE(g_window_proc, nullptr);

    struct Case {
        uint32_t code;
        int32_t argument;
        bool (*made)(const st::Settings&);
    };
    const Case cases[] = {
        {115, 1, [](const st::Settings& s) { return s.ButtonPrompts == 1; }},
        {115, 103, [](const st::Settings& s) { return s.ButtonPrompts == 3; }},
        {108, 2, [](const st::Settings& s) { return s.P1Device == "keyboard"; }},
        // Player 2 on the keyboard with no pad about: player 1 keeps it alone.
        {109, 2, [](const st::Settings& s) { return s.P1Device == "keyboard"; }},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(st::apply_settings(st::Settings{}, true));
        ResetEvent(g_guest_done);
        g_woken_by_a_code.store(false);
        ASSERT_TRUE(PostMessageW(window, kHalfwayMessage, 0, 0));
        ASSERT_EQ(WaitForSingleObject(g_copied, 60000), WAIT_OBJECT_0);
        int64_t result = -1;
        std::thread guest([&] {
            result = host_control(c.code, c.argument);
            SetEvent(g_guest_done);
        });
        guest.join();
        EXPECT_TRUE(g_woken_by_a_code.load()) << c.code << ": answered without the window thread";
        EXPECT_EQ(result, 1) << c.code;
        st::Settings after;
        st::get_settings(after);
        EXPECT_EQ(after.Fps, 120) << c.code << ": the window thread's change";
        EXPECT_TRUE(c.made(after)) << c.code << " " << c.argument << ": the code's change";
    }
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_window_proc));
}

void run_scenario(const wchar_t* scenario) {
    nx::test::ScratchFolder folder{L"plat-controls"};
    const std::wstring copy = folder.file(L"controls_child.exe");
    ASSERT_TRUE(CopyFileW(nx::test::executable_path().c_str(), copy.c_str(), FALSE));
    nx::test::ChildOptions options;
    options.folder = folder.path();
    options.output = nx::test::ChildOutput::capture;
    options.environment = {{L"NX_RESOLUTION", L""}};
    options.timeout_ms = 60000;
    const nx::test::ChildResult result = nx::test::run_child(
        copy, nx::test::gtest_child_arguments(std::wstring(L"ControlsWindow.DISABLED_") + scenario),
        options);
    EXPECT_EQ(result.exit_code, 0u) << result.output;
}

TEST(ControlsWindow, DisplayChangesAreConfirmedKeptAndReverted) {
    run_scenario(L"DisplayConfirmation");
}

TEST(ControlsWindow, ForwardedEditsFromEightThreadsKeepTheBindingsValid) {
    run_scenario(L"ForwardedEdits");
}

TEST(ControlsWindow, DeviceAndPromptChoicesWaitForTheWindowsOwnChange) {
    run_scenario(L"SettingsChangesOneAtATime");
}

} // namespace
} // namespace nx::plat
