// The bindings editor against the fake game's page, a scripted window
// answering the host controls: opening for the selected player, captures of
// keys and controller buttons, the pointer's rows, marks, wheel and buttons,
// the cursor's steps and leaving.
#include "guest/options_fake.h"
#include "guest/options_fake_page.h"
#include "nx/options/bindings_editor.h"
#include "nx/options/confirm_dialog.h"
#include "nx/options/display_apply.h"
#include "nx/options/guest_call.h"
#include "nx/options/pad.h"
#include "nx/options/pc_page.h"
#include "nx/options/pc_page_input.h"
#include "nx/options/pc_page_state.h"
#include "nx/settings/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace nx::options;
namespace fk = nx::options::fake;
using Writes = std::vector<std::pair<uint32_t, int32_t>>;

// Drives the editor frame by frame against scripted answers. A test places inputs through reads()
// and the pad words, runs frame(), then checks the page state and the controls written. Both the
// fake game and the page state outlive a single test, so SetUp and TearDown must clear them.
class BindingsEditor : public ::testing::Test {
protected:
    void SetUp() override {
        fk::reset();
        fk::reset_page();
        fk::page_word(kPageContext) = 0;
        // Step 2 makes the main step open the page. Tab 2 in phase 4 then puts it on the Controls
        // tab, and the logs are cleared last so that tests see only their own writes and calls.
        fk::page_word(kPageStep) = 2;
        fk::run_main_step();
        fk::page_word(kPageTab) = 2;
        fk::page_word(kPagePhase) = 4;
        clear_logs();
    }
    void TearDown() override {
        // The modal flags and the page state are global, so an editor or dialog left open here
        // would carry over into the next test.
        nx::settings::set_ui_modal_flags(~0u, false);
        pc_page_state() = {};
        fk::uninstall();
    }
    // Scripted values by control code: reads() holds what a query returns, while answers() holds
    // what a write returns, where 0 means the write was refused.
    static std::map<uint32_t, int64_t>& reads() { return fk::page_script().reads; }
    static std::map<uint32_t, int64_t>& answers() { return fk::page_script().answers; }
    static void clear_logs() {
        fk::page_script().log.clear();
        fk::calls().clear();
    }
    // One page frame with these buttons pressed, this key or pointer button
    // down and these controller buttons held.
    static int32_t frame(uint32_t pressed = 0, int64_t key = 0, int64_t buttons = 0) {
        fk::pad_word(4) = pressed;
        reads()[45] = key;
        reads()[36] = buttons;
        const int32_t r = pc_page_apply(&fk::caller(), fk::kPcPage);
        fk::pad_word(4) = 0;
        return r;
    }
    // The editor open for `player` on `column`, its release wait over.
    static void open_editor(int32_t player = 0, int64_t column = 0) {
        pc_page_state().selected_player = player;
        reads()[44] = column;
        open_bindings_editor(&fk::caller());
        ASSERT_EQ(pc_page_state().editor_open, 1);
        ASSERT_EQ(frame(), 1);
        ASSERT_EQ(pc_page_state().wait_release, 0);
        clear_logs();
    }
    // The first argument of each dialog opened since the last clear_logs(), in order, so that the
    // size also tells how often the editor asked.
    static std::vector<uint64_t> questions() {
        std::vector<uint64_t> out;
        for (const auto& c : fk::calls())
            if (c.address == kDialogOpen) out.push_back(c.x[0]);
        return out;
    }
    static const PcPageState& s() { return pc_page_state(); }
    // The D-pad held with its trigger-and-repeat bits.
    static void dpad(uint32_t bits) {
        fk::pad_word(0) = bits;
        fk::pad_word(24) = bits;
    }
};

