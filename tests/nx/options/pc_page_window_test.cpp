// The PC settings page on the real window and control codes, in a child
// process (the window lives as long as its process) beside a settings file
// of its own: the pointer stays free while the page is open, an arrow key
// steps the Display tab's frame-rate row on the window thread, device and
// prompt choices from the page's thread never undo a change the window
// thread makes meanwhile, and the close puts everything back without
// touching the file. An applied fullscreen toggle shows "Applying display
// changes..." and then its keep question, which nobody answers: when the
// confirmation clock (one injected clock for the page and the window)
// reaches 15 s the window thread reverts it on the page's next status read,
// the question is withdrawn and the window's place comes back.
#include "guest/options_fake.h"
#include "guest/options_fake_page.h"
#include "nx/options/display_apply.h"
#include "nx/options/pad.h"
#include "nx/options/pc_page.h"
#include "nx/options/pc_page_input.h"
#include "nx/options/pc_page_state.h"
#include "nx/options/services.h"
#include "nx/plat/display_options.h"
#include "nx/plat/host_control.h"
#include "nx/plat/window.h"
#include "nx/settings/settings.h"
#include "tests/nx/options/window_keys.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using namespace nx::options;
namespace fk = nx::options::fake;
using nx::options::test::press_until_seen;

constexpr char kSettings[] = "[Vorelin]\nVersion=7\nFps=60\nButtonPrompts=1\nP1Device=auto\n";

std::wstring caption(HWND window) {
    wchar_t text[256] = {};
    GetWindowTextW(window, text, 256);
    return text;
}

// Until the window's caption timer has shown the cap, or a minute passed.
bool caption_shows(HWND window, const wchar_t* cap) {
    for (int i = 0; i < 6000; ++i) {
        if (caption(window).find(cap) != std::wstring::npos) return true;
        Sleep(10);
    }
    return false;
}

TEST(PcPageWindow, DISABLED_Scenario) {
    const HWND window = nx::plat::window_start();
    ASSERT_NE(window, nullptr);
    SetForegroundWindow(window);
    fk::reset();
    fk::reset_page(fk::PageServices::real);
    ASSERT_TRUE(caption_shows(window, L"Cap 60"))
        << "caption: " << std::string(caption(window).begin(), caption(window).end());

    fk::page_word(kPageStep) = 2;
    fk::run_main_step();
    ASSERT_EQ(pc_page_active(), 1u);
    EXPECT_EQ(nx::plat::host_control(46, 1), 0) << "the page keeps the pointer free";

    // The Display tab, interactive; its first frame puts the focus on the
    // frame-rate row.
    fk::page_word(kPageTab) = 1;
    fk::page_word(kPagePhase) = 4;
    pc_page_apply(&fk::caller(), fk::kPcPage);
    ASSERT_TRUE(press_until_seen(window, VK_RIGHT));
    pc_page_apply(&fk::caller(), fk::kPcPage);
    EXPECT_EQ(nx::settings::target_frame_rate(), 120);
    EXPECT_TRUE(caption_shows(window, L"Cap 120"));
    PostMessageW(window, WM_KEYUP, VK_RIGHT, 0xC0000001);

    // Device and prompt choices from this thread while another steps the
    // frame cap through the window thread: none undoes another.
    std::thread caps([] {
        for (int i = 0; i < 200; ++i) nx::plat::host_control(0, i % 2 == 0 ? -1 : 1);
    });
    int64_t prompts = nx::plat::host_control(115, 0);
    for (int i = 0; i < 103; ++i) {
        nx::plat::host_control(108, 1 + (i % 2)); // auto, keyboard
        nx::plat::host_control(115, 1);
        prompts = (prompts + 1) % 5;
    }
    nx::plat::host_control(108, 2);
    caps.join();
    EXPECT_EQ(nx::settings::target_frame_rate(), 120) << "the cap thread's last step was +1";
    EXPECT_EQ(nx::plat::host_control(115, 0), prompts);
    EXPECT_EQ(nx::plat::host_control(108, 0), 1) << "keyboard";

    // The game's teardown closes the page: the snapshot comes back.
    fk::page_word(kPageStep) = 4;
    fk::run_main_step();
    EXPECT_EQ(pc_page_active(), 0u);
    EXPECT_EQ(nx::settings::target_frame_rate(), 60);
    EXPECT_EQ(nx::plat::host_control(115, 0), 1);
    EXPECT_EQ(nx::plat::host_control(108, 0), 0);
    EXPECT_TRUE(caption_shows(window, L"Cap 60"));
    fk::uninstall();
}

std::atomic<uint64_t> g_clock_ms{100000};
uint64_t test_clock() {
    return g_clock_ms.load();
}

RECT window_rect(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    return r;
}
bool same_rect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
// Until the window's rectangle is (or is no longer) `r`, or a minute passed.
bool rect_becomes(HWND window, const RECT& r, bool equal) {
    for (int i = 0; i < 6000; ++i) {
        if (same_rect(window_rect(window), r) == equal) return true;
        Sleep(10);
    }
    return false;
}

