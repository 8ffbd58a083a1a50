// The control codes and the controls edits without a window: the edits on
// settings records, the caller-thread rows of the code table, the pointer
// mapping and the names.
#include "nx/plat/controls_edit.h"
#include "nx/plat/device_source.h"
#include "nx/plat/host_control.h"
#include "nx/plat/input_activity.h"
#include "nx/plat/pad.h"
#include "nx/plat/window.h"
#include "nx/settings/settings.h"
#include "nx/settings/settings_bindings.h"
#include "tests/nx/plat/plat_test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace nx::plat {
namespace {

namespace st = nx::settings;

// Without a window, the tests call window_control to make a change directly on their own thread,
// and host_control for what the calling thread may answer itself. For many codes argument 0 is a
// query and other arguments are edits.
class Controls : public ::testing::Test {
protected:
    void SetUp() override {
        testing::clear_bench_pad();
        testing::use_test_foreground(true);
        testing::use_test_clock();
        // A held snapshot keeps every apply in memory: nothing lands in the
        // settings file beside the test.
        testing::apply_in_memory(st::Settings{});
        st::cancel_binding_edit();
        // The selected player outlives a single call, so each test sets it anew. Arguments count
        // players from 1, while the answer counts from 0.
        ASSERT_EQ(host_control(107, 1), 0);
    }
    // The slot holds a pointer to source_, a member of this fixture, so it must be emptied before
    // the fixture is destroyed.
    void TearDown() override { set_device_source(DeviceSlot::kGamingInput, nullptr); }

    // The poll is what publishes the list to the device codes; the pad state it fills is not used.
    void publish_devices(std::vector<DeviceEntry> devices) {
        source_.set(std::move(devices));
        set_device_source(DeviceSlot::kGamingInput, &source_);
        TwoPlayerPadState pads;
        poll_input(pads);
    }