TEST_F(BindingsEditor, OpensTheEditForTheSelectedPlayerAfterSelectingIt) {
    fk::script().query[2] = 4;
    fk::script().query[3] = 9;
    reads()[44] = 3; // a controller is the active device
    pc_page_state().selected_player = 1;
    pc_page_state().editor_message = kBindingRefusedText;
    open_bindings_editor(&fk::caller());
    // The player must be chosen before the edit begins: control 107 takes the player counted from
    // 1, so selected player 1 is written as 2, and control 100 then starts the edit.
    EXPECT_EQ(fk::control_writes(), (Writes{{107, 2}, {100, 1}}));
    EXPECT_EQ(s().editor_open, 1);
    EXPECT_EQ(s().wait_release, 1);
    EXPECT_EQ(s().settle, 2);
    EXPECT_EQ(s().editor_column, 1u);
    EXPECT_EQ(s().editor_message, nullptr);
    // The pointer's counters at opening are kept as baselines, so moves and clicks made before the
    // editor opened do not count as input to it.
    EXPECT_EQ(s().editor_move_baseline, 4);
    EXPECT_EQ(s().editor_click_baseline, 9);
    ASSERT_EQ(fk::count_calls(kPlaySound), 1u);
    EXPECT_EQ(fk::calls().back().x[0], kEditorOpenSound);
    EXPECT_TRUE(fk::caller_unchanged());

    // The store refusing the edit leaves the editor closed, and silent.
    pc_page_state() = {};
    // Wiping the state also forgot which page is active, so it is put back before the second
    // opening.
    pc_page_state().active_page = fk::kPcPage;
    clear_logs();
    answers()[100] = 0;
    open_bindings_editor(&fk::caller());
    EXPECT_EQ(s().editor_open, 0);
    EXPECT_EQ(fk::count_calls(kPlaySound), 0u);
}

TEST_F(BindingsEditor, TheReleaseWaitWaitsForEveryInput) {
    pc_page_state().selected_player = 0;
    open_bindings_editor(&fk::caller());
    pc_page_state().last_right = 1;
    struct Held {
        uint32_t pressed;
        int64_t key;
        int64_t buttons;
    };
    // Each case holds a single kind of input, a pad button, a key or a controller button, to show
    // that one alone keeps the wait going.
    for (const Held& h : {Held{kConfirm, 0, 0}, Held{0, 13, 0}, Held{0, 0, 4}}) {
        const auto [pressed, key, buttons] = h;
        fk::pad_word(0) = pressed; // held
        EXPECT_EQ(frame(pressed, key, buttons), 1);
        fk::pad_word(0) = 0;
        EXPECT_EQ(s().wait_release, 1);
        EXPECT_EQ(s().capture_state, 0) << "a held Confirm starts nothing";
    }
    EXPECT_EQ(frame(), 1);
    EXPECT_EQ(s().wait_release, 0);
    // The frame that ends the wait also forgets the remembered right button, so a later right
    // press counts as new.
    EXPECT_EQ(s().last_right, 0);
    EXPECT_EQ(fk::control_writes().size(), 2u) << "only the open's own controls";
}

TEST_F(BindingsEditor, AKeyHeldWhenTheCaptureStartsIsNotTakenTheNextPressBinds) {
    open_editor();
    // Row 0 is no action, so a row's action is at first one less than the row. A key binding is
    // written to control 64 plus the action: row 3 is action 2, control 66.
    pc_page_state().editor_row[0] = 3; // action 2
    EXPECT_EQ(frame(kConfirm, 'K'), 1);
    EXPECT_EQ(s().capture_state, 1);
    EXPECT_EQ(frame(0, 'K'), 1);
    EXPECT_EQ(frame(0, 'K'), 1);
    EXPECT_EQ(fk::control_writes(), Writes{}) << "the key held when it began";
    // An empty frame must come between the confirm and the binding key. It sets capture_released,
    // and until then a key that is down is taken for the one that started the capture.
    EXPECT_EQ(frame(0, 0), 1);
    EXPECT_EQ(s().capture_released, 1);
    EXPECT_EQ(frame(0, 'L'), 1);
    EXPECT_EQ(fk::control_writes(), (Writes{{66, 'L'}}));
    // Capture state 1 waits for an input; state 2 has taken one and waits for its release. Without
    // state 2, the 'M' below would bind as well.
    EXPECT_EQ(s().capture_state, 2);
    EXPECT_EQ(s().editor_message, nullptr);
    // Held on, the taken key binds nothing more; its release ends the capture.
    EXPECT_EQ(frame(0, 'L'), 1);
    EXPECT_EQ(frame(0, 'M'), 1);
    EXPECT_EQ(fk::control_writes().size(), 1u);
    EXPECT_EQ(frame(0, 0), 1);
    EXPECT_EQ(s().capture_state, 0);
}

