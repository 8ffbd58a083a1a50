// The bindings editor on the real window, control codes and settings store,
// in child processes beside a settings file of their own: a key posted to
// the window binds in player 1's editor, a Yes to the save question commits
// it, the page saves, and player 2's editor then changes player 2's binding
// only; a fresh process reads both from the file. Under a storm of posted
// pointer and key messages and random answers from the game, every control
// the page writes stays in range and the close leaves nothing behind.
#include "guest/options_fake.h"
#include "guest/options_fake_page.h"
#include "nx/app/game_settings_hooks.h"
#include "nx/core/console.h"
#include "nx/options/bindings_editor.h"
#include "nx/options/pad.h"
#include "nx/options/pc_page.h"
#include "nx/options/pc_page_catalogue.h"
#include "nx/options/pc_page_input.h"
#include "nx/options/pc_page_state.h"
#include "nx/options/services.h"
#include "nx/plat/host_control.h"
#include "nx/plat/window.h"
#include "nx/settings/settings.h"
#include "nx/settings/settings_store.h"
#include "tests/nx/options/window_keys.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"

#include <windows.h>
#include <windowsx.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace nx::options;
namespace fk = nx::options::fake;
using nx::options::test::key_seen;
using nx::options::test::press_until_seen;

constexpr char kSettings[] = "[Vorelin]\nVersion=7\nFps=60\nP1Device=auto\n";
constexpr int32_t kAction = 2; // the keyboard list's row 3

int32_t frame(uint32_t pressed = 0) {
    fk::pad_word(4) = pressed;
    const int32_t r = pc_page_apply(&fk::caller(), fk::kPcPage);
    fk::pad_word(4) = 0;
    return r;
}

// Player `player`'s editor from the Controls tab's Config Bindings row, `key`
// bound to the action, a Yes to "Do you want to save these controls?".
void bind_through_the_editor(HWND window, int32_t player, int32_t key) {
    PcPageState& s = pc_page_state();
    s.focus_block = 3;
    s.cursor_row = 1;
    s.selected_player = player;
    frame(kConfirm);
    ASSERT_EQ(s.editor_open, 1);
    for (int i = 0; i < 100 && s.wait_release != 0; ++i) frame();
    ASSERT_EQ(s.wait_release, 0);
    s.editor_row[0] = 3;
    frame(kConfirm);
    ASSERT_EQ(s.capture_state, 1);
    frame();
    ASSERT_TRUE(press_until_seen(window, key));
    frame();
    EXPECT_EQ(s.capture_state, 2);
    EXPECT_EQ(s.editor_message, nullptr);
    PostMessageW(window, WM_KEYUP, static_cast<WPARAM>(key), static_cast<LPARAM>(0xC0000001u));
    ASSERT_TRUE(key_seen(0));
    frame();
    EXPECT_EQ(s.capture_state, 0);
    EXPECT_EQ(services().host_control(101, 0), 1) << "the edit holds the change";
    s.editor_focus = 2;
    frame(kConfirm);
    ASSERT_EQ(s.dialog_open, 3);
    fk::page_script().dialog_finished = true;
    fk::page_script().dialog_result = 0; // Yes
    frame();
    fk::page_script().dialog_finished = false;
    EXPECT_EQ(s.editor_open, 0);
    EXPECT_EQ(s.dialog_open, 0);
    EXPECT_EQ(services().host_control(106, 0), 0) << "the edit was committed";
    EXPECT_EQ(nx::settings::key_for_action(kAction, player), key);
    for (int i = 0; i < 100 && s.settle != 0; ++i) frame();
}