    testing::TestSource source_;
};

// Key codes up to 0x101 (257) can be bound, the last two being wheel up and wheel down. A key
// already held by another slot is not refused if that slot can take the old key in return, so no
// key ends up on two slots.
TEST_F(Controls, BindingAKeyExchangesOrRefuses) {
    struct Case {
        int preset;
        int slot;
        int32_t key;
        bool accepted;
        int exchanged_slot; // -1: none
    };
    const Case cases[] = {
        {0, 0, 0x10, true, 1},    // Space's slot takes Shift, Shift's slot takes Space
        {0, 0, 'W', false, -1},   // a movement key of W A S D
        {2, 0, 'W', true, -1},    // free under the arrows
        {0, 12, 'J', false, -1},  // movement slots follow the preset
        {0, 16, 'M', false, -1},  // camera slots are not rebindable
        {0, 0, 0, false, -1},     // no key
        {0, 0, 258, false, -1},   // beyond the wheel codes
        {0, 20, 0x101, true, -1}, // wheel down on the second A key
        {0, 26, 0x20, true, 0},   // Enter's slot takes Space from slot 0
    };
    for (const Case& c : cases) {
        // Every case starts from the defaults of its own preset, so the rows do not depend on
        // their order.
        st::PlayerBindings p;
        p.MovementPreset = c.preset;
        p.key_codes = st::default_key_codes(c.preset);
        const st::KeyCodes before = p.key_codes;
        EXPECT_EQ(bind_key(p, c.slot, c.key), c.accepted) << c.slot << " " << c.key;
        if (!c.accepted) {
            EXPECT_EQ(p.key_codes, before);
            continue;
        }
        EXPECT_EQ(p.key_codes[c.slot], c.key);
        if (c.exchanged_slot >= 0) {
            // In the first row slot 0 goes from 0x20 to 0x10, and slot 1, which held 0x10, must
            // now hold 0x20.
            EXPECT_EQ(p.key_codes[c.exchanged_slot], before[c.slot]);
        }
        EXPECT_TRUE(st::key_codes_valid(p.key_codes, c.preset));
    }
}

// An edit passes the button number plus one, because 0 asks for the current value: code 16 with
// argument 3 gives button 2 to field 0, and the query then answers 2.
TEST_F(Controls, MapFieldsExchangeTheirButtons) {
    // Field 0 takes button 2: field 2 held it and takes field 0's button 1,
    // so the device's X now drives A.
    ASSERT_EQ(window_control(16, 3), 1);
    st::Settings edited;
    st::get_edited_settings(edited);
    // Each field is one hex digit, the lowest digit being field 0. The ending 102 reads as field 0
    // on button 2, field 1 on button 0 and field 2 on button 1.
    EXPECT_EQ(edited.player1.pad_map, 0xFEDCBA9876543102ull);
    EXPECT_EQ(host_control(16, 0), 0) << "the map-field queries need the window";
    EXPECT_EQ(window_control(16, 0), 2);
    EXPECT_EQ(window_control(18, 0), 1);
    EXPECT_EQ(window_control(16, 13), 0) << "no button 12";
    EXPECT_EQ(window_control(28, 1), 0) << "fields 12..15 are fixed";
    // Reset brings the default back and clears the stick swap.
    ASSERT_EQ(window_control(105, 1), 1);
    // The stick swap is confirmed as on first, so that the check after the reset proves it was
    // cleared.
    ASSERT_EQ(host_control(105, 0), 1);
    ASSERT_EQ(window_control(32, 0), 1);
    st::get_edited_settings(edited);
    EXPECT_EQ(edited.player1.pad_map, st::kDefaultPadMap);
    EXPECT_FALSE(edited.player1.SwapSticks);
}

TEST_F(Controls, EditsGoToTheSelectedPlayer) {
    ASSERT_EQ(host_control(107, 2), 1);
    ASSERT_EQ(window_control(64, 0x10), 1) << "Space's slot takes Shift";
    // Key slots start at code 64, so 64 is slot 0 and 65 is slot 1. Both answers, and the key name
    // below, follow the selected player.
    EXPECT_EQ(host_control(64, 0), 0x10);
    EXPECT_EQ(host_control(65, 0), 0x20);
    EXPECT_STREQ(binding_key_name(0), "Shift");
    st::Settings edited;
    st::get_edited_settings(edited);
    EXPECT_EQ(edited.player1.key_codes, st::default_key_codes(0)) << "player 1 untouched";
    EXPECT_EQ(host_control(101, 0), 1);
    // The answer 1 is player 2's index: an argument that names no player acts as a query.
    EXPECT_EQ(host_control(107, 3), 1) << "other arguments keep the player";
    EXPECT_EQ(host_control(107, 1), 0);
    EXPECT_STREQ(binding_key_name(0), "Space");
}

// The page switches players with an edit open: the edits made after the
// switch are the new player's, and those made before stay staged.
TEST_F(Controls, AnOpenEditFollowsThePlayerSwitch) {
    // One staged copy of the settings holds both players, and the selection only decides which
    // half the codes reach. Code 66 is slot 2, so 'X' must land in player2.key_codes[2], while
    // player 1 still answers 'Z' there.
    ASSERT_EQ(window_control(100, 1), 1);
    ASSERT_EQ(window_control(64, 0x10), 1) << "player 1: Space's slot takes Shift";
    ASSERT_EQ(host_control(107, 2), 1);
    EXPECT_EQ(host_control(66, 0), 'Z') << "player 2 still has its own keys";
    ASSERT_EQ(window_control(66, 'X'), 1);
    EXPECT_EQ(host_control(66, 0), 'X') << "staged for player 2";
    // Swaps the sticks for player 2 only; player 1's answer to the same code is checked to be 0
    // after switching back.
    ASSERT_EQ(window_control(105, 1), 1);
    EXPECT_EQ(host_control(105, 0), 1);
    EXPECT_EQ(host_control(101, 0), 1);
    ASSERT_EQ(host_control(107, 1), 0);
    EXPECT_EQ(host_control(64, 0), 0x10) << "player 1's edit kept";
    EXPECT_EQ(host_control(66, 0), 'Z');
    EXPECT_EQ(host_control(105, 0), 0);
    ASSERT_EQ(window_control(100, 1), 1) << "opening again moves the edit, losing nothing";
    st::Settings edited;
    st::get_edited_settings(edited);
    EXPECT_EQ(edited.player1.key_codes[0], 0x10);
    EXPECT_EQ(edited.player2.key_codes[2], 'X');
    EXPECT_TRUE(edited.player2.SwapSticks);
}

TEST_F(Controls, PresetsCycleAndResetBindings) {
    ASSERT_EQ(window_control(104, -1), 1);
    EXPECT_EQ(host_control(104, 0), 2) << "previous from 0 wraps to the arrows";
    // Code 76 is slot 12, a movement slot, so its key changes with the preset; 0x25 is the left
    // arrow.
    EXPECT_EQ(host_control(76, 0), 0x25);
    ASSERT_EQ(window_control(64, 'W'), 1);
    // The size of a positive argument does not matter, it moves one step forward: from preset 2 it
    // wraps to 0, whereas adding 5 would have given 1. W becomes a movement key again, so slot 0
    // cannot keep it.
    ASSERT_EQ(window_control(104, 5), 1);
    EXPECT_EQ(host_control(104, 0), 0);
    st::Settings edited;
    st::get_edited_settings(edited);
    EXPECT_TRUE(st::bindings_valid(edited)) << "W moved out of the movement keys' way";
    ASSERT_EQ(window_control(104, 1), 1);
    // Code 91 comes right after the 27 key slots. It restores the defaults of the preset in use,
    // here 1, and not those of preset 0.
    ASSERT_EQ(window_control(91, 0), 1);
    st::get_edited_settings(edited);
    EXPECT_EQ(edited.player1.key_codes, st::default_key_codes(1));
}

// These codes have to be carried out by the window thread, so with no window host_control answers
// 0 and changes nothing. The list includes 100, which would otherwise open an edit; hence the
// check that none is active.
TEST_F(Controls, ForwardedCodesGiveZeroWithoutAWindow) {
    ASSERT_EQ(window_handle(), nullptr);
    const int32_t prompts = st::button_prompts();
    for (uint32_t code :
         {64u, 16u, 32u, 91u, 100u, 102u, 104u, 105u, 120u, 1u, 38u, 108u, 109u, 115u})
        EXPECT_EQ(host_control(code, 0x10), 0) << code;
    EXPECT_FALSE(st::binding_edit_active());
    EXPECT_EQ(st::button_prompts(), prompts) << "a change of the settings is the window's";
    EXPECT_EQ(host_control(115, 0), prompts) << "queries are answered here";
}

// Choice 1 is "auto" for player 1 and "none" for player 2, 2 is the keyboard, and 3 onwards are
// the devices in list order. With two devices 4 is the last, so 5 is refused, like 0 and negative
// numbers. In every accepted row the players end on different devices, and player 2 has one only
// while player 1 has a definite device in place of "auto".
TEST(DeviceAssignment, FollowsTheRules) {
    const std::vector<DeviceEntry> devices = {testing::device("wgi:a", "Pad A"),
                                              testing::device("wgi:b", "Pad B")};
    struct Case {
        const char* p1;
        const char* p2;
        int player;
        int32_t choice;
        bool accepted;
        const char* want_p1;
        const char* want_p2;
    };
    const Case cases[] = {
        {"keyboard", "wgi:a", 0, 1, true, "auto", "none"},
        {"keyboard", "wgi:a", 0, 3, true, "wgi:a", "none"}, // player 2 gives it up
        {"auto", "none", 1, 3, true, "keyboard", "wgi:a"},  // a controller for player 2
        {"wgi:b", "none", 1, 2, true, "wgi:b", "keyboard"}, // player 1 keeps its pad
        {"auto", "none", 1, 2, true, "wgi:a", "keyboard"},  // player 1 takes the first pad
        {"keyboard", "wgi:a", 1, 1, true, "keyboard", "none"},
        {"keyboard", "none", 0, 4, true, "wgi:b", "none"}, // count + 2: the last device
        {"keyboard", "none", 0, 5, false, "keyboard", "none"},
        {"keyboard", "none", 0, 0, false, "keyboard", "none"},
        {"keyboard", "none", 1, -3, false, "keyboard", "none"},
    };
    for (const Case& c : cases) {
        st::Settings s;
        s.P1Device = c.p1;
        s.P2Device = c.p2;
        EXPECT_EQ(assign_device(s, c.player, c.choice, devices), c.accepted) << c.choice;
        EXPECT_EQ(s.P1Device, c.want_p1) << c.p1 << " " << c.p2 << " " << c.choice;
        EXPECT_EQ(s.P2Device, c.want_p2) << c.p1 << " " << c.p2 << " " << c.choice;
    }
    // Player 2 on the keyboard with no pad at all: player 1 keeps it alone.
    st::Settings s;
    s.P1Device = "auto";
    // The call reports success although player 2 does not get the keyboard, so callers must read
    // the result from the settings and not from the return value.
    ASSERT_TRUE(assign_device(s, 1, 2, {}));
    EXPECT_EQ(s.P1Device, "keyboard");
    EXPECT_EQ(s.P2Device, "none");
}

TEST_F(Controls, DeviceChoicesThroughTheCodes) {
    publish_devices({testing::device("wgi:a", "Pad A"), testing::device("wgi:b", "Pad B")});
    ASSERT_EQ(host_control(110, 0), 2);
    EXPECT_EQ(host_control(108, 0), 0) << "auto";
    // A query answers one less than the argument that makes the same choice, as 0 is taken by the
    // query: 4 selects the second pad and 108 then answers 3.
    EXPECT_EQ(window_control(108, 2 + 2), 1) << "device count + 2: the last device";
    EXPECT_EQ(host_control(108, 0), 3);
    st::Settings s;
    st::get_settings(s);
    EXPECT_EQ(s.P1Device, "wgi:b");
    TwoPlayerPadState pads;
    // The layout answer is read only after a new poll, here and again after the move to the
    // keyboard.
    poll_input(pads);
    EXPECT_EQ(host_control(114, 0), kLayoutXbox) << "player 1's device layout";
    EXPECT_EQ(window_control(108, 2 + 3), 0);
    // Argument 3 gives player 2 the first pad. Player 1 loses "wgi:b" although nobody else asked
    // for it, because player 2 taking a controller puts player 1 on the keyboard.
    EXPECT_EQ(window_control(109, 3), 1);
    EXPECT_EQ(host_control(109, 0), 2);
    EXPECT_EQ(host_control(108, 0), 1) << "player 1 moved to the keyboard";
    poll_input(pads);
    EXPECT_EQ(host_control(114, 0), 0) << "keyboard and mouse";

    // The first argument is true for player 2. The index counts as the queries do: 0 is auto or
    // none, 1 the keyboard, and devices start at 2, so with two pads 4 is already past the end.
    EXPECT_STREQ(device_choice_name(true, 0), "None");
    EXPECT_STREQ(device_choice_name(false, 0), "Auto");
    EXPECT_STREQ(device_choice_name(false, 1), "Keyboard & Mouse");
    EXPECT_STREQ(device_choice_name(false, 3), "Pad B");
    EXPECT_STREQ(device_choice_name(false, 4), "Disconnected");
    EXPECT_STREQ(device_choice_name(false, -1), "Disconnected");
}

TEST_F(Controls, ALongDeviceNameIsCutAtACharacterBoundary) {
    // The two bytes of the last character fall at offsets 126 and 127, so only the first would
    // fit; the whole character is dropped and 126 bytes remain.
    std::string name(126, 'x');
    name += "\xC3\xA9 and more"; // the cut at 127 bytes would split the é
    publish_devices({testing::device("wgi:a", name.c_str())});
    const std::string shown = device_choice_name(false, 2);
    EXPECT_EQ(shown, std::string(126, 'x'));
    // Another thread's call leaves this thread's text alone.
    std::thread([] { device_choice_name(false, 2); }).join();
    EXPECT_EQ(shown.size(), 126u);
}

// There are five prompt styles, 0 to 4. Arguments from 1 to 99 or -1 to -99 step once and wrap,
// whatever their size: 99 takes 2 to 3, and -1 takes 0 to 4. From 100 up the argument minus 100 is
// the style, held to the last one, so 103 gives 3 and 150 gives 4. An argument of -100 is refused,
// and 0 returns the current style.
TEST_F(Controls, ButtonPromptsStepAndChoose) {
    struct Case {
        int32_t from;
        int32_t argument;
        int64_t result;
        int32_t to;
    };
    const Case cases[] = {
        {0, -1, 1, 4},  {0, 150, 1, 4}, {4, 1, 1, 0},    {2, 99, 1, 3},
        {2, -99, 1, 1}, {0, 103, 1, 3}, {3, -100, 0, 3}, {3, 0, 3, 3},
    };
    for (const Case& c : cases) {
        st::Settings s;
        st::get_settings(s);
        s.ButtonPrompts = c.from;
        ASSERT_TRUE(st::apply_settings(s, false));
        EXPECT_EQ(window_control(115, c.argument), c.result) << c.from << " " << c.argument;
        EXPECT_EQ(st::button_prompts(), c.to) << c.from << " " << c.argument;
    }
}

TEST_F(Controls, PointerCaptureWaitsForModalMenus) {
    st::set_ui_modal_flags(4, true);
    // An answer of 0 while a modal flag is set means the request was turned down, and the shared
    // flag stays false. The test has to ask again once the menu is gone.
    EXPECT_EQ(host_control(46, 1), 0);
    EXPECT_FALSE(input_activity().pointer_capture_wanted.load());
    st::set_ui_modal_flags(4, false);
    EXPECT_EQ(host_control(46, 1), 1);
    EXPECT_TRUE(input_activity().pointer_capture_wanted.load());
    EXPECT_EQ(host_control(46, 0), 0);
}

// The messages go straight to window_proc and time comes from the test clock, so the limit can be
// checked to the millisecond: at 79 the notch is still reported, at 80 it is gone.
TEST_F(Controls, LastInputCodeHoldsAWheelNotchFor80Ms) {
    window_proc(nullptr, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), 0);
    EXPECT_EQ(host_control(45, 0), 0x100);
    testing::advance_ms(79);
    EXPECT_EQ(host_control(45, 0), 0x100);
    testing::advance_ms(1);
    EXPECT_EQ(host_control(45, 0), 0);
    window_proc(nullptr, WM_MOUSEWHEEL, MAKEWPARAM(0, -WHEEL_DELTA), 0);
    EXPECT_EQ(host_control(45, 0), 0x101);