TEST_F(BindingsEditor, TheMouseRowsBindTheirOwnActions) {
    open_editor();
    // The mouse rows do not follow the row-minus-one rule. Action 21 gives control 64 + 21 = 85,
    // and the right button arrives as key code 2.
    pc_page_state().editor_row[0] = 14; // "Cancel (Mouse)", action 21
    frame(kConfirm);
    frame();
    frame(0, 2);
    EXPECT_EQ(fk::control_writes(), (Writes{{85, 2}}));
}

TEST_F(BindingsEditor, TwoPadButtonsBindNothingReleasingOneBindsTheOther) {
    open_editor(0, 1);
    pc_page_state().editor_row[1] = 5; // action 4
    frame(kConfirm);
    frame();
    // 0x0c0 has bits 6 and 7 set. With two buttons down the choice is ambiguous, so nothing is
    // written and the capture keeps waiting.
    EXPECT_EQ(frame(0, 0, 0x0c0), 1);
    EXPECT_EQ(fk::control_writes(), Writes{});
    EXPECT_EQ(s().capture_state, 1);
    // Bits above the twelve buttons are not a button.
    EXPECT_EQ(frame(0, 0, 0x1080), 1);
    EXPECT_EQ(fk::control_writes(), (Writes{{20, 8}}));
    EXPECT_EQ(s().capture_state, 2);
}

TEST_F(BindingsEditor, AKeyPressedAfterReleaseGivesUpAControllerCapture) {
    open_editor(0, 1);
    pc_page_state().editor_row[1] = 1;
    frame(kConfirm, 13); // Enter, still down in the next frames
    ASSERT_EQ(s().capture_state, 1);
    frame(0, 13);
    EXPECT_EQ(s().capture_state, 1) << "the key that confirmed is no answer";
    frame(0, 0);
    // Once everything has been released, a key cancels the controller capture. The release wait
    // that follows keeps this same key from acting on the editor, which stays open.
    frame(0, 'K');
    EXPECT_EQ(s().capture_state, 0);
    EXPECT_EQ(s().wait_release, 1);
    EXPECT_EQ(s().editor_open, 1);
    EXPECT_EQ(fk::control_writes(), Writes{});
    // A controller button still binds in a capture of its own.
    frame();
    frame(kConfirm);
    frame();
    frame(0, 0, 0x4);
    EXPECT_EQ(fk::control_writes(), (Writes{{16, 3}}));
}

TEST_F(BindingsEditor, ARefusedBindingSaysSoAndKeepsTheCaptureTaken) {
    open_editor();
    pc_page_state().editor_row[0] = 1;
    // A 0 from control 64 refuses the binding for action 0. The attempt still appears in the write
    // log, which is why one write is expected below.
    answers()[64] = 0;
    frame(kConfirm);
    frame();
    frame(0, 'Z');
    EXPECT_STREQ(s().editor_message, "Could not change this binding.");
    EXPECT_EQ(s().capture_state, 2);
    frame(0, 'Y');
    EXPECT_EQ(fk::control_writes(), (Writes{{64, 'Z'}})) << "the next press is no new binding";
}