TEST(BindingsEditorWindow, DISABLED_BindAndSave) {
    const HWND window = nx::plat::window_start();
    ASSERT_NE(window, nullptr);
    SetForegroundWindow(window);
    fk::reset();
    fk::reset_page();
    set_services_for_testing(nullptr);
    set_pc_page_hooks({&nx::settings::store_game_options});
    fk::set_save_holder();
    fk::page_word(kPageStep) = 2;
    fk::run_main_step();
    ASSERT_EQ(pc_page_active(), 1u);
    fk::page_word(kPageTab) = 2;
    fk::page_word(kPagePhase) = 4;
    frame(); // the tab's first frame

    const uint16_t before = nx::settings::key_for_action(kAction, 1);
    bind_through_the_editor(window, 0, 'K');
    EXPECT_EQ(nx::settings::key_for_action(kAction, 1), before);
    EXPECT_EQ(save_pc_settings(fk::kPcPage), 1);
    bind_through_the_editor(window, 1, 'J');
    EXPECT_EQ(nx::settings::key_for_action(kAction, 0), 'K');
    EXPECT_EQ(save_pc_settings(fk::kPcPage), 1);

    fk::page_word(kPageStep) = 4;
    fk::run_main_step();
    EXPECT_EQ(pc_page_active(), 0u);
    EXPECT_EQ(nx::settings::key_for_action(kAction, 0), 'K') << "the close keeps a saved edit";
    set_pc_page_hooks({});
    fk::uninstall();
}

TEST(BindingsEditorWindow, DISABLED_FreshProcess) {
    EXPECT_EQ(nx::settings::key_for_action(kAction, 0), 'K');
    EXPECT_EQ(nx::settings::key_for_action(kAction, 1), 'J');
}

// The host controls the page writes, as the real window gets them.
struct Written {
    uint32_t code;
    int32_t argument;
    int64_t devices; // code 110 when it came
};
std::mutex g_written_lock;
std::vector<Written> g_written;
// The controller buttons held, as code 36 reports them: no controller is
// connected here, so the test holds them.
std::atomic<int64_t> g_pad_buttons{0};
int64_t logged_control(uint32_t code, int32_t argument) {
    if (code == 36 && argument == 0) return g_pad_buttons.load();
    if (argument != 0) {
        const int64_t devices = nx::plat::host_control(110, 0);
        std::lock_guard lock(g_written_lock);
        g_written.push_back({code, argument, devices});
    }
    return nx::plat::host_control(code, argument);
}

// Input for the window: the cursor moved (the pointer queries read the real
// cursor), posted left and right clicks, wheel notches and letter and arrow
// keys, nothing the window itself acts on.
void storm(HWND window, const std::atomic<bool>& stop) {
    std::mt19937 rng(12345);
    const UINT keys[] = {'A', 'K', 'J', 'Q', 'E', 'Z', VK_LEFT, VK_RIGHT, VK_UP, VK_DOWN};
    while (!stop.load()) {
        RECT client{};
        GetClientRect(window, &client);
        const int w = std::max<LONG>(1, client.right);
        const int h = std::max<LONG>(1, client.bottom);
        const LPARAM at = MAKELPARAM(rng() % w, rng() % h);
        POINT cursor{GET_X_LPARAM(at), GET_Y_LPARAM(at)};
        ClientToScreen(window, &cursor);
        switch (rng() % 8) {
        case 0:
        case 1:
        case 2:
            SetCursorPos(cursor.x, cursor.y);
            PostMessageW(window, WM_MOUSEMOVE, 0, at);
            break;
        case 3:
            SetCursorPos(cursor.x, cursor.y);
            PostMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, at);
            Sleep(rng() % 8);
            PostMessageW(window, WM_LBUTTONUP, 0, at);
            break;
        case 4:
            PostMessageW(window, WM_RBUTTONDOWN, 0, at);
            Sleep(rng() % 8);
            PostMessageW(window, WM_RBUTTONUP, 0, at);
            break;
        case 5:
            PostMessageW(window, WM_MOUSEWHEEL, MAKEWPARAM(0, rng() % 2 ? 120 : -120),
                         MAKELPARAM(cursor.x, cursor.y));
            break;
        default: {
            const UINT key = keys[rng() % std::size(keys)];
            PostMessageW(window, WM_KEYDOWN, key, 1);
            Sleep(rng() % 8);
            PostMessageW(window, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001u));
            break;
        }
        }
        Sleep(3 + rng() % 5);
    }
}

size_t live_slots() {
    const PcPageState& s = pc_page_state();
    size_t n = (s.discard_text.object != 0) + (s.default_text.object != 0);
    for (const TextSlot& slot : s.text_slots) n += slot.object != 0;
    return n;
}

