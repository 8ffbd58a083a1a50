// The title sequence and its menu against the fake game's title functions:
// the developer start hold at every place it acts, the return request, the
// movie's busy counter and tick counting, the mouse on the slanted rows,
// the two-player entries, the Back path and the leave question.
#include "guest/options_fake.h"
#include "guest/options_fake_page.h"
#include "guest/options_fake_title.h"
#include "nx/core/dispatch.h"
#include "nx/options/display_apply.h"
#include "nx/options/guest_words.h"
#include "nx/options/pad.h"
#include "nx/options/pc_page_state.h"
#include "nx/options/title_ease.h"
#include "nx/options/title_menu.h"
#include "nx/options/title_sequence.h"
#include "nx/pace/pace.h"
#include "nx/settings/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

namespace {

using namespace nx::options;
namespace fk = nx::options::fake;

// The developer start as the title sequence sees it: pending or not, what
// its begin answers, and the calls made.
struct FakeStart {
    int pending = 0;
    // Used only while begin_at is 0; otherwise the call count decides the answer.
    int begin_answer = 0;
    int begin_at = 0; // non-zero: the begin answers 1 from this call on
    int begins = 0;
    int continues = 0;
    // Stays -1 until a continue is made, so a test can tell a missing call from one made outside
    // the sequence.
    int active_at_continue = -1;
};
FakeStart g_start;

int fake_pending() {
    return g_start.pending;
}
int fake_begin(nx::GuestContext*) {
    ++g_start.begins;
    // The count was raised just above, so begin_at is 1-based: with 2, the first call is refused
    // and the second begins.
    if (g_start.begin_at != 0) return g_start.begins >= g_start.begin_at ? 1 : 0;
    return g_start.begin_answer;
}
int fake_continue(nx::GuestContext*) {
    ++g_start.continues;
    // Read during the call, because the sequence has already cleared its active word by the time a
    // test could look.
    g_start.active_at_continue = static_cast<int>(title_sequence_active());
    return 1;
}

class Title : public ::testing::Test {
protected:
    void SetUp() override {
        fk::reset();
        fk::reset_page();
        fk::reset_title();
        // Message 37 is the one the leave question opens.
        fk::set_message(37, 2, true);
        g_start = {};
        set_direct_start_hooks({&fake_pending, &fake_begin, &fake_continue});
        // Most tests call the menu's parts directly, without the main function that would set
        // this, and the hold check answers 0 while it is clear. Tests that run the main function
        // put it back to 0 first.
        title_menu_state().active = 1; // as inside the main function
    }
    void TearDown() override {
        // The hooks and the menu state are global, so they are cleared here; otherwise a pending
        // start or an open question would carry over into the next test.
        set_direct_start_hooks({});
        title_sequence_reset_for_testing();
        pc_page_state() = {};
        fk::uninstall();
    }
    static TitleMenuState& state() { return title_menu_state(); }
    // One step on the main list, which is known by its cursor offset 0xb0 together with its six
    // entries. The answers used here are 0 to stay, 1 to confirm and 2 to go back.
    static uint64_t step() { return fk::run_cursor_step(0xb0, 6); }
    // The bits stay down until the next call, so every step in between sees them; a test has to
    // release them itself with press(0).
    static void press(uint32_t bits) { fk::pad_word(4) = bits; }
    static size_t sound_count(uint32_t id) {
        const auto& s = fk::title_script().sounds;
        return static_cast<size_t>(std::count(s.begin(), s.end(), id));
    }
    // A row's middle, in the pointer space.
    static void point_at_row(int row) {
        static constexpr int kMid[5][2] = {
            {378, 261}, {421, 364}, {463, 477}, {508, 605}, {558, 757}};
        fk::move_to(kMid[row][0], kMid[row][1]);
    }
};

// The offset and the count together choose the rows, so 0xb0 with 5 entries finds none. The point
// (712, 854) is row 3 of the list at 0xba but nothing on the two-entry list at 0xbc. An entry
// without a row, such as entry 5 of the main list, cannot be hit by the mouse.
TEST_F(Title, RowsAreTheSlantedQuadrilateralsAndASharedEdgeBelongsToTheFirst) {
    struct Case {
        uint64_t offset;
        uint32_t count;
        float x, y;
        int32_t row;
    };
    for (Case c : {
             Case{0xb0, 6, 442.0f, 418.5f, 1}, // on the edge rows 1 and 2 share
             Case{0xb0, 6, 378, 261, 0}, Case{0xb0, 6, 558, 757, 4},
             Case{0xb0, 6, 64, 278, 0},    // a corner
             Case{0xb0, 6, 1000, 300, -1}, // right of the rows
             Case{0xb0, 6, 300, 980, -1},  // below the last: entry 5 has no row
             Case{0xb4, 3, 586, 646, 2}, Case{0xba, 4, 712, 854, 3},
             Case{0xbc, 2, 712, 854, -1}, // table A's first two rows only
             Case{0xb2, 2, 500, 420, 0},
             Case{0xb0, 5, 378, 261, -1}, // a list the menu does not know
         })
        EXPECT_EQ(title_row_at(c.offset, c.count, c.x, c.y), c.row)
            << std::hex << c.offset << std::dec << " " << c.count << " (" << c.x << ", " << c.y
            << ")";
}

TEST_F(Title, WithOnePlayerTheTwoPlayerEntryIsGreyAndSkipped) {
    fk::title_script().two_players = 0;
    fk::title_cursor() = 1;
    EXPECT_EQ(step(), 0u);
    ASSERT_EQ(fk::title_script().row_colours.size(), 6u) << "the first step refreshes the rows";
    // The fake records the address of the colour passed for each row, so the colour itself is read
    // through that address.
    const auto* grey = reinterpret_cast<const TitleColour*>(fk::title_script().row_colours[2]);
    EXPECT_EQ(grey->r, 0.5f);
    EXPECT_EQ(grey->g, 0.5f);
    EXPECT_EQ(grey->b, 0.5f);
    EXPECT_EQ(grey->a, 1.0f);
    EXPECT_NE(fk::title_script().row_colours[1], fk::title_script().row_colours[2]);

    // Entry 2 lies between them, so each press has to move two places. Landing on 2 would put the
    // cursor on an entry that cannot be chosen.
    press(kDown);
    EXPECT_EQ(step(), 0u);
    EXPECT_EQ(fk::title_cursor(), 3) << "Down from 1 lands on 3";
    press(kUp);
    EXPECT_EQ(step(), 0u);
    EXPECT_EQ(fk::title_cursor(), 1) << "Up from 3 lands on 1";
    press(0);

    point_at_row(2);
    fk::click();
    // Two steps are needed: a click on a usable row moves the cursor in the first and confirms in
    // the second, so both have to answer 0 here.
    EXPECT_EQ(step(), 0u);
    EXPECT_EQ(step(), 0u);
    EXPECT_EQ(fk::title_cursor(), 1) << "a click on the grey row does nothing";

    // The same on the three-entry list, entry 1.
    fk::title_cursor(0xb4) = 0;
    press(kDown);
    EXPECT_EQ(fk::run_cursor_step(0xb4, 3), 0u);
    EXPECT_EQ(fk::title_cursor(0xb4), 2);
}

TEST_F(Title, ADisconnectWithTheCursorOnEntryTwoMovesItToThreeWithTheCursorSound) {
    fk::title_cursor() = 2;
    EXPECT_EQ(step(), 0u);
    EXPECT_EQ(fk::title_cursor(), 2);
    // The count is taken after the first step, which drew the rows; the second step changes
    // nothing and must not draw again.
    const size_t refreshes = fk::title_script().refresh_cursors.size();
    EXPECT_EQ(step(), 0u);
    EXPECT_EQ(fk::title_script().refresh_cursors.size(), refreshes)
        << "the rows are redrawn only when the menu, count or players change";
    // The entry under the cursor becomes unusable between two steps. The step has to move the
    // cursor before it redraws, so the last refresh carries 3 and not the greyed 2.
    fk::title_script().two_players = 0;
    fk::title_script().sounds.clear();
    fk::title_script().refresh_cursors.clear();
    EXPECT_EQ(step(), 0u);
    EXPECT_EQ(fk::title_cursor(), 3);
    EXPECT_EQ(sound_count(kTitleCursorSound), 1u);
    EXPECT_EQ(fk::title_script().refresh_cursors.back(), 3u);
}

// A press on another row is spread over two steps: the first moves the cursor and remembers the
// row as pending, the second confirms if the pointer is still on it. The pending row goes back to
// -1 once used, so one press cannot confirm twice.
TEST_F(Title, APressOnAnotherRowMovesTheCursorAndTheNextStepConfirmsUnlessThePointerLeft) {
    fk::title_cursor() = 0;
    EXPECT_EQ(step(), 0u);
    point_at_row(3);
    fk::click();
    EXPECT_EQ(step(), 0u);
    EXPECT_EQ(fk::title_cursor(), 3);
    EXPECT_EQ(step(), 1u) << "the next step adds Confirm";
    EXPECT_EQ(state().pending_row, -1);

    // The same press, but the pointer leaves the row before the next step.
    point_at_row(1);
    fk::click();
    EXPECT_EQ(step(), 0u);
    EXPECT_EQ(fk::title_cursor(), 1);
    fk::move_to(1500, 900);
    EXPECT_EQ(step(), 0u) << "no Confirm once the pointer left";
    // A second quiet step shows that the Confirm was dropped and not merely put off.
    EXPECT_EQ(step(), 0u);

    // A press on the row under the cursor confirms in the same step; the
    // pad's Confirm while the left button is held does not.
    point_at_row(1);
    fk::click();
    EXPECT_EQ(step(), 1u);
    // Query 7 reports the left button as held. The pad's Confirm stays pressed through both steps,
    // so the button alone makes the difference between 0 and 1.
    fk::script().query[7] = 1;
    press(kConfirm);
    EXPECT_EQ(step(), 0u);
    fk::script().query[7] = 0;
    EXPECT_EQ(step(), 1u) << "released, the pad's Confirm counts again";
    press(0);

    // A press outside the picture clears the pending row.
    fk::point(378, 261, false);
    fk::click();
    EXPECT_EQ(step(), 0u);
    EXPECT_EQ(state().pending_row, -1);
}

TEST_F(Title, BackOnTheMainListReturnsTwoWithoutTheGameSoundAndOnASubListOnlyByTheFlags) {
    EXPECT_EQ(step(), 0u);
    // Query 6 counts right presses, so raising it by one is a single new press. On the main list
    // the mouse and the pad's Back give the same answer, and neither plays the game's Back sound.
    ++fk::script().query[6];
    EXPECT_EQ(step(), 2u) << "a right press goes back";
    EXPECT_EQ(sound_count(fk::kTitleBackSound), 0u);
    press(kBack);
    EXPECT_EQ(step(), 2u);
    press(0);
    EXPECT_EQ(fk::run_cursor_step(0xba, 4, 1), 0u);
    ++fk::script().query[6];
    EXPECT_EQ(fk::run_cursor_step(0xba, 4, 1), 0u)
        << "on a sub-list a right press alone does nothing";
    press(kBack);
    EXPECT_EQ(fk::run_cursor_step(0xba, 4, 1), 2u);
    EXPECT_EQ(sound_count(fk::kTitleBackSound), 1u) << "the game's own Back there";
}

TEST_F(Title, ARightPressOnTheMenuGoesToPressAnyButtonWithTheEase) {
    fk::title_script().start_value = 10.0f;
    fk::title_script().handler_results = {1, 1, 1, 1, 1, 1};
    // The script is keyed to the number of frame waits. The right press at 2 starts the ease,
    // which takes 43 waits in all, so the button at 80 arrives well after its end. It is released
    // at 81 so that the Confirm at 90 is a new press on the menu.
    fk::title_script().on_frame = [](uint64_t wait) {
        if (wait == 2) ++fk::script().query[6]; // right press in the menu
        if (wait == 80) fk::pad_word(4) = 0x1;  // any button on the screen
        if (wait == 81) fk::pad_word(4) = 0;
        if (wait == 90) fk::pad_word(4) = kConfirm; // then an entry ends the loop
    };
    fk::run_title(fk::kTitleMenuLoop);
    const auto& log = fk::title_script().log;
    EXPECT_NE(std::find(log.begin(), log.end(), "press ease=1"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "after-ease"), log.end());
    EXPECT_EQ(fk::count_calls(kTitleScreenSetUp), 1u)
        << "the ease made the layout call, the screen did not make it again";
    EXPECT_EQ(sound_count(fk::kTitleBackSound), 0u);
    const auto& cursors = fk::title_script().refresh_cursors;
    EXPECT_NE(std::find(cursors.begin(), cursors.end(), 0xffff), cursors.end())
        << "no cursor on the screen";
    EXPECT_EQ(fk::title_script().values.back(), 0.0f) << "the ease ran to its end";
    // The handler results are all 1, so the first entry run ends the loop; without that the menu
    // would go on.
    EXPECT_EQ(fk::title_script().handlers_run, (std::vector<uint32_t>{0}));
}

// The press that left an entry must not act on the menu it returns to. The block outlasts the
// button itself: on the step where the right button is up but Back is still down it holds, and
// only a step with neither clears it. The next Back then answers 2.
TEST_F(Title, ABackStillDownAfterAnEntryIgnoresConfirmAndBackUntilReleased) {
    fk::title_script().held_key = 2; // the right button
    EXPECT_EQ(title_menu_after_entry(&fk::caller(), fk::kTitleMenu, 0), 0u);
    EXPECT_EQ(state().back_suppress, 1);
    press(kConfirm | kBack);
    ++fk::script().query[6];
    EXPECT_EQ(step(), 0u) << "both ignored while the right button is down";
    fk::title_script().held_key = 0;
    press(kBack);
    EXPECT_EQ(step(), 0u) << "Back still ignored on the release step";
    press(0);
    EXPECT_EQ(step(), 0u);
    EXPECT_EQ(state().back_suppress, 0);
    press(kBack);
    EXPECT_EQ(step(), 2u);
}

TEST_F(Title, TheBackPathsWaitEndsAfter908TicksAtAnyTickRate) {
    // The two times are added and multiplied by 30 ticks: 30.25 * 30 = 907.5, which rounds to 908.
    // A zero or negative sum gives 0, so the wait returns at once.
    EXPECT_EQ(title_press_ticks(30.0f, 0.25f), 908);
    EXPECT_EQ(title_press_ticks(0.0f, 0.0f), 0);
    EXPECT_EQ(title_press_ticks(-1.0f, 0.0f), 0);
    EXPECT_EQ(title_press_ticks(0.25f, 0.0f), 8) << "7.5 rounds away from zero";
    for (uint32_t every : {1u, 4u}) {
        fk::reset_title();
        title_menu_state().active = 1;
        fk::title_script().high_rate = every > 1;
        fk::title_script().tick_every = every;
        // With a tick on every fourth frame the same 908 ticks take 3632 waits. Counting frames
        // instead would end the wait four times too early.
        fk::gates().tick = every > 1 ? 0 : 1;
        EXPECT_EQ(title_press_wait(&fk::caller(), 30.0f, 0.25f), 0u);
        EXPECT_EQ(fk::title_script().waits, 908u * every) << "a tick every " << every;
    }
    EXPECT_EQ(title_press_wait(&fk::caller(), 0.0f, 0.0f), 0u);
    // A button ends the wait with 1, while running out of ticks gives 0; the caller tells the two
    // apart by this.
    press(0x1);
    EXPECT_EQ(title_press_wait(&fk::caller(), 30.0f, 0.25f), 1u);
}

// The step makes the text only when it has to: on the first pass, when the pointer generation has
// risen, or when the row's node no longer holds the object made last. Each case below changes one
// of these and expects exactly one more text.
TEST_F(Title, LeaveTheGameIsMadeOnceAndAgainAfterAGenerationRiseOrAReplacement) {
    title_menu_loop_enter(&fk::caller(), fk::kTitleMenu);
    EXPECT_EQ(step(), 0u);
    const uint64_t node = fk::title_row_node(3);
    ASSERT_EQ(fk::made_texts().size(), 1u);
    EXPECT_EQ(fk::made_texts()[0], u"Leave the game.");
    EXPECT_EQ(read<uint64_t>(node + kTitleRowNodeText), fk::text_object(0));
    ASSERT_EQ(fk::released_objects().size(), 1u) << "the game's text, released its way";
    for (int i = 0; i < 3; ++i) step();
    EXPECT_EQ(fk::made_texts().size(), 1u) << "nothing new while it is in place";
    ++state().pointer_generation;
    step();
    EXPECT_EQ(fk::made_texts().size(), 2u);
    // Any foreign pointer in the node stands for the game having put its own text back.
    write<uint64_t>(node + kTitleRowNodeText, 0x7230005555);
    step();
    EXPECT_EQ(fk::made_texts().size(), 3u) << "the game replaced it";
    // The rise asks for a new text, but the factory returns null. The node must keep its old
    // pointer, since a null written there would leave the row without a text object.
    fk::page_script().factory_null = true;
    ++state().pointer_generation;
    const uint64_t before = read<uint64_t>(node + kTitleRowNodeText);
    step();
    EXPECT_EQ(read<uint64_t>(node + kTitleRowNodeText), before) << "no object: the old text stays";
    // Rows outside the list, a row index out of range and no menu do nothing.
    fk::page_script().factory_null = false;
    const size_t made = fk::made_texts().size();
    title_menu_leave_text(&fk::caller(), fk::kTitleMenu, 7);
    title_menu_leave_text(&fk::caller(), fk::kTitleMenu, 64);
    title_menu_leave_text(&fk::caller(), fk::kTitleMenu, -1);
    title_menu_leave_text(&fk::caller(), 0, 3);
    EXPECT_EQ(fk::made_texts().size(), made);
}

TEST_F(Title, ConfirmOnEntryFourAsksAndOnlyTheFirstAnswerQuits) {
    // The quitting answer, 0, comes last because the quit count adds up over the loop: the two
    // refusals must leave it at 0, and it ends at 1.
    for (int32_t answer : {1, -1, 0}) {
        fk::calls().clear();
        EXPECT_EQ(title_menu_entry(&fk::caller(), fk::kTitleMenu, kTitleLeaveEntry), 0u);
        EXPECT_EQ(pc_page_state().dialog_kind, 1);
        ASSERT_EQ(fk::count_calls(kDialogOpen), 1u);
        EXPECT_EQ(fk::calls().back().x[0], 37u);
        fk::page_script().dialog_finished = false;
        // The question is polled from the cursor step. While it is unfinished the kind stays 1,
        // and once it is finished the kind returns to 0, which lets the next pass open it again.
        EXPECT_EQ(step(), 0u) << "still open";
        EXPECT_EQ(pc_page_state().dialog_kind, 1);
        fk::page_script().dialog_finished = true;
        fk::page_script().dialog_result = answer;
        EXPECT_EQ(step(), 0u);
        EXPECT_EQ(pc_page_state().dialog_kind, 0);
        EXPECT_EQ(fk::title_script().quits, answer == 0 ? 1u : 0u) << answer;
        EXPECT_EQ(step(), 0u) << "the menu as it was";
    }
    EXPECT_EQ(fk::title_script().quits, 1u);
    // Another host question pending: nothing opens.
    fk::calls().clear();
    // There is one slot for host questions. A kind of 3 means it is taken, so the entry must
    // neither open a dialog nor overwrite the kind, or the pending question would lose its answer.
    pc_page_state().dialog_kind = 3;
    EXPECT_EQ(title_menu_entry(&fk::caller(), fk::kTitleMenu, kTitleLeaveEntry), 0u);
    EXPECT_EQ(fk::count_calls(kDialogOpen), 0u);
    EXPECT_EQ(pc_page_state().dialog_kind, 3);
    // Other entries run the game's handler with the capture on.
    fk::title_script().capture.clear();
    EXPECT_EQ(title_menu_entry(&fk::caller(), fk::kTitleMenu, 0), 1u);
    EXPECT_EQ(fk::title_script().capture, (std::vector<int32_t>{1}));
}

TEST_F(Title, AStartArmedWhileTheMenuShowsEndsTheLoopAndContinuesOnceAtTheEnd) {
    title_menu_state().active = 0;
    // The start is pending from wait 400 but refused until 403. The passes after waits 400, 401
    // and 402 ask twice each, in the poll and in the cursor step, which makes 6; the poll after
    // 403 asks a seventh time and begins.
    fk::title_script().on_frame = [](uint64_t wait) {
        if (wait == 400) g_start.pending = 1; // the menu shows by then
        if (wait == 403) g_start.begin_answer = 1;
    };
    write<int16_t>(fk::kTitleObjects + 0x508, 0); // a saved selection: no attract loop
    write<uint8_t>(fk::kTitleMenu + 0xac, 1);     // intro shown
    fk::run_title(fk::kTitleSequenceMain);
    EXPECT_EQ(fk::title_script().waits, 403u) << "the loop ends at the poll after the begin";
    // While it answers 0, each check asks once: the poll and the cursor step
    // of three passes, then the poll that begins it.
    EXPECT_EQ(g_start.begins, 7);
    EXPECT_EQ(g_start.continues, 1);
    // The continue has to come after the loop but before the active word is cleared.
    EXPECT_EQ(g_start.active_at_continue, 1);
    EXPECT_EQ(title_sequence_active(), 0u);
    EXPECT_EQ(state().start_hold, 0);
    EXPECT_EQ(developer_start_hold(&fk::caller()), 0u) << "outside the sequence: the stored 0";
}

TEST_F(Title, AHoldBegunInsideTheCursorStepTakesTheBackPathAndLeavesAtTheNextPoll) {
    fk::title_script().start_value = 10.0f;
    fk::title_script().on_frame = [](uint64_t wait) {
        if (wait == 5) {
            g_start.pending = 1;
            // The count is 0 so far, so begin_at becomes 2: the poll after wait 5 is refused as
            // call 1, and the cursor step begins as call 2. This places the begin inside the step,
            // which can only answer with Back.
            g_start.begin_at = g_start.begins + 2; // the poll refuses, the step begins
        }
    };
    fk::run_title(fk::kTitleMenuLoop);
    const auto& s = fk::title_script();
    EXPECT_NE(std::find(s.log.begin(), s.log.end(), "press ease=1"), s.log.end());
    EXPECT_EQ(s.values.back(), 0.0f) << "the ease that started runs to its end";
    // The 5 menu waits are followed by the ease's 43. The screen adds none, as the hold is already
    // stored.
    EXPECT_EQ(s.waits, 5u + 43u) << "the screen's wait ends at once";
    EXPECT_EQ(g_start.begins, 2) << "begun once; the loop's next poll reads the stored hold";
    EXPECT_TRUE(s.handlers_run.empty());
}

TEST_F(Title, AHoldDuringTheIntroEndsEachPartAtItsMinimum) {
    title_menu_state().active = 0;
    g_start.pending = 1;
    g_start.begin_answer = 1;
    fk::run_title(fk::kTitleSequenceMain);
    const auto& s = fk::title_script();
    ASSERT_EQ(s.logo_frames.size(), 3u);
    // A hold skips as a button would, but no earlier than the minimum. A logo then still plays its
    // 9 fade frames, while the movie ends right there.
    for (uint64_t frames : s.logo_frames)
        EXPECT_EQ(frames, fk::kTitleSkipMinimum + 9) << "the skip at the minimum, then the fade";
    ASSERT_EQ(s.movie_frames.size(), 1u);
    EXPECT_EQ(s.movie_frames[0], fk::kTitleSkipMinimum);
    EXPECT_EQ(std::count(s.log.begin(), s.log.end(), "menu-loop"), 0) << "the menu is skipped";
    EXPECT_EQ(g_start.begins, 1) << "begun once, then the stored hold";
    EXPECT_EQ(g_start.continues, 1);
}

TEST_F(Title, LogosCountTicksUnderFastPresentation) {
    fk::title_script().on_frame = nullptr;
    fk::title_cursor() = 0;
    nx::GuestContext c = fk::caller();
    c.x[0] = fk::kTitleMenu;
    // The logo's duration is a float argument, passed as its bit pattern in the low half of the
    // first vector register.
    c.v[0] = {std::bit_cast<uint32_t>(2.0f), 0};
    c.pc = fk::kTitleLogo;
    nx::dispatch(&c);
    const uint64_t at_30 = fk::title_script().logo_frames.back();
    fk::title_script().high_rate = true;
    fk::title_script().tick_every = 2;
    fk::gates() = {1, 0, false};
    nx::dispatch(&c);
    const uint64_t at_60 = fk::title_script().logo_frames.back();
    // The count runs at half speed and the fade waits for a tick; the fade's
    // own frames are the game's.
    EXPECT_GE(at_60 - 9, 2 * (at_30 - 9)) << at_30 << " " << at_60;
    EXPECT_LE(at_60 - 9, 2 * (at_30 - 9) + 2) << at_30 << " " << at_60;
}

TEST_F(Title, AReturnRequestSkipsTheIntroAndTheAttractLoopOnce) {
    title_menu_state().active = 0;
    fk::title_script().handler_results = {1, 1, 1, 1, 1, 1};
    fk::title_script().on_frame = [](uint64_t wait) {
        if (wait == 3) fk::pad_word(4) = kConfirm;
    };
    // The request is used up by the run that reads it, so the first run goes straight to the menu
    // and the second, with nothing set again, starts with the logo.
    title_return_request_set();
    fk::run_title(fk::kTitleSequenceMain);
    auto& log = fk::title_script().log;
    EXPECT_EQ(log, (std::vector<std::string>{"menu-loop"})) << "no logo, movie or screen";
    EXPECT_EQ(state().return_request, 0);
    // The next run has no request: the intro plays.
    log.clear();
    fk::pad_word(4) = 0;
    fk::title_script().on_frame = [](uint64_t wait) {
        // Confirm is released on odd waits so that new presses keep coming; one long hold would
        // count as a single press.
        fk::pad_word(4) = wait % 2 == 0 ? kConfirm : 0;
    };
    fk::run_title(fk::kTitleSequenceMain);
    EXPECT_EQ(log.at(0), "logo");
}

TEST_F(Title, TheMovieRunsAsAStoryMovieAndTheSequenceIsActiveOnlyInside) {
    title_menu_state().active = 0;
    EXPECT_EQ(title_sequence_active(), 0u);
    fk::title_script().handler_results = {1, 1, 1, 1, 1, 1};
    uint32_t active_seen = 0;
    fk::title_script().on_frame = [&active_seen](uint64_t wait) {
        // The values are collected over all frames, because the word is clear both before and
        // after the run and could not be checked from outside.
        active_seen |= title_sequence_active();
        // Let the first screen time out once (the attract movie), then press.
        const bool late = wait > 1400;
        fk::pad_word(4) = late && wait % 2 == 0 ? 1 : 0;
        if (wait > 1600) fk::pad_word(4) = kConfirm;
    };
    fk::run_title(fk::kTitleSequenceMain);
    const auto& s = fk::title_script();
    ASSERT_GE(s.busy_seen.size(), 2u) << "the intro's movie and the attract loop's";
    // Exactly 1 during both movies shows that the first one lowered the counter again; otherwise
    // the second would see 2.
    for (int busy : s.busy_seen) EXPECT_EQ(busy, 1);
    EXPECT_NE(std::find(s.log.begin(), s.log.end(), "attract"), s.log.end());
    EXPECT_EQ(nx::pace::story_movie_or_ui_busy(), 0) << "the counter is back at 0";
    EXPECT_EQ(active_seen, 1u);
    EXPECT_EQ(title_sequence_active(), 0u);
}

TEST_F(Title, TheOptionsStepAnswersAHoldWithFifteenInItsStateWord) {
    const uint64_t word = fk::kTitleObjects + 0x700;
    nx::GuestContext c = fk::caller();
    // The options step keeps the address of its state word in X21. Without a hold the word must
    // stay as it was, here 4; with one it becomes 15.
    c.x[21] = word;
    write<uint32_t>(word, 4);
    EXPECT_EQ(options_step_developer_hold(&c), 0u);
    EXPECT_EQ(read<uint32_t>(word), 4u);
    g_start.pending = 1;
    g_start.begin_answer = 1;
    EXPECT_EQ(options_step_developer_hold(&c), 1u);
    EXPECT_EQ(read<uint32_t>(word), 15u);
}

// The fake page's update asks after its fade step, as the game's does, and
// only there: the interactive phase never asks.
TEST_F(Title, ThePageUpdateAsksForAHoldInItsFadePhasesOnly) {
    fk::page_word(kPageStep) = 3;
    fk::page_word(kPagePhase) = 2;
    fk::run_main_step();
    EXPECT_EQ(g_start.begins, 0) << "nothing pending, nothing begun";
    EXPECT_EQ(fk::page_word(kPagePhase), 2u);

    g_start.pending = 1;
    g_start.begin_answer = 1;
    // The start is already pending here, so a begin count of 0 is due to the phase alone. The same
    // start is then taken in phase 2, which moves on to 15 in that very step.
    fk::page_word(kPagePhase) = 4;
    fk::run_main_step();
    EXPECT_EQ(g_start.begins, 0) << "the interactive phase does not ask";
    EXPECT_EQ(fk::page_word(kPagePhase), 4u);

    fk::page_word(kPagePhase) = 2;
    fk::run_main_step();
    EXPECT_EQ(g_start.begins, 1);
    EXPECT_EQ(fk::page_word(kPagePhase), 15u) << "the hold leaves the fade at once";
}

TEST_F(Title, TheCaptureRequestFollowsTheKeyboardSetting) {
    fk::title_script().capture.clear();
    EXPECT_EQ(title_menu_poll(&fk::caller()), 0u);
    // The expected value is read from the setting, so the test holds for either choice: 0 with the
    // keyboard selected, otherwise 1.
    const int32_t want = nx::settings::keyboard_device_selected() ? 0 : 1;
    EXPECT_EQ(fk::title_script().capture, (std::vector<int32_t>{want}));
}

} // namespace