TEST_F(BindingsEditor, ClicksOnTheBottomRowOrTheHeaderNeverEndACapture) {
    open_editor();
    pc_page_state().editor_row[0] = 1;
    frame(kConfirm);
    frame();
    // The first three points lie on the bottom row and the last two on the header. The left button
    // could itself be bound, so clicks there must be kept from the capture.
    const std::pair<int32_t, int32_t> guarded[] = {
        {1500, 1000}, {1180, 960}, {1869, 1049}, {400, 100}, {800, 58}};
    for (auto [x, y] : guarded) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        fk::move_to(x, y);
        fk::click();
        // A press, a held frame and a release: button_pressed follows the click to its end, so
        // neither the held frame nor the release is taken as a binding, and no tab change is
        // injected.
        EXPECT_EQ(frame(0, 1), 1);
        EXPECT_EQ(s().button_pressed, 1);
        EXPECT_EQ(frame(0, 1), 1);
        EXPECT_EQ(frame(0, 0), 1);
        EXPECT_EQ(s().button_pressed, 0);
        EXPECT_EQ(s().capture_state, 1);
        EXPECT_EQ(fk::control_writes(), Writes{});
        EXPECT_EQ(s().injected_tab_bits, 0u);
    }
    // A click on a row binds the left button, as any key.
    fk::move_to(500, 400);
    fk::click();
    frame(0, 1);
    EXPECT_EQ(fk::control_writes(), (Writes{{64, 1}}));
}

TEST_F(BindingsEditor, DraggingAScrollMarkMovesTheFirstRow) {
    open_editor();
    // The keyboard list's mark is at x 950. Eight rows of 72 are in view from y 255, so 543 is
    // halfway down them. With 17 rows the first row runs from 0 to 9, and halfway gives 5.
    fk::move_to(950, 543);
    fk::click();
    frame(0, 1);
    EXPECT_EQ(s().editor_first[0], 5u);
    EXPECT_EQ(s().dragging, 1);
    EXPECT_EQ(s().editor_row[0], 5u) << "the cursor pulled into view";
    EXPECT_EQ(s().capture_state, 0) << "a drag confirms nothing";
    // Positions above or below the track clamp to the first or last value, and the final 543 shows
    // that the result depends on the pointer's place, not on the path it took.
    const std::pair<int32_t, uint32_t> drags[] = {
        {830, 9}, {1000, 9}, {255, 0}, {100, 0}, {543, 5}};
    for (auto [y, first] : drags) {
        fk::move_to(1500, y); // off the mark, the drag goes on
        frame(0, 1);
        EXPECT_EQ(s().editor_first[0], first) << y;
        EXPECT_EQ(s().dragging, 1);
    }
    EXPECT_EQ(s().editor_column, 0u);
    // Letting go ends the drag but starts a release wait, which is cleared by hand below so that
    // the next drag can begin at once.
    frame(0, 0);
    EXPECT_EQ(s().dragging, 0);
    EXPECT_EQ(s().wait_release, 1);

    // The controller list's mark, whose last first row is 6.
    pc_page_state().wait_release = 0;
    fk::move_to(1800, 830);
    fk::click();
    frame(0, 1);
    EXPECT_EQ(s().editor_column, 1u);
    EXPECT_EQ(s().editor_first[1], 6u);
    EXPECT_EQ(s().dragging, 2);
    EXPECT_EQ(fk::control_writes(), Writes{});
}

