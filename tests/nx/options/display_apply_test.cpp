// The Display tab's apply with keep-or-revert and the page's save questions,
// through the page's input step against the fake game's page and dialog, a
// scripted window answering the host controls.
#include "guest/options_fake.h"
#include "guest/options_fake_page.h"
#include "nx/options/confirm_dialog.h"
#include "nx/options/display_apply.h"
#include "nx/options/guest_call.h"
#include "nx/options/guest_words.h"
#include "nx/options/pad.h"
#include "nx/options/pc_page.h"
#include "nx/options/pc_page_input.h"
#include "nx/options/pc_page_state.h"
#include "nx/settings/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace nx::options;
namespace fk = nx::options::fake;
using Writes = std::vector<std::pair<uint32_t, int32_t>>;

// The tests script what the window's controls report, run single page frames and compare the
// control writes in order. A frame result of 1 means the page stays, and 3 means it saves and
// leaves.
class DisplayApply : public ::testing::Test {
protected:
    void SetUp() override {
        fk::reset();
        fk::reset_page();
    }
    void TearDown() override {
        nx::settings::set_ui_modal_flags(~0u, false);
        pc_page_state() = {};
        fk::uninstall();
    }
    // Runs the page's own main step first and forces the tab and phase afterwards, so the wanted
    // tab stands whatever the step chose. The logs are cleared at the end so that opening the page
    // does not count in a test's writes.
    static void open(uint32_t tab) {
        fk::page_word(kPageContext) = 0;
        fk::page_word(kPageStep) = 2;
        fk::run_main_step();
        fk::page_word(kPageTab) = tab;
        fk::page_word(kPagePhase) = 4;
        fk::page_script().log.clear();
        fk::calls().clear();
    }
    // Runs one page frame with the given buttons. The pad word is cleared again afterwards, so a
    // press lasts exactly one frame unless the test passes it again.
    static int32_t frame(uint32_t pressed = 0) {
        fk::pad_word(4) = pressed;
        const int32_t r = pc_page_apply(&fk::caller(), fk::kPcPage);
        fk::pad_word(4) = 0;
        return r;
    }
    // Two scripts keyed by control number: reads holds the value a control reports, and answers
    // holds what it returns when it is written. Control 38, for example, reads 1 when a change is
    // staged and answers 0 when the apply is refused.
    static std::map<uint32_t, int64_t>& reads() { return fk::page_script().reads; }
    static std::map<uint32_t, int64_t>& answers() { return fk::page_script().answers; }
    static void clear_logs() {
        fk::page_script().log.clear();
        fk::calls().clear();
    }
    // Lists the message number of each dialog opened since the log was cleared, so the length
    // shows how often the page asked.
    static std::vector<uint64_t> questions() {
        std::vector<uint64_t> out;
        for (const auto& c : fk::calls())
            if (c.address == kDialogOpen) out.push_back(c.x[0]);
        return out;
    }
    // Maps a null text to a visible word, so that a cleared message can be compared like any
    // other.
    static std::string message() {
        const char* m = pc_page_state().message;
        return m != nullptr ? m : "(none)";
    }
    static std::string editor_message() {
        const char* m = pc_page_state().editor_message;
        return m != nullptr ? m : "(none)";
    }
    // Confirm on the Display tab with a change staged: the apply starts.
    static void start_apply() {
        // The clock stands at 5000 ms when the apply starts, which puts the revert deadline at
        // 20000. The asserts return only from this helper, which is why it has to be void.
        reads()[38] = 1;
        reads()[33] = 0;
        fk::page_script().now_ms = 5000;
        ASSERT_EQ(frame(kConfirm), 1);
        ASSERT_EQ(pc_page_state().display_applying, 1);
        // The status may change only after the Confirm frame. Left at 0, it would tell the next
        // frame that the window had already reverted the change.
        reads()[33] = 1; // the window applies
        clear_logs();
    }
    // The window reports the change applied: the keep question comes up.
    static void reach_keep_question() {
        start_apply();
        // One frame with status 2 is enough to move from applying to the open question, which the
        // page marks with dialog_open 5.
        reads()[33] = 2;
        ASSERT_EQ(frame(), 1);
        ASSERT_EQ(pc_page_state().dialog_open, 5);
        clear_logs();
    }
};

