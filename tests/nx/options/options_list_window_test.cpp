// The first list driven by the real window: the cursor placed on the screen
// and the mouse messages the window procedure counts, read back through the
// real service table. In a child process, since the window lives as long as
// its process.
#include "guest/options_fake.h"
#include "nx/options/options_list.h"
#include "nx/options/pad.h"
#include "nx/options/services.h"
#include "nx/plat/window.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

namespace {

using namespace nx::options;
namespace fk = nx::options::fake;

// A point of the 1920x1080 picture in the client area, and the cursor there.
POINT client_point(HWND window, int gx, int gy) {
    RECT client{};
    GetClientRect(window, &client);
    const double w = client.right, h = client.bottom;
    const double scale = std::min(h / 1080.0, w / 1920.0);
    return {static_cast<LONG>((w - 1920 * scale) / 2 + (gx + 0.5) * scale),
            static_cast<LONG>((h - 1080 * scale) / 2 + (gy + 0.5) * scale)};
}

// Until the pointer query reads the point back: the window may still be
// settling into its place when the test starts.
bool cursor_to(HWND window, int gx, int gy) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        POINT p = client_point(window, gx, gy);
        ClientToScreen(window, &p);
        SetCursorPos(p.x, p.y);
        // Within a client pixel of the point: the picture is scaled.
        const auto x = static_cast<int32_t>(services().input_query(0));
        const auto y = static_cast<int32_t>(services().input_query(1));
        if (std::abs(x - gx) <= 2 && std::abs(y - gy) <= 2) {
            POINT c = client_point(window, gx, gy);
            SendMessageW(window, WM_MOUSEMOVE, 0, MAKELPARAM(c.x, c.y));
            return true;
        }
        Sleep(10);
    }
    return false;
}

void left_click(HWND window) {
    SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, 0);
    SendMessageW(window, WM_LBUTTONUP, 0, 0);
}

TEST(OptionsListWindow, DISABLED_Scenario) {
    const HWND window = nx::plat::window_start();
    ASSERT_NE(window, nullptr);
    fk::reset();
    set_services_for_testing(nullptr);
    ASSERT_TRUE(cursor_to(window, 100, 100));
    options_menu_open(&fk::caller(), fk::kList);
    options_menu_input(&fk::caller(), fk::kList, 0);
    ASSERT_EQ(services().input_query(4), 1u) << "the cursor is inside the picture";

    ASSERT_TRUE(cursor_to(window, 500, 650));
    EXPECT_EQ(options_menu_input(&fk::caller(), fk::kList, 0), 0u);
    EXPECT_EQ(fk::byte_at(fk::kList + 0x824), 3) << "hover moves the focus";

    ASSERT_TRUE(cursor_to(window, 500, 400));
    left_click(window);
    EXPECT_EQ(options_menu_input(&fk::caller(), fk::kList, 0), kConfirm);
    EXPECT_EQ(fk::byte_at(fk::kList + 0x824), 1) << "the click moves the focus and confirms";

    SendMessageW(window, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-WHEEL_DELTA)), 0);
    options_menu_input(&fk::caller(), fk::kList, 0);
    EXPECT_EQ(fk::byte_at(fk::kList + 0x910), 5) << "one notch pages five rows";
    EXPECT_EQ(fk::byte_at(fk::kList + 0x824), 0);
    fk::uninstall();
}