TEST_F(BindingsEditor, TheWheelScrollsTheListUnderItAndRepeatsEveryTwelfthOfASecond) {
    open_editor();
    fk::point(1500, 500);
    // The controller list has 14 rows and shows eight, so 6 is its last first row: the wheel
    // cannot scroll it further, yet it still selects the column and pulls the cursor from row 2 to
    // 6.
    pc_page_state().editor_first[1] = 6;
    pc_page_state().editor_row[1] = 2;
    frame(0, 257);
    EXPECT_EQ(s().editor_column, 1u);
    EXPECT_EQ(s().editor_first[1], 6u);
    EXPECT_EQ(s().editor_row[1], 6u) << "the cursor stays in view";

    // Held over the keyboard list: at once, then again after 0.12 s of
    // 1/30 s frames.
    fk::point(500, 500);
    frame();
    // A notch moves three rows. The fourth frame comes 0.1 s after the first, too early; the fifth
    // comes at about 0.133 s, past 0.12, and scrolls again.
    const uint32_t firsts[] = {3, 3, 3, 3, 6, 6};
    for (uint32_t want : firsts) {
        frame(0, 257);
        EXPECT_EQ(s().editor_first[0], want);
    }
    EXPECT_EQ(s().editor_column, 0u);
    EXPECT_EQ(s().editor_row[0], 6u);
    frame(0, 256);
    EXPECT_EQ(s().editor_first[0], 3u) << "a new notch acts at once";
    // Rows 3 to 10 are now in view, so the cursor on row 6 has no need to move.
    EXPECT_EQ(s().editor_row[0], 6u);
    // Outside the picture the wheel does nothing.
    fk::point(500, 500, false);
    frame();
    frame(0, 256);
    EXPECT_EQ(s().editor_first[0], 3u);
}

// Directions are 0 up, 1 down, 2 left and 3 right. Focus 0 is the lists; the bottom row runs from
// left to right as 3 Default Controls, 1 Discard and 2 save, so its numbers are not in screen
// order.
TEST_F(BindingsEditor, TheCursorStepsThroughTheListsAndTheBottomRow) {
    struct Case {
        const char* name;
        uint32_t column, row, first;
        int32_t focus;
        int32_t direction;
        uint32_t want_column, want_row, want_first;
        int32_t want_focus;
    } cases[] = {
        {"down from the last keyboard row", 0, 16, 9, 0, 1, 0, 16, 9, 3},
        {"down from the last controller row", 1, 13, 6, 0, 1, 1, 13, 6, 3},
        {"up at row 0", 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"down scrolls", 0, 7, 0, 0, 1, 0, 8, 1, 0},
        {"up scrolls", 0, 3, 3, 0, 0, 0, 2, 2, 0},
        {"up from a button", 0, 4, 0, 2, 0, 0, 4, 0, 0},
        {"down on a button", 0, 4, 0, 1, 1, 0, 4, 0, 1},
        {"right in the lists", 0, 4, 0, 0, 3, 1, 0, 0, 0},
        {"left in the lists", 1, 0, 0, 0, 2, 0, 4, 0, 0},
        {"right from Default Controls", 0, 0, 0, 3, 3, 0, 0, 0, 1},
        {"right from Discard", 0, 0, 0, 1, 3, 0, 0, 0, 2},
        {"right on save", 0, 0, 0, 2, 3, 0, 0, 0, 2},
        {"left from save", 0, 0, 0, 2, 2, 0, 0, 0, 1},
        {"left from Discard", 0, 0, 0, 1, 2, 0, 0, 0, 3},
        {"left on Default Controls", 0, 0, 0, 3, 2, 0, 0, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PcPageState& st = pc_page_state();
        // Both columns get known rows first, because each list keeps its own cursor: going right
        // from row 4 lands on the other list's row 0, and going left returns to row 4. The case
        // then overrides its own column.
        st.editor_row[0] = 4;
        st.editor_row[1] = 0;
        st.editor_first[0] = st.editor_first[1] = 0;
        st.editor_column = c.column;
        st.editor_row[c.column] = c.row;
        st.editor_first[c.column] = c.first;
        st.editor_focus = c.focus;
        bindings_editor_step(c.direction);
        EXPECT_EQ(st.editor_column, c.want_column);
        EXPECT_EQ(st.editor_row[c.want_column], c.want_row);
        EXPECT_EQ(st.editor_first[c.want_column], c.want_first);
        EXPECT_EQ(st.editor_focus, c.want_focus);
    }
}

TEST_F(BindingsEditor, ThePadWalksTheBottomRowAndConfirmActsByFocus) {
    open_editor();
    pc_page_state().editor_row[0] = 16;
    // Down from the last row, 16, leaves the list for the bottom row and lands on Default
    // Controls, focus 3.
    dpad(kDown);
    frame();
    EXPECT_EQ(s().editor_focus, 3);
    std::vector<int32_t> walk;
    dpad(kRight);
    for (int i = 0; i < 3; ++i) {
        frame();
        walk.push_back(s().editor_focus);
    }
    dpad(0);
    EXPECT_EQ(walk, (std::vector<int32_t>{1, 2, 2}));
    // The Apply button held keeps the pad's moves and Confirm from acting.
    reads()[40] = 1;
    dpad(kLeft);
    frame(kConfirm);
    dpad(0);
    reads()[40] = 0;
    EXPECT_EQ(s().editor_focus, 2);
    EXPECT_EQ(s().dialog_open, 0);
    frame(kConfirm);
    EXPECT_EQ(s().dialog_open, 3);
    EXPECT_EQ(s().dialog_kind, 3);
    EXPECT_EQ(questions(), (std::vector<uint64_t>{37}));
}

// Row 0 writes a control of its own for each list, the last row resets its list through control 91
// or 32, and the rows between start a capture without writing anything.
TEST_F(BindingsEditor, ConfirmOnARowActsByItsKind) {
    struct Case {
        uint32_t column, row;
        Writes writes;
        int32_t capture;
    } cases[] = {
        {0, 0, {{104, 1}}, 0}, {1, 0, {{105, 1}}, 0}, {0, 16, {{91, 1}}, 0},
        {1, 13, {{32, 1}}, 0}, {0, 12, {}, 1},        {1, 12, {}, 1},
    };
    open_editor();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.column) + " " + std::to_string(c.row));
        PcPageState& st = pc_page_state();
        st.capture_state = 0;
        st.editor_column = c.column;
        st.editor_row[c.column] = c.row;
        // Keeps the row within the eight in view: row 16 needs first row 9, row 12 needs 5, and
        // rows up to 7 need 0.
        st.editor_first[c.column] = c.row > 7 ? c.row - 7 : 0;
        st.editor_message = kBindingRefusedText;
        clear_logs();
        frame(kConfirm);
        EXPECT_EQ(fk::control_writes(), c.writes);
        EXPECT_EQ(st.capture_state, c.capture);
        EXPECT_EQ(st.capture_released, 0);
        EXPECT_EQ(st.editor_message, nullptr);
    }
}

