/*
 * Tests how controllers, keyboard and mouse are turned into the two players' pad states. The
 * remap, merge and mouse-stick pieces are tested directly; the rest goes through PadPoll, which
 * puts a test source in a device slot and steps the test clock 16 ms before it calls poll_input.
 * Results are read from the returned state, the published layout and player count, and the shared
 * input_activity values, which a test also writes to imitate the window thread. That state
 * outlives a test, so the fixture settles it first and tests undo the switches they set. The last
 * test injects real key events.
 */
#include "nx/dev/direct_start.h"
#include "nx/dev/picker.h"
#include "nx/plat/input_activity.h"
#include "nx/plat/pad.h"
#include "nx/plat/pad_merge.h"
#include "nx/settings/settings.h"
#include "tests/nx/plat/plat_test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>

namespace nx::plat {
namespace {

using testing::advance_ms;
using testing::device;
using testing::TestSource;

constexpr uint64_t bit(int b) {
    return uint64_t(1) << b;
}

// Every poll test starts from the default settings with one injected family
// in the Windows.Gaming.Input slot and the game window in the foreground.
class PadPoll : public ::testing::Test {
protected:
    void SetUp() override {
        testing::clear_bench_pad();
        testing::use_test_clock();
        testing::use_test_foreground(true);
        set_device_source(DeviceSlot::kGamingInput, &source_);
        nx::settings::Settings defaults;
        testing::apply_in_memory(defaults);
        advance_ms(200); // no mouse-stick velocity left from earlier tests
        poll();          // and their presses settled
    }
    void TearDown() override {
        set_device_source(DeviceSlot::kGamingInput, nullptr);
        source_.set({});
    }

    TwoPlayerPadState poll() {
        // The clock moves before the poll, so successive polls lie 16 ms apart; the mouse stick's
        // speed depends on it.
        advance_ms(16);
        TwoPlayerPadState state;
        poll_input(state);
        return state;
    }

    void choose(const char* p1, const char* p2) {
        nx::settings::Settings s;
        nx::settings::get_settings(s);
        s.P1Device = p1;
        s.P2Device = p2;
        testing::apply_in_memory(s);
    }