std::string help_line() {
    const char* m = pc_page_state().message;
    return m != nullptr ? m : "(none)";
}

TEST(PcPageWindow, DISABLED_RevertAtTheLimit) {
    nx::plat::set_tick_clock_for_testing(&test_clock);
    const HWND window = nx::plat::window_start();
    ASSERT_NE(window, nullptr);
    SetForegroundWindow(window);
    fk::reset();
    fk::reset_page(fk::PageServices::real);
    ASSERT_TRUE(caption_shows(window, L"Cap 60"));
    const RECT placed = window_rect(window);

    fk::page_word(kPageStep) = 2;
    fk::run_main_step();
    ASSERT_EQ(pc_page_active(), 1u);
    fk::page_word(kPageTab) = 1;
    fk::page_word(kPagePhase) = 4;
    pc_page_apply(&fk::caller(), fk::kPcPage);
    ASSERT_NE(nx::plat::host_control(1, 1), 0) << "the fullscreen toggle is staged";
    ASSERT_NE(nx::plat::host_control(38, 0), 0);

    const uint64_t applied_at = g_clock_ms.load();
    fk::pad_word(4) = kConfirm;
    pc_page_apply(&fk::caller(), fk::kPcPage);
    fk::pad_word(4) = 0;
    EXPECT_EQ(help_line(), kApplyingText);
    ASSERT_TRUE(rect_becomes(window, placed, false)) << "the window went fullscreen";

    // The toggle keeps the render height, so the window reports it applied
    // and the page asks to keep it; nobody answers until the window's limit.
    g_clock_ms = applied_at + nx::plat::kConfirmationMs - 1;
    for (int frame = 0; frame < 3; ++frame) pc_page_apply(&fk::caller(), fk::kPcPage);
    EXPECT_EQ(pc_page_state().keep_dialog, 1);
    EXPECT_EQ(pc_page_state().dialog_open, 5);
    EXPECT_EQ(nx::plat::host_control(33, 0), 2) << "applied, awaiting the keep";
    EXPECT_TRUE(rect_becomes(window, placed, false)) << "still fullscreen";

    g_clock_ms = applied_at + nx::plat::kConfirmationMs;
    pc_page_apply(&fk::caller(), fk::kPcPage);
    EXPECT_EQ(pc_page_state().keep_dialog, 0) << "the question was withdrawn";
    EXPECT_EQ(pc_page_state().dialog_open, 0);
    EXPECT_EQ(help_line(), kRevertedText);
    EXPECT_EQ(nx::plat::host_control(33, 0), 0);
    EXPECT_TRUE(rect_becomes(window, placed, true)) << "the window's place came back";
    EXPECT_EQ(nx::plat::host_control(1, 0), 0) << "windowed again";

    fk::page_word(kPageStep) = 4;
    fk::run_main_step();
    EXPECT_EQ(pc_page_active(), 0u);
    fk::uninstall();
    nx::plat::set_tick_clock_for_testing(nullptr);
}

TEST(PcPageWindow, RevertsAnUnansweredApplyAtTheLimit) {
    nx::test::ScratchFolder folder{L"pc-page-window-limit"};
    const std::wstring copy = folder.file(L"pc_page_window_child.exe");
    ASSERT_TRUE(CopyFileW(nx::test::executable_path().c_str(), copy.c_str(), FALSE));
    const std::wstring settings = folder.file(L"vorelin-settings.ini");
    nx::test::write_file(settings, kSettings);
    nx::test::ChildOptions options;
    options.folder = folder.path();
    options.output = nx::test::ChildOutput::capture;
    options.timeout_ms = 120000;
    const nx::test::ChildResult result = nx::test::run_child(
        copy, nx::test::gtest_child_arguments(L"PcPageWindow.DISABLED_RevertAtTheLimit"), options);
    EXPECT_EQ(result.exit_code, 0u) << result.output;
    EXPECT_EQ(nx::test::read_file(settings), kSettings) << "a reverted apply saves nothing";
}

TEST(PcPageWindow, StepsOnTheWindowThreadAndRestoresOnClose) {
    nx::test::ScratchFolder folder{L"pc-page-window"};
    const std::wstring copy = folder.file(L"pc_page_window_child.exe");
    ASSERT_TRUE(CopyFileW(nx::test::executable_path().c_str(), copy.c_str(), FALSE));
    const std::wstring settings = folder.file(L"vorelin-settings.ini");
    nx::test::write_file(settings, kSettings);
    nx::test::ChildOptions options;
    options.folder = folder.path();
    options.output = nx::test::ChildOutput::capture;
    options.timeout_ms = 120000;
    const nx::test::ChildResult result = nx::test::run_child(
        copy, nx::test::gtest_child_arguments(L"PcPageWindow.DISABLED_Scenario"), options);
    EXPECT_EQ(result.exit_code, 0u) << result.output;
    EXPECT_EQ(nx::test::read_file(settings), kSettings);
}

} // namespace