TEST_F(BindingsEditor, AClickSelectsAndConfirmsARowOrAButton) {
    open_editor();
    pc_page_state().editor_first[1] = 2;
    // The last pixel of the fourth visible row: (542 - 255) / 72 rounds down to 3, and the scroll
    // offset of 2 makes it row 5.
    fk::move_to(1100, 255 + 72 * 3 + 71); // controller row 2 + 3
    frame();
    EXPECT_EQ(s().editor_column, 1u);
    EXPECT_EQ(s().editor_row[1], 5u);
    EXPECT_EQ(s().capture_state, 0) << "a hover only selects";
    fk::click();
    frame(0, 1);
    EXPECT_EQ(s().capture_state, 1);

    pc_page_state().capture_state = 0;
    fk::move_to(1300, 1000);
    frame();
    EXPECT_EQ(s().editor_focus, 0) << "hovering a button changes nothing";
    fk::click();
    clear_logs();
    frame(0, 1);
    EXPECT_EQ(s().editor_focus, 3);
    // Default Controls resets both lists: 91 is the keyboard list's reset and 32 the controller
    // list's, the same controls that their last rows write singly.
    EXPECT_EQ(fk::control_writes(), (Writes{{91, 1}, {32, 1}}));

    // A click on nothing waits for its release.
    fk::move_to(100, 500);
    fk::click();
    frame(0, 1);
    EXPECT_EQ(s().wait_release, 1);
}

