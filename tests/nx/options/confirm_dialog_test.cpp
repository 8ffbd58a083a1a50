// The host's grafts on the game's message dialog against a dialog object in
// the fake game's memory: the pointer's bands and clicks, the highlight move,
// the host texts and countdown, the keep question's own cancel, the 30 Hz
// gate and the pointer capture of messages 25 and 58.
#include "guest/options_fake.h"
#include "guest/options_fake_page.h"
#include "nx/options/confirm_dialog.h"
#include "nx/options/guest_call.h"
#include "nx/options/guest_words.h"
#include "nx/options/pad.h"
#include "nx/options/pc_page.h"
#include "nx/options/pc_page_state.h"
#include "nx/options/slot_text.h"
#include "nx/settings/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace nx::options;
namespace fk = nx::options::fake;
// Base address of the fake dialog. The tests read and write its fields in guest memory as D plus a
// field offset, the same place the host code under test looks.
constexpr uint64_t D = fk::kDialog;

// The host code keeps its dialog and page state in globals, and the fake game is global too, so
// each test starts from a reset fake and TearDown puts the host side back. Without that, a
// remembered countdown or a modal flag would carry into the next test.
class ConfirmDialog : public ::testing::Test {
protected:
    void SetUp() override {
        fk::reset();
        fk::reset_page();
        confirm_dialog_state() = {};
        // The second argument is the number of choices: two for message 37, three for 25 and one
        // for 12. The bands under the pointer and the valid highlight indices follow from it.
        fk::set_message(37, 2, true);
        fk::set_message(25, 3, false);
        fk::set_message(12, 1, true);
    }
    void TearDown() override {
        // Drops every modal flag, so a capture test that stops halfway cannot leave the pointer
        // freed for later tests.
        nx::settings::set_ui_modal_flags(~0u, false);
        pc_page_state() = {};
        confirm_dialog_state() = {};
        fk::uninstall();
    }
    // A dialog shown for `frames` frames on `message`, choice `choice`.
    static void show(uint32_t message, uint32_t frames, int32_t choice = 0, float offset = 0) {
        // Builds the shown dialog by writing its fields directly. The pointer setup runs after the
        // fields are in place, and the call log is cleared last, so a test counts only the calls
        // its own steps cause.
        write<uint64_t>(D + kDialogType, kStandardDialogType);
        write<uint32_t>(D + kDialogState, 4);
        write<uint32_t>(D + kDialogMessage, message);
        write<float>(D + kDialogOffsetY, offset);
        write<uint32_t>(D + kDialogTakesInput, 1);
        write<uint32_t>(D + kDialogShownFrames, frames);
        write<int32_t>(D + kDialogChoice, choice);
        confirm_dialog_pointer(&fk::caller(), message);
        fk::calls().clear();
    }
    // Runs one frame of pointer input. The argument is the pressed word the game saw, and the
    // result is the word the dialog goes on to act on, with bits removed or added by the host.
    static uint32_t input(uint32_t pressed = 0) {
        return confirm_dialog_pointer_input(&fk::caller(), D, pressed);
    }
    static int32_t choice() { return read<int32_t>(D + kDialogChoice); }
    // Collects the first argument of every play-sound call since the log was last cleared, in
    // order, so comparing with a one-element vector also proves that the sound played just once.
    static std::vector<uint64_t> sounds() {
        std::vector<uint64_t> out;
        for (const auto& c : fk::calls())
            if (c.address == kPlaySound) out.push_back(c.x[0]);
        return out;
    }
};