TEST(BindingsEditorWindow, DISABLED_Stress) {
    const HWND window = nx::plat::window_start();
    ASSERT_NE(window, nullptr);
    SetForegroundWindow(window);
    fk::reset();
    fk::reset_page();
    Services logged = real_services();
    logged.host_control = &logged_control;
    set_services_for_testing(&logged);
    const std::wstring path = nx::settings::process_store_setup().path;
    const std::string file_before = nx::test::read_file(path);
    nx::settings::Settings before;
    nx::settings::get_settings(before);

    fk::page_word(kPageStep) = 2;
    fk::run_main_step();
    ASSERT_EQ(pc_page_active(), 1u);
    std::atomic<bool> stop{false};
    std::thread input(storm, window, std::cref(stop));
    std::mt19937 rng(777);
    const uint32_t tabs[] = {0, 2, 2, 4};
    const uint32_t buttons[] = {0, kConfirm, kBack, 0x8000, kUp, kDown, kLeft, kRight};
    bool yes_to_save = false;
    int editor_frames = 0;
    PcPageState& s = pc_page_state();
    for (int frame = 0; frame < 3000; ++frame) {
        if (frame % 150 == 0) fk::page_word(kPageTab) = tabs[rng() % std::size(tabs)];
        // The pointer hardly ever rests, so it keeps the Controls tab's rows
        // from the pad: now and then a player's editor or device list opens
        // as the rows' Confirm opens it.
        if (frame % 40 == 0 && fk::page_word(kPageTab) == 2 && s.editor_open == 0 &&
            s.dialog_open == 0) {
            s.selected_player = static_cast<int32_t>(rng() % 2);
            if (rng() % 4 == 0) {
                open_device_list(s.selected_player);
            } else {
                s.device_list_open = 0;
                open_bindings_editor(&fk::caller());
            }
        }
        // And now and then the editor's cursor stands on its save button, as
        // Down and Right would take it there, and Confirm is pressed.
        const bool to_save = frame % 120 == 60 && s.editor_open != 0 && s.capture_state == 0 &&
                             s.wait_release == 0 && s.dialog_open == 0;
        if (to_save) s.editor_focus = 2;
        fk::page_word(kPagePhase) = 4; // the game answered its own questions
        // The game's pad: a press now and then, held for a few frames.
        if (frame % 4 == 0) {
            const uint32_t bits = rng() % 3 == 0 ? buttons[rng() % std::size(buttons)] : 0;
            fk::pad_word(0) = bits;
            fk::pad_word(8) = bits & kDirections;
            fk::pad_word(24) = bits & kDirections;
            fk::pad_word(4) = bits;
            const uint32_t button = 1u << (rng() % 12);
            const uint32_t pads[] = {0, 0, button, button | (1u << (rng() % 16))};
            g_pad_buttons.store(pads[rng() % std::size(pads)]);
        } else {
            fk::pad_word(4) = 0;
            fk::pad_word(24) = 0;
        }
        if (to_save) fk::pad_word(4) = kConfirm;
        fk::PageScript& game = fk::page_script();
        game.dialog_finished = rng() % 4 == 0;
        game.dialog_result = static_cast<int32_t>(rng() % 2);
        for (uint64_t setting = 0; setting < 13; ++setting)
            game.settings[setting] = static_cast<int64_t>(rng() % 5);
        const int32_t question = s.dialog_open;
        editor_frames += s.editor_open;
        fk::run_main_step();
        Sleep(1); // a frame of the game, so that held input is let go between frames
        if ((question == 3 || question == 4 || question == 5) && game.dialog_finished &&
            game.dialog_result == 0)
            yes_to_save = true;
        ASSERT_EQ(fk::made_texts().size() - fk::released_objects().size(), live_slots())
            << "frame " << frame;
    }
    stop.store(true);
    input.join();
    fk::pad_word(0) = fk::pad_word(4) = fk::pad_word(24) = 0;
    g_pad_buttons.store(0);

    fk::page_word(kPageStep) = 4;
    fk::run_main_step();
    EXPECT_EQ(pc_page_active(), 0u);
    EXPECT_FALSE(nx::settings::ui_modal_active()) << "modal bit 8 is clear";
    EXPECT_EQ(nx::plat::host_control(106, 0), 0) << "no edit stays open";
    EXPECT_EQ(fk::made_texts().size() - fk::released_objects().size(), live_slots());
    const std::string file_after = nx::test::read_file(path);
    if (!yes_to_save) {
        EXPECT_EQ(file_after, file_before) << "the file changed without a Yes";
    }
    // Whatever was saved is what the store now holds; the rest is as it was.
    nx::settings::Settings after;
    nx::settings::get_settings(after);
    nx::settings::SettingsStore fresh(nx::settings::process_store_setup());
    EXPECT_TRUE(after == fresh.get_settings());
    if (!yes_to_save) {
        EXPECT_TRUE(after == before);
    }

    std::lock_guard lock(g_written_lock);
    size_t binds = 0;
    for (const Written& w : g_written) {
        SCOPED_TRACE(std::to_string(w.code) + " " + std::to_string(w.argument));
        if (w.code == 108 || w.code == 109) {
            EXPECT_GE(w.argument, 1);
            EXPECT_LE(w.argument, device_choice_count(static_cast<int>(w.code - 108), w.devices));
        } else if (w.code >= 16 && w.code <= 27) {
            EXPECT_GE(w.argument, 1);
            EXPECT_LE(w.argument, 12);
            ++binds;
        } else if (w.code >= 64 && w.code <= 90) {
            EXPECT_NE(w.argument, 0);
            ++binds;
        } else if (w.code == 107) {
            EXPECT_TRUE(w.argument == 1 || w.argument == 2);
        }
    }
    nx::print(stdout, "stress: %zu writes, %zu bindings, %d editor frames, save %s\n",
              g_written.size(), binds, editor_frames,
              yes_to_save ? "answered Yes" : "never answered Yes");
    EXPECT_GT(editor_frames, 0);
    set_services_for_testing(nullptr);
    fk::uninstall();
}