    TestSource source_;
};

TEST(PadMerge, RemapMovesEachFieldsSourceBit) {
    struct Case {
        uint64_t buttons;
        uint64_t map;
        uint64_t expected;
    };
    // Hex digit n of the map, counted from the low end, names the source bit of output n. In the
    // last map digits 0, 1 and 3 are 3, the bit of Y, so Y alone sets A, B and Y; digit 2 is 2, so
    // X keeps its own source.
    const Case cases[] = {
        {bit(kPadB), nx::settings::kDefaultPadMap, bit(kPadA)},
        {bit(kPadA), nx::settings::kDefaultPadMap, bit(kPadB)},
        {bit(kPadX) | bit(kPadDown), nx::settings::kDefaultPadMap, bit(kPadX) | bit(kPadDown)},
        {bit(kPadB), nx::settings::kIdentityPadMap, bit(kPadB)},
        // One source may drive two outputs; bits above 15 pass unchanged.
        {bit(kPadY) | bit(40), 0xfedcba9876543233ull,
         bit(kPadA) | bit(kPadB) | bit(kPadY) | bit(40)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(remap_buttons(c.buttons, c.map), c.expected) << std::hex << c.buttons;
}

TEST(PadMerge, LargerMagnitudeWinsAndTiesKeepTheEarlier) {
    // Per axis: 100 against -300 gives -300, -200 against 200 is a tie and stays -200, 5 against
    // -5 stays 5, and 0 against 1 gives 1. Buttons are combined with OR.
    PadState a{bit(kPadA), {100, -200, 5, 0}};
    const PadState b{bit(kPadB), {-300, 200, -5, 1}};
    merge_pad(a, b);
    EXPECT_EQ(a.buttons, bit(kPadA) | bit(kPadB));
    EXPECT_EQ(a.axes, (std::array<int32_t, 4>{-300, -200, 5, 1}));
}

TEST_F(PadPoll, DefaultMapTurnsAControllersBIntoA) {
    source_.set({device("wgi:pad", "Game Controller", bit(kPadB))});
    choose("wgi:pad", "none");
    const TwoPlayerPadState s = poll();
    EXPECT_EQ(s.pads[0].buttons, bit(kPadA));
    EXPECT_EQ(s.connected[0], 1);
}

TEST_F(PadPoll, DuplicateNamesAreNumberedInIdOrder) {
    // The source reports b before a; the list is sorted by id before the numbers are given, so a
    // becomes 1. The PlayStation name occurs once and gets no number.
    source_.set({device("wgi:b", "Game Controller"), device("wgi:a", "Game Controller"),
                 device("wgi:c", "PlayStation Controller")});
    poll();
    const std::vector<DeviceEntry> list = device_list_copy();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "wgi:a");
    EXPECT_EQ(list[0].name, "Game Controller 1");
    EXPECT_EQ(list[1].id, "wgi:b");
    EXPECT_EQ(list[1].name, "Game Controller 2");
    EXPECT_EQ(list[2].name, "PlayStation Controller");
}

TEST_F(PadPoll, AutoForcesPlayerTwoToNone) {
    source_.set({device("wgi:a", "Game Controller"), device("wgi:b", "Game Controller")});
    choose("auto", "wgi:b");
    const TwoPlayerPadState s = poll();
    EXPECT_EQ(s.connected[1], 0);
    EXPECT_EQ(connected_player_count(), 1u);
}

TEST_F(PadPoll, UnpluggedPlayerTwoDeviceReadsZeroAndNotConnected) {
    source_.set({device("wgi:a", "Game Controller", bit(kPadX))});
    choose("keyboard", "wgi:a");
    TwoPlayerPadState s = poll();
    EXPECT_EQ(s.connected[1], 1);
    EXPECT_EQ(s.pads[1].buttons, bit(kPadX));
    EXPECT_EQ(connected_player_count(), 2u);

    source_.set({});
    s = poll();
    EXPECT_EQ(s.pads[1], PadState{});
    EXPECT_EQ(s.connected[1], 0);
    // The keyboard needs no device, so player 1 stays connected with the source empty.
    EXPECT_EQ(s.connected[0], 1);
    EXPECT_EQ(connected_player_count(), 1u);

    // The same device for both players leaves player 2 out.
    source_.set({device("wgi:a", "Game Controller")});
    choose("wgi:a", "wgi:a");
    EXPECT_EQ(poll().connected[1], 0);
}

TEST_F(PadPoll, AutoFollowsThePadPressedLastButAKeyInTheSamePollWins) {
    choose("auto", "none");
    // No button is down, so the pad's arrival alone does not take player 1 from the keyboard.
    source_.set({device("wgi:a", "Game Controller", 0)});
    poll();
    EXPECT_EQ(pad_published().player1_layout.load(), kLayoutKeyboard);

    source_.set({device("wgi:a", "Game Controller", bit(kPadY), kLayoutNintendo)});
    TwoPlayerPadState s = poll();
    EXPECT_EQ(s.pads[0].buttons, bit(kPadY));
    EXPECT_EQ(pad_published().player1_layout.load(), kLayoutNintendo);

    // A held button is no new press; a key press takes player 1 back.
    input_activity().key_button_count.fetch_add(1);
    // Y is still held on the pad, but player 1 now reads the keyboard, so the pad's button does
    // not show.
    s = poll();
    EXPECT_EQ(s.pads[0].buttons, 0u);
    EXPECT_EQ(pad_published().player1_layout.load(), kLayoutKeyboard);

    // Pad and key pressed within one poll: the keyboard keeps player 1.
    source_.set({device("wgi:a", "Game Controller", bit(kPadY) | bit(kPadX), kLayoutNintendo)});
    input_activity().key_button_count.fetch_add(1);
    poll();
    EXPECT_EQ(pad_published().player1_layout.load(), kLayoutKeyboard);

    // A device that goes away while chosen falls back to the keyboard.
    source_.set({device("wgi:a", "Game Controller", bit(kPadY) | bit(kPadX) | bit(kPadA),
                        kLayoutNintendo)});
    // A is new and no key was counted since the last poll, so the pad takes player 1.
    poll();
    EXPECT_EQ(pad_published().player1_layout.load(), kLayoutNintendo);
    source_.set({});
    poll();
    EXPECT_EQ(pad_published().player1_layout.load(), kLayoutKeyboard);
}

TEST_F(PadPoll, NewPressSetsTheActiveLayoutAndHeldButtonsDoNot) {
    input_activity().active_layout.store(0);
    source_.set({device("wgi:ds", "PlayStation Controller", bit(kPadA), kLayoutPlayStation)});
    poll();
    EXPECT_EQ(input_activity().active_layout.load(), uint32_t(kLayoutPlayStation));
    // Cleared again while A is still held: a poll that took the held button for a press would
    // overwrite the 0.
    input_activity().active_layout.store(0);
    poll();
    EXPECT_EQ(input_activity().active_layout.load(), 0u);
}

TEST_F(PadPoll, XInputIsReadOnlyWhenGamingInputDidNotStart) {
    TestSource dualsense, xinput;
    dualsense.set({device("hid:1", "DualSense", 0, kLayoutDualSense)});
    xinput.set({device("xinput:0", "Xbox Controller 1")});
    set_device_source(DeviceSlot::kDualSense, &dualsense);
    set_device_source(DeviceSlot::kXInput, &xinput);
    poll();
    // The Gaming Input source is handed the number of DualSense pads, so the DualSense slot has to
    // be read before it.
    EXPECT_EQ(source_.last_context.dualsense_count, 1u);
    EXPECT_EQ(xinput.calls, 0);
    source_.started = false;
    poll();
    EXPECT_EQ(xinput.calls, 1);
    const std::vector<DeviceEntry> list = device_list_copy();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "hid:1");
    EXPECT_EQ(list[1].id, "xinput:0");
    set_device_source(DeviceSlot::kDualSense, nullptr);
    set_device_source(DeviceSlot::kXInput, nullptr);
}

TEST_F(PadPoll, SwapSticksExchangesTheDevicesStickPairs) {
    DeviceEntry d = device("wgi:a", "Game Controller");
    d.axes = {1, 2, 3, 4};
    source_.set({d});
    nx::settings::Settings s;
    nx::settings::get_settings(s);
    s.P1Device = "wgi:a";
    s.player1.SwapSticks = true;
    testing::apply_in_memory(s);
    // Whole pairs change places, (1,2) with (3,4); neither the signs nor the order within a pair
    // is touched.
    EXPECT_EQ(poll().pads[0].axes, (std::array<int32_t, 4>{3, 4, 1, 2}));
}

TEST_F(PadPoll, WhileThePickerSuppressesInputThePadsAreZeroAndTheFlagsStay) {
    source_.set({device("wgi:a", "Game Controller", bit(kPadX))});
    choose("keyboard", "wgi:a");
    // F8 follows the devmenu setting, which the test's settings leave off.
    static constexpr nx::dev::PickerSurroundings devmenu_on{
        [] { return true; }, [] { return false; }, [] { return false; }};
    nx::dev::set_picker_surroundings_for_test(&devmenu_on);
    LRESULT result = 0;
    ASSERT_TRUE(nx::dev::picker_window_hook(nullptr, WM_KEYDOWN, VK_F8, 0, &result));
    ASSERT_TRUE(nx::dev::input_suppressed());
    // Input left over from before the poll: it has to be consumed, or the key code and the 50
    // counts would still be waiting once suppression ends.
    input_activity().last_input_code.store('W');
    input_activity().raw_mouse_dx.store(50);
    const TwoPlayerPadState s = poll();
    EXPECT_EQ(s.pads[1], PadState{});
    EXPECT_EQ(s.connected[0], 1);
    EXPECT_EQ(s.connected[1], 1);
    EXPECT_EQ(pad_published().any_buttons.load(), 0u);
    EXPECT_EQ(input_activity().last_input_code.load(), 0u);
    EXPECT_EQ(input_activity().raw_mouse_dx.load(), 0);
    nx::dev::picker_window_hook(nullptr, WM_KEYDOWN, VK_F8, 0, &result);
    nx::dev::set_picker_surroundings_for_test(nullptr);
    Sleep(200); // the suppression outlasts the overlay by 180 ms
}

TEST_F(PadPoll, SharedInputMergesEveryDeviceIntoPlayerOne) {
    DeviceEntry a = device("wgi:a", "Game Controller", bit(kPadX));
    a.axes = {1000, 0, 0, 0};
    DeviceEntry b = device("wgi:b", "Game Controller", bit(kPadY));
    b.axes = {-2000, 0, 0, 0};
    source_.set({a, b});
    choose("keyboard", "none");
    pad_published().shared_input.store(true);
    const TwoPlayerPadState s = poll();
    pad_published().shared_input.store(false);
    // Player 1 chose the keyboard, yet both pads feed it. On the left x axis -2000 beats 1000 by
    // magnitude.
    EXPECT_EQ(s.pads[0].buttons, bit(kPadX) | bit(kPadY));
    EXPECT_EQ(s.pads[0].axes[kLeftX], -2000);
}

// Raw mouse counts fed as the window thread would, one poll every `dt_ms`.
struct MouseRun {
    MouseStick stick;
    uint64_t now = 1'000'000'000;
    int32_t x = 0, y = 0;
    void step(double dx, double dy, uint64_t dt_ms) {
        now += dt_ms * 1'000'000;
        stick.update(dx, dy, now, x, y);
    }
};

TEST(MouseStick, FullDeflectionNearTwoThousandFiveHundredCountsPerSecond) {
    MouseRun run;
    run.step(0, 0, 7);
    // 18 counts in 7 ms is 18000/7 a second, which the scale of 7/18000 turns into 1.0; 9 counts
    // give half, near 16383. The 700 ms of steps are about 39 time constants of 18 ms, so the
    // smoothed speed has settled.
    for (int i = 0; i < 100; ++i) run.step(18, 18, 7); // 2,571 counts per second
    EXPECT_GE(run.x, 32700);
    EXPECT_LE(run.y, -32700) << "mouse down is stick down";
    MouseRun half;
    half.step(0, 0, 7);
    for (int i = 0; i < 100; ++i) half.step(9, 0, 7);
    EXPECT_NEAR(half.x, 32767 / 2, 40);
}

TEST(MouseStick, DecaysWithAnEighteenMillisecondTimeConstantAndResetsAfterAGap) {
    MouseRun run;
    run.step(0, 0, 7);
    for (int i = 0; i < 100; ++i) run.step(9, 0, 7);
    const double before = run.x;
    // One time constant without motion leaves 1/e: about 16383 falls to 6027.
    run.step(0, 0, 18);
    EXPECT_NEAR(run.x, before / std::exp(1.0), 2.0);
    // Decay alone would leave about 22 after 101 ms, so exactly 0 shows the reset.
    run.step(0, 0, 101);
    EXPECT_EQ(run.x, 0);
    run.step(5, 0, 16); // the gap left no velocity behind
    // 5 counts in 16 ms is 312.5 a second, or 3982 on the axis; one 16 ms step reaches 59% of it,
    // about 2345.
    EXPECT_NEAR(run.x, (1 - std::exp(-16.0 / 18)) * 5 / 0.016 * 7 / 18000 * 32767, 2.0);
}

TEST_F(PadPoll, MouseMotionCountsOnlyInTheForeground) {
    poll();
    input_activity().raw_mouse_dx.store(100);
    testing::use_test_foreground(false);
    EXPECT_EQ(poll().pads[0].axes[kRightX], 0);
    // Otherwise the 100 counts moved in the background would swing the stick when the window
    // returns.
    EXPECT_EQ(input_activity().raw_mouse_dx.load(), 0) << "taken even when unused";
    testing::use_test_foreground(true);
    input_activity().raw_mouse_dx.store(100);
    EXPECT_GT(poll().pads[0].axes[kRightX], 0);
}

// The stick's velocity decays over about 90 ms; none of it may reach the
// pads once the window has gone to the background.
TEST_F(PadPoll, TheMouseStickRestsAtOnceInTheBackground) {
    choose("keyboard", "none");
    for (int i = 0; i < 5; ++i) {
        input_activity().raw_mouse_dx.store(40);
        input_activity().raw_mouse_dy.store(-40);
        ASSERT_GT(poll().pads[0].axes[kRightX], 0);
    }
    testing::use_test_foreground(false);
    // No counts arrive here, and 16 ms of decay alone would keep 41% of the deflection, so 0 shows
    // the stick is cut off at once.
    const TwoPlayerPadState away = poll();
    EXPECT_EQ(away.pads[0].axes[kRightX], 0);
    EXPECT_EQ(away.pads[0].axes[kRightY], 0);
}

} // namespace
} // namespace nx::plat