    window_proc(nullptr, WM_KEYDOWN, 'K', 1);
    testing::advance_ms(5000);
    EXPECT_EQ(host_control(45, 0), 'K') << "a key holds until it is released";
    window_proc(nullptr, WM_KEYUP, 'K', 1);
    EXPECT_EQ(host_control(45, 0), 0);
}

TEST(GameSpace, TheLetterboxedPictureMapsToTheGamesScreen) {
    struct Case {
        int32_t x, y, w, h;
        int32_t gx, gy;
        bool inside;
    };
    const Case cases[] = {
        {1280, 720, 2560, 1440, 960, 540, true},    {0, 0, 2560, 1440, 0, 0, true},
        {2559, 1439, 2560, 1440, 1919, 1079, true}, {2560, 720, 2560, 1440, -1, -1, false},
        {100, 30, 1920, 1200, -1, -1, false}, // in the 60-line bar
        {100, 60, 1920, 1200, 100, 0, true},        {100, 1139, 1920, 1200, 100, 1079, true},
        {100, 1140, 1920, 1200, -1, -1, false},     {0, 0, 0, 720, -1, -1, false},
        {10, 10, 1280, -1, -1, -1, false},
    };
    for (const Case& c : cases) {
        const GamePoint p = map_to_game_space(c.x, c.y, c.w, c.h);
        EXPECT_EQ(p.x, c.gx) << c.x << "," << c.y << " in " << c.w << "x" << c.h;
        EXPECT_EQ(p.y, c.gy) << c.x << "," << c.y << " in " << c.w << "x" << c.h;
        EXPECT_EQ(p.inside, c.inside) << c.x << "," << c.y << " in " << c.w << "x" << c.h;
    }
    // Without a window the pointer is outside.
    EXPECT_EQ(input_query_raw(0), 0xFFFFFFFFu);
    // Query 4 is the inside flag, so it answers 0 here, while a coordinate answers -1 seen as
    // unsigned.
    EXPECT_EQ(input_query_raw(4), 0u);
}

TEST_F(Controls, SlotsOutsideTheTableNameKeyZero) {
    // Valid slots run from 0 to 26. The values just beyond both ends and the extremes of int32_t
    // must give the fallback name without indexing the table.
    for (int32_t slot : {-1, 27, INT32_MIN, INT32_MAX}) EXPECT_STREQ(binding_key_name(slot), "Key");
    EXPECT_STREQ(binding_key_name(26), "Enter");
}

} // namespace
} // namespace nx::plat