TEST_F(DisplayApply, ConfirmOnTheDisplayTabAppliesTheStagedChangeEvenOnTheGamesRow) {
    open(1);
    pc_page_state().focus_block = 0; // the game's own row has the focus
    start_apply();
    const PcPageState& s = pc_page_state();
    // 5000 + 15000: the page gives the user 15 seconds, counted from the frame that started the
    // apply.
    EXPECT_EQ(s.revert_deadline, 20000u);
    EXPECT_EQ(message(), kApplyingText);
    EXPECT_EQ(editor_message(), kApplyingText);
    // While it applies, nothing else of the page acts and status 1 waits.
    EXPECT_EQ(frame(kLeft | kConfirm), 1);
    EXPECT_EQ(fk::control_writes(), Writes{});
    EXPECT_EQ(s.display_applying, 1);
}

// The window answers 0 to the apply, so the page never enters the applying state and no deadline
// is set. Waiting for release keeps the same held Confirm from trying again on the next frame.
TEST_F(DisplayApply, ARefusedApplySaysSoAndWaitsForRelease) {
    open(1);
    reads()[38] = 1;
    answers()[38] = 0;
    EXPECT_EQ(frame(kConfirm), 1);
    const PcPageState& s = pc_page_state();
    EXPECT_EQ(s.display_applying, 0);
    EXPECT_EQ(message(), kApplyRefusedText);
    EXPECT_EQ(editor_message(), kApplyRefusedText);
    EXPECT_EQ(s.wait_release, 1);
    EXPECT_EQ(s.settle, 2);
    EXPECT_EQ(s.revert_deadline, 0u);
}