// Whatever the window thread counts while a frame reads it, the list stays in
// range and the hooks call only the list's own functions, a bounded number of
// times. The messages are sent, not posted: the sender then runs at the pace
// the window thread takes them and cannot flood its queue.
TEST(OptionsListWindow, DISABLED_Stress) {
    const HWND window = nx::plat::window_start();
    ASSERT_NE(window, nullptr);
    fk::reset();
    set_services_for_testing(nullptr);
    ASSERT_TRUE(cursor_to(window, 100, 100));
    options_menu_open(&fk::caller(), fk::kList);

    std::atomic<bool> stop{false};
    std::atomic<uint32_t> sent{0};
    std::thread sender([&] {
        std::mt19937 random(68);
        RECT client{};
        GetClientRect(window, &client);
        // A margin around the client area: some moves leave the picture.
        const int margin = 40;
        while (!stop.load()) {
            switch (random() % 3) {
            case 0: {
                POINT c{static_cast<LONG>(random() % (client.right + 2 * margin)) - margin,
                        static_cast<LONG>(random() % (client.bottom + 2 * margin)) - margin};
                POINT screen = c;
                ClientToScreen(window, &screen);
                SetCursorPos(screen.x, screen.y);
                SendMessageW(window, WM_MOUSEMOVE, 0,
                             MAKELPARAM(static_cast<WORD>(c.x), static_cast<WORD>(c.y)));
                break;
            }
            case 1:
                left_click(window);
                break;
            default: {
                const int notches = 1 + static_cast<int>(random() % 3);
                const int delta = (random() % 2 ? 1 : -1) * notches * WHEEL_DELTA;
                SendMessageW(window, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(delta)), 0);
                break;
            }
            }
            sent.fetch_add(1);
        }
    });

    const std::set<uint64_t> allowed{0x7000025690, 0x70000258c0, 0x70002782c0, fk::kHighlight};
    bool in_range = true, bounded = true, only_list = true;
    std::set<uint8_t> slots, tops;
    size_t most_steps = 0;
    for (uint32_t frame = 0; frame < 5000; ++frame) {
        // At least one message every four frames, however the machine shares
        // its cores: the stream must reach the list for the run to mean much.
        while (sent.load() < frame / 4) std::this_thread::yield();
        fk::calls().clear();
        options_menu_input(&fk::caller(), fk::kList, 0);
        const uint8_t slot = fk::byte_at(fk::kList + 0x824);
        const uint8_t top = fk::byte_at(fk::kList + 0x910);
        slots.insert(slot);
        tops.insert(top);
        in_range &= slot <= 4 && top <= 15;
        const size_t steps = fk::count_calls(0x7000025690) + fk::count_calls(0x70000258c0);
        most_steps = std::max(most_steps, steps);
        bounded &= steps <= 20;
        for (const auto& c : fk::calls()) only_list &= allowed.count(c.address) == 1;
    }
    stop = true;
    sender.join();
    EXPECT_TRUE(in_range) << "slots seen " << slots.size() << ", first rows seen " << tops.size();
    EXPECT_TRUE(bounded) << "most step calls in a frame: " << most_steps;
    EXPECT_TRUE(only_list);
    EXPECT_TRUE(fk::caller_unchanged());
    // The stream reached the list: hover moved the focus and the wheel paged.
    EXPECT_GT(sent.load(), 0u);
    EXPECT_GT(slots.size(), 1u);
    EXPECT_GT(tops.size(), 1u);
    fk::uninstall();
}

// A child body run from a copy of this program in a folder of its own, so
// that its window and its settings are its alone.
void run_window_child(const wchar_t* folder_name, const wchar_t* test, uint32_t timeout_ms) {
    nx::test::ScratchFolder folder{folder_name};
    const std::wstring copy = folder.file(L"options_window_child.exe");
    ASSERT_TRUE(CopyFileW(nx::test::executable_path().c_str(), copy.c_str(), FALSE));
    nx::test::ChildOptions options;
    options.folder = folder.path();
    options.output = nx::test::ChildOutput::capture;
    options.timeout_ms = timeout_ms;
    const nx::test::ChildResult result =
        nx::test::run_child(copy, nx::test::gtest_child_arguments(test), options);
    EXPECT_EQ(result.exit_code, 0u) << result.output;
}

TEST(OptionsListWindow, FollowsHoverClickAndWheel) {
    run_window_child(L"options-window", L"OptionsListWindow.DISABLED_Scenario", 60000);
}

TEST(OptionsListWindow, StaysInRangeUnderRandomPointerMessages) {
    run_window_child(L"options-window-stress", L"OptionsListWindow.DISABLED_Stress", 120000);
}

} // namespace