// A right click leaves even while Apply is held, whereas Back is ignored while Apply is held or
// when a click comes in the same frame. Leaving closes the editor at once only if control 101
// reports no change; otherwise it asks first.
TEST_F(BindingsEditor, ARightClickOrBackLeavesAtOnceOrAsksWhenChanged) {
    struct Case {
        const char* name;
        uint32_t pressed;
        int64_t key;
        bool click;
        int64_t apply;
        int64_t changed;
        bool leaves;
    } cases[] = {
        {"right click, unchanged", 0, 2, false, 0, 0, true},
        {"right click, changed", 0, 2, false, 0, 1, true},
        {"right click, Apply held", 0, 2, false, 1, 1, true},
        {"Back, unchanged", kBack, 0, false, 0, 0, true},
        {"Back, changed", kBack, 0, false, 0, 1, true},
        {"Back with a click", kBack, 1, true, 0, 0, false},
        {"Back, Apply held", kBack, 0, false, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a freshly opened editor, so the fixture is taken down and set up again
        // by hand within the one test.
        TearDown();
        SetUp();
        open_editor();
        reads()[101] = c.changed;
        reads()[40] = c.apply;
        fk::point(100, 500);
        if (c.click) fk::click();
        frame(c.pressed, c.key);
        if (!c.leaves) {
            EXPECT_EQ(s().editor_open, 1);
            EXPECT_EQ(s().dialog_open, 0);
            continue;
        }
        if (c.changed != 0) {
            EXPECT_EQ(s().editor_open, 1);
            EXPECT_EQ(s().dialog_open, 2);
            EXPECT_EQ(s().dialog_kind, 2);
            EXPECT_EQ(questions(), (std::vector<uint64_t>{37}));
            EXPECT_EQ(std::u16string(host_dialog_line(2, 0, 0)), u"Discard these binding changes?");
        } else {
            EXPECT_EQ(s().editor_open, 0);
            // Closing an unchanged edit writes 103 and then sets the selected player back to the
            // first with 107.
            EXPECT_EQ(fk::control_writes(), (Writes{{103, 1}, {107, 1}}));
        }
    }
}

TEST_F(BindingsEditor, TheRightButtonHeldLeavesOnceAndAnsweredNoTheEditorStays) {
    open_editor();
    reads()[101] = 1;
    frame(0, 2);
    ASSERT_EQ(s().dialog_open, 2);
    fk::page_script().dialog_finished = true;
    fk::page_script().dialog_result = 1; // No
    // The right button is still down in the frame that takes the answer, so the No must not be
    // followed at once by another question.
    frame(0, 2);
    EXPECT_EQ(s().dialog_open, 0);
    EXPECT_EQ(s().editor_open, 1);
    fk::page_script().dialog_finished = false;
    // Drops the first question from the log, so the single 37 expected below can only come from
    // the new press after the release.
    clear_logs();
    // Still held after the answer: the release wait, then no second question.
    frame(0, 2);
    frame(0, 0);
    frame(0, 2);
    EXPECT_EQ(questions(), (std::vector<uint64_t>{37})) << "a new press asks again";
}

TEST_F(BindingsEditor, TheThirdButtonResetsEverythingButNotDuringADragOrWithAClick) {
    open_editor();
    frame(0x8000);
    EXPECT_EQ(fk::control_writes(), (Writes{{91, 1}, {32, 1}}));
    EXPECT_EQ(s().wait_release, 1);
    // Ends the release wait by hand; otherwise the next frame would ignore its input for that
    // reason and not because of the click.
    pc_page_state().wait_release = 0;
    clear_logs();
    fk::move_to(950, 400);
    fk::click();
    // This click lands on the scroll mark and starts a drag, so the first frame tests the button
    // together with a click. The second has no new click, only the drag still going on.
    frame(0x8000, 1);
    EXPECT_EQ(fk::control_writes(), Writes{});
    fk::move_to(950, 500);
    frame(0x8000, 1);
    EXPECT_EQ(fk::control_writes(), Writes{});
}

} // namespace