// With A 0, band 0 runs from 297.75 to 332.25, so row 298 is its first and 332 its last, and 333
// falls to choice 1. In the rows where the pointer should have no effect, the initial choice
// equals the wanted one. The two off-range rows do point into band 0, for example (600 + 210) x
// 1.5 = 1215 against y 1216, so it is the offset that switches the pointer off.
TEST_F(ConfirmDialog, HoverPicksTheBandUnderThePointerInSinglePrecision) {
    struct Case {
        uint32_t message;
        float offset;
        int32_t x, y;
        int32_t initial, want;
    } cases[] = {
        // Y = (A + 191 + 19) x 1.5; band k is Y + 34.5k - 17.25 up to, not
        // including, Y + 34.5k + 17.25. A 0: Y 315.
        {37, 0.0f, 900, 298, 1, 0},
        {37, 0.0f, 900, 297, 1, 1},
        {37, 0.0f, 900, 332, 1, 0},
        {37, 0.0f, 900, 333, 0, 1},
        // A 0.5: Y + 17.25 is exactly 333, the first row of choice 1.
        {37, 0.5f, 900, 333, 0, 1},
        {37, 0.5f, 900, 332, 1, 0},
        // The third band is message 25's alone.
        {37, 0.0f, 900, 367, 0, 0},
        {25, 0.0f, 700, 367, 0, 2},
        {25, 0.0f, 700, 402, 0, 0},
        // Narrow and wide x ranges, ends included.
        {37, 0.0f, 847, 298, 1, 1},
        {37, 0.0f, 1082, 298, 1, 1},
        {25, 0.0f, 642, 298, 1, 0},
        {25, 0.0f, 1288, 298, 1, 1},
        // A dialog placed off its range: the pointer does nothing.
        {37, 600.0f, 900, 1216, 1, 1},
        {37, -101.0f, 900, 164, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.message) + " A " + std::to_string(c.offset) + " x " +
                     std::to_string(c.x) + " y " + std::to_string(c.y));
        confirm_dialog_state() = {};
        show(c.message, 20, c.initial, c.offset);
        fk::move_to(c.x, c.y);
        // Hover alone answers nothing, and keys pass through.
        EXPECT_EQ(input(kDown), kDown);
        EXPECT_EQ(choice(), c.want);
    }
    // The same point picked choice 0 in the first table row. Here the flag says it lies outside
    // the picture, and it is set again after the move so that it holds when the input runs. The
    // highlight must stay at 1.
    show(37, 20, 1, 0.0f);
    fk::point(900, 298, false); // outside the picture
    fk::move_to(900, 298);
    fk::point(900, 298, false);
    EXPECT_EQ(input(), 0u);
    EXPECT_EQ(choice(), 1);
}

// Row 340 lies in band 1, from 332.25 to 366.75. The click moves the highlight there on either
// frame count, but on frame 14 the Confirm bit is taken out of the word, so an early click selects
// without answering.
TEST_F(ConfirmDialog, ALeftClickAnswersOnlyFromTheFifteenthFrame) {
    // Pins the random source so that the phase word checked below can be compared with an exact
    // value.
    fk::page_script().random_value = 1234;
    for (uint32_t frames : {14u, 15u}) {
        SCOPED_TRACE(frames);
        confirm_dialog_state() = {};
        show(37, frames, 0);
        fk::point(900, 340);
        fk::page_script().reads[45] = 1; // the game also sees Confirm from the button
        fk::click();
        const uint32_t word = input(kConfirm);
        EXPECT_EQ(word, frames >= 15 ? kConfirm : 0u);
        EXPECT_EQ(choice(), 1);
        EXPECT_EQ(read<uint32_t>(D + kDialogFading), 1u);
        // The highlight and phase fields hold one 4-byte word per choice, so an offset of 4
        // reaches choice 1.
        EXPECT_EQ(read<uint32_t>(D + kDialogHighlighted + 4), 1u);
        EXPECT_EQ(read<uint32_t>(D + kDialogPhase + 4), 34u);
        EXPECT_EQ(fk::count_calls(kDialogChoiceVisuals), 1u);
        EXPECT_EQ(sounds(), std::vector<uint64_t>{3002});
    }
}

// On the two-choice message the Back bit never comes through: it is removed, the highlight goes to
// choice 1, and from frame 15 Confirm takes its place to answer No. The Up bit shows that
// unrelated keys survive the exchange.
TEST_F(ConfirmDialog, ARightClickMovesYesToNoAndAnswersNoOnceReady) {
    for (uint32_t frames : {3u, 15u}) {
        SCOPED_TRACE(frames);
        confirm_dialog_state() = {};
        show(37, frames, 0);
        fk::page_script().reads[45] = 2;
        // The right button is a running count, so adding one makes a new click on each turn of the
        // loop, where setting a fixed value would not.
        fk::script().query[6] += 1;
        EXPECT_EQ(input(kBack | kUp), frames >= 15 ? (kConfirm | kUp) : kUp);
        EXPECT_EQ(choice(), 1);
        EXPECT_EQ(sounds(), std::vector<uint64_t>{3002});
    }
    // Message 25 takes a right click as Back, and its highlight stays.
    confirm_dialog_state() = {};
    show(25, 20, 0);
    fk::script().query[6] += 1;
    EXPECT_EQ(input(), kBack);
    EXPECT_EQ(choice(), 0);
    // A one-choice message is not the pointer's.
    show(12, 20, 0);
    fk::script().query[6] += 1;
    EXPECT_EQ(input(kConfirm), kConfirm);
}

