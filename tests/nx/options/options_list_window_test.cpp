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
#include <cstdlib>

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

TEST(OptionsListWindow, FollowsHoverClickAndWheel) {
    nx::test::ScratchFolder folder{L"options-window"};
    const std::wstring copy = folder.file(L"options_window_child.exe");
    ASSERT_TRUE(CopyFileW(nx::test::executable_path().c_str(), copy.c_str(), FALSE));
    nx::test::ChildOptions options;
    options.folder = folder.path();
    options.output = nx::test::ChildOutput::capture;
    options.timeout_ms = 60000;
    const nx::test::ChildResult result = nx::test::run_child(
        copy, nx::test::gtest_child_arguments(L"OptionsListWindow.DISABLED_Scenario"), options);
    EXPECT_EQ(result.exit_code, 0u) << result.output;
}

} // namespace