// Control 35 tells the window to revert, so it is written only when the page gives up the change
// itself. When status 0 reports that the window has already reverted, only 39 follows. A Back that
// control 45 attributes to the left button is ignored, so a click cannot throw away a change that
// is still applying.
TEST_F(DisplayApply, WhileApplyingStatusZeroOrARealBackRevertsAndAClickBackDoesNot) {
    struct Case {
        const char* name;
        int64_t status;
        uint32_t pressed;
        int64_t key;
        bool reverted;
        Writes writes;
    } cases[] = {
        {"window reverted", 0, 0, 0, true, {{39, 1}}},
        {"Back", 1, kBack, 0, true, {{35, 1}, {39, 1}}},
        {"Back from the left button", 1, kBack, 1, false, {}},
        {"still applying", 1, kConfirm, 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pc_page_state() = {};
        open(1);
        start_apply();
        reads()[33] = c.status;
        reads()[45] = c.key;
        EXPECT_EQ(frame(c.pressed), 1);
        EXPECT_EQ(fk::control_writes(), c.writes);
        const PcPageState& s = pc_page_state();
        EXPECT_EQ(s.display_applying, c.reverted ? 0 : 1);
        if (c.reverted) {
            EXPECT_EQ(message(), kRevertedText);
            EXPECT_EQ(editor_message(), kRevertedText);
            EXPECT_EQ(s.revert_deadline, 0u);
            EXPECT_EQ(s.wait_release, 1);
            EXPECT_EQ(s.settle, 2);
        }
        EXPECT_TRUE(questions().empty());
    }
}

// Only a Yes given while the status is still 2, and accepted by the window, returns 3. If the
// status has moved on, 34 is not even written. If the keep is tried and fails, the page reverts
// after it, so the writes are 34, 35, 39. A cancel of -1 counts as No.
TEST_F(DisplayApply, StatusTwoAsksToSaveAndKeepAndTheAnswerDecides) {
    struct Case {
        const char* name;
        int64_t status_at_answer;
        int32_t result;
        int64_t keep_answer;
        int32_t returned;
        Writes writes;
        const char* text;
    } cases[] = {
        {"Yes, kept", 2, 0, 1, 3, {{34, 1}}, "(none)"},
        {"No", 2, 1, 1, 1, {{35, 1}, {39, 1}}, kRevertedText},
        {"cancelled", 2, -1, 1, 1, {{35, 1}, {39, 1}}, kRevertedText},
        {"Yes after status 2 ended", 1, 0, 1, 1, {{35, 1}, {39, 1}}, kRevertedText},
        {"Yes, keep refused", 2, 0, 0, 1, {{34, 1}, {35, 1}, {39, 1}}, kKeepRefusedText},
        // The window found the change gone and reverted it in place of the
        // keep: nothing may be saved as if it were kept.
        {"Yes, keep reverted", 2, 0, kKeepReverted, 1, {{34, 1}, {35, 1}, {39, 1}}, kRevertedText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pc_page_state() = {};
        // A refusal scripted for one case must not reach the next, whose helper needs its apply
        // accepted.
        answers() = {};
        open(1);
        reach_keep_question();
        // The question itself: message 37 with the keep texts selected.
        {
            const PcPageState& s = pc_page_state();
            EXPECT_EQ(s.keep_dialog, 1);
            EXPECT_EQ(s.dialog_kind, 5);
            EXPECT_EQ(message(), "(none)");
        }
        // Unanswered, it holds the page.
        fk::page_script().dialog_finished = false;
        // Confirm goes to the page while the dialog is unanswered. The page must leave it alone,
        // since the dialog alone decides the answer.
        EXPECT_EQ(frame(kConfirm), 1);
        EXPECT_EQ(fk::control_writes(), Writes{});

        // The status and the answer change before the same frame, so the page has to check the
        // status again at the moment it reads the result.
        reads()[33] = c.status_at_answer;
        answers()[34] = c.keep_answer;
        fk::page_script().dialog_finished = true;
        fk::page_script().dialog_result = c.result;
        EXPECT_EQ(frame(), c.returned);
        EXPECT_EQ(fk::control_writes(), c.writes);
        const PcPageState& s = pc_page_state();
        EXPECT_EQ(s.dialog_open, 0);
        EXPECT_EQ(s.dialog_kind, 0);
        EXPECT_EQ(s.keep_dialog, 0);
        EXPECT_EQ(message(), c.text);
        EXPECT_EQ(s.revert_deadline, 0u);
        EXPECT_EQ(s.wait_release, 1);
        fk::page_script().dialog_finished = false;
    }
}

// The status is looked at before the dialog's result, so the result is never asked for and a late
// Yes cannot count. The window has already reverted, which is why 35 is missing from the writes.
TEST_F(DisplayApply, TheWindowsTimeoutWithdrawsTheKeepQuestionAndReverts) {
    open(1);
    reach_keep_question();
    reads()[33] = 0;
    EXPECT_EQ(frame(), 1);
    EXPECT_EQ(fk::count_calls(kDialogCancelPendingOpen), 1u);
    EXPECT_EQ(fk::count_calls(kDialogResult), 0u);
    const PcPageState& s = pc_page_state();
    EXPECT_EQ(s.dialog_open, 0);
    EXPECT_EQ(s.keep_dialog, 0);
    EXPECT_EQ(message(), kRevertedText);
    EXPECT_EQ(fk::control_writes(), (Writes{{39, 1}}));
}

// Control 40 reports the Apply button for as long as it is held, so the page has to remember that
// it has already asked. The memory is cleared by a frame in which the button reads 0.
TEST_F(DisplayApply, ApplyWithNothingStagedAsksSaveAllOncePerHoldOffTheDisplayTab) {
    for (uint32_t tab : {0u, 2u, 3u, 4u}) {
        SCOPED_TRACE(tab);
        pc_page_state() = {};
        fk::page_script().dialog_finished = false;
        open(tab);
        reads()[40] = 1;
        EXPECT_EQ(frame(), 1);
        EXPECT_EQ(questions(), std::vector<uint64_t>{37});
        EXPECT_EQ(pc_page_state().dialog_open, 4);
        EXPECT_EQ(pc_page_state().dialog_kind, 4);
        EXPECT_EQ(pc_page_state().keep_dialog, 0);
        // Answered No while the button is still held: no second question.
        fk::page_script().dialog_finished = true;
        fk::page_script().dialog_result = 1;
        EXPECT_EQ(frame(), 1);
        EXPECT_EQ(pc_page_state().dialog_open, 0);
        EXPECT_EQ(pc_page_state().settle, 2);
        // Ends the settle wait by hand. Otherwise that wait could be what stops the second
        // question, and the check would say nothing about the held button.
        pc_page_state().settle = 0;
        EXPECT_EQ(frame(), 1);
        EXPECT_EQ(questions(), std::vector<uint64_t>{37});
        // Released and held again: asked again, and Yes saves and leaves.
        reads()[40] = 0;
        // This frame is needed: the page has to see the button up once before a new hold counts.
        frame();
        reads()[40] = 1;
        fk::page_script().dialog_finished = false;
        frame();
        EXPECT_EQ(questions(), (std::vector<uint64_t>{37, 37}));
        fk::page_script().dialog_finished = true;
        fk::page_script().dialog_result = 0;
        EXPECT_EQ(frame(), 3);
        reads()[40] = 0;
    }
    // On the Display tab the same held button with nothing staged asks nothing, since that button
    // there belongs to the display change.
    pc_page_state() = {};
    open(1);
    reads()[40] = 1;
    EXPECT_EQ(frame(), 1);
    EXPECT_TRUE(questions().empty());
    EXPECT_EQ(pc_page_state().dialog_open, 0);
}

// Control 106 reports an open binding edit and 102 commits it. A refused commit returns 1, so the
// page stays open with the edit, because leaving would lose the bindings without a word.
TEST_F(DisplayApply, SavingAllCommitsAnOpenBindingEditOrStaysWhenItIsRefused) {
    open(0);
    reads()[106] = 1;
    answers()[102] = 0;
    EXPECT_EQ(finish_save_all(), 1);
    EXPECT_EQ(message(), kBindingsNotSavedText);
    EXPECT_EQ(editor_message(), kBindingsNotSavedText);
    answers()[102] = 1;
    // Set by hand to show that a successful save also ends the applying state.
    pc_page_state().display_applying = 1;
    EXPECT_EQ(finish_save_all(), 3);
    EXPECT_EQ(pc_page_state().display_applying, 0);
    reads()[106] = 0;
    clear_logs();
    EXPECT_EQ(finish_save_all(), 3);
    EXPECT_EQ(fk::control_writes(), Writes{}); // no edit open, nothing to commit
}

// Kind 2 asks to discard and kind 3 to save. Ending the edit writes 103 and then 107. Saving puts
// the commit, 102, in front, and stops there if it is refused, so the user's edit is still open.
// No and cancel write nothing.
TEST_F(DisplayApply, TheEditorsQuestionsEndOrKeepTheEdit) {
    struct Case {
        const char* name;
        int32_t kind;
        int32_t result;
        int64_t commit;
        Writes writes;
        bool editor_stays;
        const char* status;
    } cases[] = {
        {"discard Yes", 2, 0, 1, {{103, 1}, {107, 1}}, false, "(none)"},
        {"discard No", 2, 1, 1, {}, true, "(none)"},
        {"save Yes", 3, 0, 1, {{102, 1}, {103, 1}, {107, 1}}, false, "(none)"},
        {"save Yes refused", 3, 0, 0, {{102, 1}}, true, kBindingsNotSavedText},
        {"save cancelled", 3, -1, 1, {}, true, "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pc_page_state() = {};
        open(2);
        PcPageState& s = pc_page_state();
        s.editor_open = 1;
        // A nonzero row works as a marker: it is still 4 if the edit was kept and 0 if the editor
        // was closed and cleared.
        s.editor_row[0] = 4;
        // Puts the page straight into the state of an open question, so the frame below has only
        // the answer to handle.
        s.dialog_open = c.kind;
        s.dialog_kind = c.kind;
        answers()[102] = c.commit;
        fk::page_script().dialog_finished = true;
        fk::page_script().dialog_result = c.result;
        EXPECT_EQ(frame(), 1);
        EXPECT_EQ(fk::control_writes(), c.writes);
        EXPECT_EQ(s.dialog_open, 0);
        EXPECT_EQ(s.editor_open, c.editor_stays ? 1 : 0);
        EXPECT_EQ(s.editor_row[0], c.editor_stays ? 4u : 0u);
        EXPECT_EQ(editor_message(), c.status);
        // Either way the press that answered cannot act on the page again.
        if (c.status == kBindingsNotSavedText)
            EXPECT_EQ(s.wait_release, 1);
        else
            EXPECT_EQ(s.settle, 2);
    }
}

// Layout 1 is stepped by -1 and layout 2 by 1, and layout 0 needs no step. Controls 91 and 32
// follow in every case, even after a refusal, so one failed step does not keep the others from
// being reset. Any refusal leaves the incomplete text.
TEST_F(DisplayApply, ResetAllControlsTriesEveryStepWhateverTheOneBeforeAnswered) {
    struct Case {
        int64_t layout;
        int64_t step_answer;
        int64_t keys;
        Writes writes;
        bool complete;
    } cases[] = {
        {0, 1, 1, {{91, 1}, {32, 1}}, true},
        {1, 1, 1, {{104, -1}, {91, 1}, {32, 1}}, true},
        {2, 1, 1, {{104, 1}, {91, 1}, {32, 1}}, true},
        {1, 0, 1, {{104, -1}, {91, 1}, {32, 1}}, false},
        {0, 1, 0, {{91, 1}, {32, 1}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        pc_page_state() = {};
        open(2);
        reads()[104] = c.layout;
        answers()[104] = c.step_answer;
        answers()[91] = c.keys;
        // An old text is planted so that a complete reset has something to clear. Without it, an
        // empty message would prove nothing.
        pc_page_state().editor_message = "old";
        reset_all_controls();
        EXPECT_EQ(fk::control_writes(), c.writes);
        EXPECT_EQ(editor_message(), c.complete ? "(none)" : kResetIncompleteText);
        EXPECT_EQ(pc_page_state().wait_release, 1);
    }
}

// This question appears when the page finds status 2 without having started an apply itself. It is
// told apart by kind 0, with keep_dialog set and dialog_open left at 0. Every answer returns 1, so
// the page never saves and leaves. Unlike the page's own question, a refused keep is not followed
// by a revert.
TEST_F(DisplayApply, TheFallbackKeepQuestionKeepsOrRevertsAndNeverSaves) {
    struct Case {
        const char* name;
        int32_t result;
        int64_t keep_answer;
        Writes writes;
        const char* text;
    } cases[] = {
        {"Yes", 0, 1, {{34, 1}}, "(none)"},
        {"No", 1, 1, {{35, 1}}, "(none)"},
        {"Yes refused", 0, 0, {{34, 1}}, kFallbackKeepRefusedText},
        {"Yes reverted", 0, kKeepReverted, {{34, 1}}, kRevertedText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pc_page_state() = {};
        open(0);
        reads()[33] = 2;
        answers()[34] = c.keep_answer;
        fk::page_script().dialog_finished = false;
        EXPECT_EQ(frame(), 1);
        EXPECT_EQ(questions(), std::vector<uint64_t>{37});
        EXPECT_EQ(pc_page_state().keep_dialog, 1);
        EXPECT_EQ(pc_page_state().dialog_kind, 0);
        EXPECT_EQ(pc_page_state().dialog_open, 0);
        EXPECT_EQ(frame(), 1); // unanswered: no second question, nothing kept
        EXPECT_EQ(questions(), std::vector<uint64_t>{37});
        fk::page_script().dialog_finished = true;
        fk::page_script().dialog_result = c.result;
        EXPECT_EQ(frame(), 1);
        EXPECT_EQ(fk::control_writes(), c.writes);
        EXPECT_EQ(message(), c.text);
        EXPECT_EQ(pc_page_state().keep_dialog, 0);
    }
    // The window reverted before the answer: the open is withdrawn and
    // nothing is kept or reverted again.
    pc_page_state() = {};
    // The result is scripted as Yes, but the status reads 0 by then. The status has to win, or the
    // page would try to keep a change that no longer exists.
    open(0);
    reads()[33] = 2;
    frame();
    reads()[33] = 0;
    fk::page_script().dialog_finished = true;
    fk::page_script().dialog_result = 0;
    EXPECT_EQ(frame(), 1);
    EXPECT_EQ(fk::count_calls(kDialogCancelPendingOpen), 1u);
    EXPECT_EQ(fk::control_writes(), Writes{});
    EXPECT_EQ(pc_page_state().keep_dialog, 0);
    // With status 2 and Back pressed, the pending change is reverted at once.
    pc_page_state() = {};
    // Opening the page again clears the logs, so the single write and the empty question list
    // belong to this last part. Back is handled before the question would be opened.
    open(0);
    reads()[33] = 2;
    EXPECT_EQ(frame(kBack), 1);
    EXPECT_EQ(fk::control_writes(), (Writes{{35, 1}}));
    EXPECT_TRUE(questions().empty());
}

// The keep question on the fake game's live dialog: built with the host's
// texts, answered with the pad, and closed as cancelled when the window
// reverts, whether the page's task or the dialog's runs first in the frame.
class LiveKeepQuestion : public DisplayApply {
protected:
    // The base setup resets the fakes, so the live dialog and the message have to be set up after
    // it. The question is then opened by the page, and one dialog update builds it, which leaves
    // each test with a dialog in state 4.
    void SetUp() override {
        DisplayApply::SetUp();
        confirm_dialog_state() = {};
        fk::page_script().live_dialog = true;
        fk::set_message(37, 2, true);
        open(1);
        reach_keep_question();
        fk::run_dialog_update(); // the build
    }
    // The dialog's host state is cleared before the base teardown removes the fake game it refers
    // to.
    void TearDown() override {
        confirm_dialog_state() = {};
        DisplayApply::TearDown();
    }
    static uint32_t dialog_state() { return read<uint32_t>(fk::kDialog + kDialogState); }
    static int32_t dialog_choice() { return read<int32_t>(fk::kDialog + kDialogChoice); }
};

// The page and the dialog run as separate tasks here and meet only through the shared state. The
// clock still stands at 5000 and the deadline at 20000, so the line built last says 15 seconds.
TEST_F(LiveKeepQuestion, IsBuiltWithTheHostTextsAndAnsweredYesItSavesAndLeaves) {
    ASSERT_EQ(dialog_state(), 4u);
    const auto& made = fk::made_texts();
    ASSERT_GE(made.size(), 2u);
    EXPECT_EQ(made[made.size() - 2], u"Save all settings and keep these display settings?");
    EXPECT_EQ(made.back(), u"Display settings revert in 15 seconds.");
    // Confirm before the fifteenth frame is not taken.
    fk::pad_word(4) = kConfirm;
    fk::run_dialog_update();
    fk::pad_word(4) = 0;
    EXPECT_EQ(read<uint32_t>(fk::kDialog + kDialogTimedClose), 0u);
    // Fifteen shown frames make the dialog ready for an answer. The page runs after each of them
    // and has to keep returning 1 while nothing is answered.
    for (int i = 0; i < 15; ++i) {
        fk::run_dialog_update();
        ASSERT_EQ(frame(), 1);
    }
    fk::pad_word(4) = kConfirm;
    fk::run_dialog_update();
    fk::pad_word(4) = 0;
    int32_t r = 1;
    // The dialog needs some frames to close after Confirm before the page can read its result. The
    // cap of 40 makes a dialog that never closes fail the check below and not hang the test.
    for (int i = 0; i < 40 && r == 1; ++i) {
        fk::run_dialog_update();
        r = frame();
    }
    EXPECT_EQ(r, 3);
    EXPECT_EQ(fk::control_writes(), (Writes{{34, 1}}));
    EXPECT_EQ(pc_page_state().keep_dialog, 0);
}

// The first turn uses the question opened by the setup, and the second opens its own. In each, the
// window's revert is seen by one task before the other, and the outcome has to be the same.
TEST_F(LiveKeepQuestion, ClosesAsCancelledWhenTheWindowRevertsWhicheverTaskRunsFirst) {
    for (bool page_first : {true, false}) {
        SCOPED_TRACE(page_first ? "page first" : "dialog first");
        if (!page_first) {
            // A second question, reached afresh.
            pc_page_state() = {};
            confirm_dialog_state() = {};
            // State 2 is where the dialog ended the first turn. It is written again so that the
            // new question starts from a closed dialog.
            write<uint32_t>(fk::kDialog + kDialogState, 2);
            open(1);
            reach_keep_question();
            fk::run_dialog_update();
            ASSERT_EQ(dialog_state(), 4u);
        }
        // Three frames are fewer than the fifteen that Confirm needs, so the test also shows that
        // a close caused by a revert does not wait for the dialog to be ready.
        for (int i = 0; i < 3; ++i) {
            fk::run_dialog_update();
            frame();
        }
        fk::calls().clear();
        reads()[33] = 0; // the window's 15 seconds ran out and it reverted
        if (page_first) {
            EXPECT_EQ(frame(), 1);
            fk::run_dialog_update();
        } else {
            fk::run_dialog_update();
            EXPECT_EQ(frame(), 1);
        }
        EXPECT_EQ(dialog_choice(), -1);
        EXPECT_EQ(read<uint32_t>(fk::kDialog + kDialogTimedClose), 2u);
        EXPECT_EQ(read<float>(fk::kDialog + kDialogCloseWord), 2.0f);
        EXPECT_EQ(message(), kRevertedText);
        // Lets the close play out, with a cap so that a stuck dialog fails the next check. The
        // choice has to be -1 at the end as well, so that closing does not turn the cancel into an
        // answer.
        for (int i = 0; i < 12 && dialog_state() != 2; ++i) fk::run_dialog_update();
        EXPECT_EQ(dialog_state(), 2u);
        EXPECT_EQ(dialog_choice(), -1);
        // Both tasks notice the revert, so the sound is counted over the whole close. Two would
        // mean that each of them had cancelled the dialog.
        size_t cancel_sounds = 0;
        for (const auto& c : fk::calls())
            cancel_sounds += c.address == kPlaySound && c.x[0] == 3022;
        EXPECT_EQ(cancel_sounds, 1u);
        // The page asks nothing more of it.
        EXPECT_EQ(pc_page_state().dialog_open, 0);
        EXPECT_EQ(frame(), 1);
    }
}

} // namespace