TEST_F(ConfirmDialog, SelectChoiceIgnoresOutOfRangeAndSameIndex) {
    show(37, 20, 0);
    // For message 37 the valid indices are 0 and 1, so -1 and 2 are out of range and 0 is already
    // highlighted. None of them may change the choice or play the move sound.
    for (int32_t index : {-1, 2, 0}) confirm_dialog_select_choice(&fk::caller(), D, index);
    EXPECT_EQ(choice(), 0);
    // A choice of -1 is what a cancelled dialog holds. Selecting must not overwrite it, or the
    // cancel would turn into an answer.
    write<int32_t>(D + kDialogChoice, -1);
    confirm_dialog_select_choice(&fk::caller(), D, 1);
    EXPECT_EQ(choice(), -1);
    EXPECT_TRUE(sounds().empty());
    // Index 2, refused above, is valid here because message 25 has three choices. The limit comes
    // from the message and is not a fixed two.
    show(25, 20, 1);
    confirm_dialog_select_choice(&fk::caller(), D, 2);
    EXPECT_EQ(choice(), 2);
}

TEST_F(ConfirmDialog, HostLinesByKind) {
    const std::u16string countdown = u"Display settings revert in 15 seconds.";
    struct Case {
        int32_t kind, keep;
        std::u16string first, second;
    } cases[] = {
        {0, 1, u"Keep these display settings?", countdown},
        {1, 0, u"Are you sure you want to leave the game?", u""},
        {2, 0, u"Discard these binding changes?", u""},
        {3, 0, u"Do you want to save these controls?", u""},
        {4, 0, u"Save all settings?", u""},
        {5, 1, u"Save all settings and keep these display settings?", countdown},
        {9, 0, u"Do you want to save these controls?", u""},
    };
    pc_page_state().revert_deadline = 15000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // A string cannot be built from a null pointer, so kinds without a second line have to
        // return an empty text. Null is kept for the case where the host has no line at all, as
        // with kind 0 and keep 0.
        EXPECT_EQ(std::u16string(host_dialog_line(c.kind, c.keep, 0)), c.first);
        EXPECT_EQ(std::u16string(host_dialog_line(c.kind, c.keep, 1)), c.second);
    }
    EXPECT_EQ(host_dialog_line(0, 0, 0), nullptr);

    // In the build, only message 37 with a kind or keep set takes them.
    write<uint32_t>(D + kDialogMessage, 37);
    EXPECT_EQ(confirm_dialog_line(&fk::caller(), D, 0), 0u);
    pc_page_state().dialog_kind = 5;
    pc_page_state().keep_dialog = 1;
    const uint64_t second = confirm_dialog_line(&fk::caller(), D, 1);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(fk::made_texts().back(), countdown);
    EXPECT_EQ(confirm_dialog_state().countdown_line, second);
    EXPECT_EQ(confirm_dialog_state().countdown_seconds, 15);
    // The kind and keep words are still set here, so the message number alone makes the host
    // decline.
    write<uint32_t>(D + kDialogMessage, 25);
    EXPECT_EQ(confirm_dialog_line(&fk::caller(), D, 0), 0u);
}

// Seconds are rounded up from the time left: at 999 ms, 14001 ms remain and the line still says
// 15, at 1000 ms exactly 14000 remain and it says 14. Each new text is a new game object, so the
// old one has to be released when it is replaced.
TEST_F(ConfirmDialog, TheCountdownLineIsRemadeOnlyWhenTheSecondsChange) {
    PcPageState& s = pc_page_state();
    s.keep_dialog = 1;
    s.dialog_kind = 5;
    s.revert_deadline = 15000;
    // Status 2 means the change still waits for an answer. With status 0 the countdown would
    // cancel the question instead of updating it.
    fk::page_script().reads[33] = 2;
    show(37, 20, 0);
    const uint64_t first = confirm_dialog_line(&fk::caller(), D, 1);
    write<uint64_t>(D + kDialogSecondLine, first);
    const size_t made = fk::made_texts().size();
    for (uint64_t now : {0u, 999u}) {
        fk::page_script().now_ms = now;
        confirm_dialog_countdown(&fk::caller(), D);
    }
    EXPECT_EQ(fk::made_texts().size(), made);
    fk::page_script().now_ms = 1000;
    // A failed creation must leave the old line in place and must not record the new second as
    // shown, so that the next call at the same time tries again.
    fk::page_script().factory_null = true;
    confirm_dialog_countdown(&fk::caller(), D);
    EXPECT_EQ(read<uint64_t>(D + kDialogSecondLine), first) << "kept while no object is made";
    fk::page_script().factory_null = false;
    confirm_dialog_countdown(&fk::caller(), D);
    EXPECT_EQ(fk::made_texts().back(), u"Display settings revert in 14 seconds.");
    EXPECT_NE(read<uint64_t>(D + kDialogSecondLine), first);
    EXPECT_EQ(fk::released_objects(), std::vector<uint64_t>{first});
    fk::page_script().now_ms = 14000;
    confirm_dialog_countdown(&fk::caller(), D);
    EXPECT_EQ(fk::made_texts().back(), u"Display settings revert in 1 seconds.");
    EXPECT_EQ(read<uint32_t>(D + kDialogTimedClose), 0u);
}