TEST(BindingsEditorWindow, AStormOfInputLeavesNothingBehind) {
    nx::test::ScratchFolder folder{L"bindings-editor-stress"};
    const std::wstring copy = folder.file(L"bindings_editor_stress_child.exe");
    ASSERT_TRUE(CopyFileW(nx::test::executable_path().c_str(), copy.c_str(), FALSE));
    nx::test::write_file(folder.file(L"vorelin-settings.ini"), kSettings);
    nx::test::ChildOptions options;
    options.folder = folder.path();
    options.output = nx::test::ChildOutput::capture;
    options.timeout_ms = 120000;
    const nx::test::ChildResult result = nx::test::run_child(
        copy, nx::test::gtest_child_arguments(L"BindingsEditorWindow.DISABLED_Stress"), options);
    EXPECT_EQ(result.exit_code, 0u) << result.output;
}

TEST(BindingsEditorWindow, APostedKeyBoundInEachPlayersEditorReachesTheFile) {
    nx::test::ScratchFolder folder{L"bindings-editor-window"};
    const std::wstring copy = folder.file(L"bindings_editor_window_child.exe");
    ASSERT_TRUE(CopyFileW(nx::test::executable_path().c_str(), copy.c_str(), FALSE));
    const std::wstring settings = folder.file(L"vorelin-settings.ini");
    nx::test::write_file(settings, kSettings);
    nx::test::ChildOptions options;
    options.folder = folder.path();
    options.output = nx::test::ChildOutput::capture;
    options.timeout_ms = 120000;
    const nx::test::ChildResult bound = nx::test::run_child(
        copy, nx::test::gtest_child_arguments(L"BindingsEditorWindow.DISABLED_BindAndSave"),
        options);
    ASSERT_EQ(bound.exit_code, 0u) << bound.output;
    EXPECT_NE(nx::test::read_file(settings), kSettings);
    const nx::test::ChildResult fresh = nx::test::run_child(
        copy, nx::test::gtest_child_arguments(L"BindingsEditorWindow.DISABLED_FreshProcess"),
        options);
    EXPECT_EQ(fresh.exit_code, 0u) << fresh.output;
}

} // namespace