namespace nx::plat {
namespace {

void key(BYTE code, bool down) {
    // This injects into the system's own key state, so a key pressed by a test has to be released
    // by it too.
    keybd_event(code, 0, down ? 0 : KEYEVENTF_KEYUP, 0);
}

// Enter is the default third key of A.
TEST_F(PadPoll, EnterCountsNeitherWithAltDownNorBeforeTheShortcutsEnterIsReleased) {
    choose("keyboard", "none");
    key(VK_RETURN, true);
    // The high bit means the key is down now. Where injection has no effect the test lets go of
    // Enter and skips.
    if (!(GetAsyncKeyState(VK_RETURN) & 0x8000)) {
        key(VK_RETURN, false);
        GTEST_SKIP() << "injected keys do not reach the key state here";
    }
    EXPECT_EQ(poll().pads[0].buttons & bit(kPadA), bit(kPadA));
    key(VK_MENU, true);
    EXPECT_EQ(poll().pads[0].buttons & bit(kPadA), 0u);
    key(VK_MENU, false);
    input_activity().alt_enter_latch.store(true); // as Alt+Enter leaves it
    // Alt is up again, but the latch keeps the held Enter from counting.
    EXPECT_EQ(poll().pads[0].buttons & bit(kPadA), 0u);
    key(VK_RETURN, false);
    // The poll that sees Enter released clears the latch, so the next press counts as A.
    poll();
    EXPECT_FALSE(input_activity().alt_enter_latch.load());
    key(VK_RETURN, true);
    EXPECT_EQ(poll().pads[0].buttons & bit(kPadA), bit(kPadA));
    key(VK_RETURN, false);
}

} // namespace
} // namespace nx::plat