TEST_F(ConfirmDialog, ARevertedChangeClosesTheShownKeepQuestionWhicheverTaskRanFirst) {
    for (bool page_first : {false, true}) {
        SCOPED_TRACE(page_first);
        confirm_dialog_state() = {};
        PcPageState& s = pc_page_state();
        s.keep_dialog = 1;
        s.dialog_kind = 5;
        fk::page_script().reads[33] = 0;
        show(37, 40, 0);
        // The previous turn left this word at 2, which would make the dialog look as if it were
        // already closing.
        write<uint32_t>(D + kDialogTimedClose, 0);
        // In this order the keep word is already cleared when the dialog's task runs, so the
        // dialog has to learn of the revert from the withdrawal. In the other order it reads
        // status 0 itself. Both must end in the same fields and one cancel sound.
        if (page_first) {
            // The page read status 0 first and let its question go.
            s.keep_dialog = 0;
            s.dialog_kind = 0;
            withdraw_keep_question();
        }
        confirm_dialog_countdown(&fk::caller(), D);
        EXPECT_EQ(sounds(), std::vector<uint64_t>{3022});
        EXPECT_EQ(choice(), -1);
        EXPECT_EQ(read<uint32_t>(D + kDialogTimedClose), 2u);
        EXPECT_EQ(read<uint32_t>(D + kDialogCloseCounter), 0u);
        EXPECT_EQ(read<float>(D + kDialogCloseWord), 2.0f);
        // Once closing, it does not cancel again.
        fk::calls().clear();
        confirm_dialog_countdown(&fk::caller(), D);
        EXPECT_TRUE(sounds().empty());
    }
}

// A result of 1 holds the dialog for this frame. That takes a high rate, no tick and a gated
// message together: 12 and 95 are held, while 37, 48 and 96 run on every frame.
TEST_F(ConfirmDialog, TheTickGateHoldsOnlyGatedMessagesOnANoTickFrame) {
    struct Case {
        uint32_t message;
        int high_rate;
        uint32_t tick;
        uint32_t want;
    } cases[] = {
        {12, 1, 0, 1}, {12, 1, 1, 0}, {12, 0, 0, 0}, {37, 1, 0, 0},
        {48, 1, 0, 0}, {96, 1, 0, 0}, {95, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        show(c.message, 20);
        fk::gates() = {c.high_rate, c.tick, false};
        EXPECT_EQ(dialog_tick_gate(D), c.want);
    }
    fk::gates() = {1, 0, false};
    // Message 12 would be held under these gates. Each check below changes one field, first the
    // state and then the type, to show that either alone lets the dialog run.
    show(12, 20);
    write<uint32_t>(D + kDialogState, 5);
    EXPECT_EQ(dialog_tick_gate(D), 0u);
    write<uint32_t>(D + kDialogState, 4);
    write<uint64_t>(D + kDialogType, 0x1234);
    EXPECT_EQ(dialog_tick_gate(D), 0u);
}

TEST_F(ConfirmDialog, MessagesTwentyFiveAndFiftyEightFreeThePointerAndGiveItBackOnce) {
    for (uint32_t message : {25u, 58u}) {
        SCOPED_TRACE(message);
        fk::page_script().log.clear();
        show(message, 0);
        // Capture runs once a frame, so each state is visited twice. While the dialog is shown,
        // control 46 is written with 0 both times, and after it leaves state 4 it is written with
        // 1 only the first time. A repeated 1 could take the pointer back from whatever freed it
        // next.
        confirm_dialog_capture(D);
        confirm_dialog_capture(D);
        EXPECT_TRUE(nx::settings::ui_modal_active());
        write<uint32_t>(D + kDialogState, 5);
        confirm_dialog_capture(D);
        confirm_dialog_capture(D);
        EXPECT_FALSE(nx::settings::ui_modal_active());
        EXPECT_EQ(fk::control_writes(), (std::vector<std::pair<uint32_t, int32_t>>{{46, 1}}));
        size_t releases = 0;
        for (const auto& c : fk::page_script().log) releases += c.code == 46 && c.argument == 0;
        EXPECT_EQ(releases, 2u);
    }
    show(37, 0);
    fk::page_script().log.clear();
    confirm_dialog_capture(D);
    EXPECT_TRUE(fk::page_script().log.empty());
}

} // namespace
