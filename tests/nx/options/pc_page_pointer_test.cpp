// The PC page under the pointer, against the fake game's page: the regions
// in their order, the game's own functions it presses (its Left/Right
// handler reading the pad words written for it, the setting read and item
// change answering from the test's table) and the results the input step
// acts on.
#include "guest/options_fake.h"
#include "guest/options_fake_page.h"
#include "nx/options/display_apply.h"
#include "nx/options/guest_call.h"
#include "nx/options/guest_words.h"
#include "nx/options/pad.h"
#include "nx/options/pc_page.h"
#include "nx/options/pc_page_input.h"
#include "nx/options/pc_page_pointer.h"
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

// Runs pc_page_pointer on a fake page. A test opens a tab, places or clicks the pointer through
// click_at or hover_at, and checks the returned number along with the page state and the logs. In
// these tests 0 lets the input step go on to the keys, 1 means the pointer used the frame, and 2,
// 3 and 4 stand for the confirm, back and reset prompts. Tests that need that step as well call
// pc_page_apply.
class PcPagePointer : public ::testing::Test {
protected:
    void SetUp() override {
        fk::reset();
        fk::reset_page();
    }
    // The modal flags live in the settings, outside the page state, so they are cleared
    // separately. Tests that loop over cases call TearDown and SetUp between them and depend on
    // this leaving nothing behind.
    void TearDown() override {
        nx::settings::set_ui_modal_flags(~0u, false);
        pc_page_state() = {};
        fk::uninstall();
    }
    // Phase 4 is the interactive one. The extra pc_page_apply uses up the tab's first frame, which
    // resets the focus; without it that reset would fall into the test's first action. settle is
    // then zeroed and the logs emptied, so that what is found later was caused by the test.
    static void open(uint32_t tab, uint32_t context = 0) {
        fk::page_word(kPageContext) = context;
        fk::page_word(kPageStep) = 2;
        fk::run_main_step();
        fk::page_word(kPageTab) = tab;
        fk::page_word(kPagePhase) = 4;
        pc_page_apply(&fk::caller(), fk::kPcPage); // the tab's first frame
        pc_page_state().settle = 0;
        clear_logs();
    }
    static void clear_logs() {
        fk::page_script().log.clear();
        fk::calls().clear();
    }
    static int32_t pointer() {
        const PadRecord* pad = pad_record();
        return pc_page_pointer(&fk::caller(), fk::kPcPage, *pad,
                               shown_item_count(fk::kPcPage, fk::page_word(kPageTab)));
    }
    static int32_t click_at(int32_t x, int32_t y) {
        fk::move_to(x, y);
        fk::click();
        return pointer();
    }
    static int32_t hover_at(int32_t x, int32_t y) {
        fk::move_to(x, y);
        return pointer();
    }
    // Collects the first argument of each call to one guest function, in call order. For sounds
    // and dialogs that is the sound or message number, so an empty result means that the function
    // was not called.
    static std::vector<uint64_t> guest_calls(uint64_t address) {
        std::vector<uint64_t> out;
        for (const auto& c : fk::calls())
            if (c.address == address) out.push_back(c.x[0]);
        return out;
    }
    static uint32_t& bar() { return fk::page_word(kPageBarCounter); }
    static int32_t game_row() { return read<int32_t>(fk::kPcPage + kPageFocusedRow); }
    static PcPageState& s() { return pc_page_state(); }
};

// The baselines record the last movement and click counts already seen. They advance even while
// the pointer is outside, so a click made there is used up and does not fire when the pointer
// later enters over a prompt.
TEST_F(PcPagePointer, WithoutActivityOrOutsideThePictureNothingHappens) {
    open(0);
    EXPECT_EQ(pointer(), 0);
    fk::point(1500, 1000, false);
    fk::click();
    ++fk::script().query[2];
    EXPECT_EQ(pointer(), 0);
    EXPECT_EQ(s().settle, 0);
    EXPECT_EQ(s().injected_tab_bits, 0u);
    EXPECT_EQ(s().move_baseline, 1);
    EXPECT_EQ(s().click_baseline, 1);
    EXPECT_TRUE(fk::page_script().log.empty());
    EXPECT_TRUE(fk::calls().empty());
    // The baselines moved on: the same click is not seen again inside.
    fk::point(1500, 1000);
    EXPECT_EQ(pointer(), 0);
}

// A click in the prompt band returns 1 even in the gaps, so it cannot fall through to something
// else, and it sets settle to 2. A hover returns 0 and leaves settle alone. In context 6 the back
// and reset spots count as gaps, and 1869, 1049 is still inside the confirm prompt.
TEST_F(PcPagePointer, TheBottomPromptsAnswerTheirResultsAndAGapOrAHoverDoesNot) {
    struct Case {
        uint32_t context;
        int32_t x;
        int32_t y;
        bool click;
        int32_t result;
    } cases[] = {
        {0, 1700, 1000, true, 2},  {0, 1500, 1000, true, 3}, {0, 1300, 1000, true, 4},
        {0, 1470, 1000, true, 1},  {0, 1650, 960, true, 1},  {0, 1300, 1000, false, 0},
        {0, 1470, 1049, false, 0}, {6, 1500, 1000, true, 1}, {6, 1300, 1000, true, 1},
        {6, 1869, 1049, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.context) + ": " + std::to_string(c.x) + "," +
                     std::to_string(c.y));
        TearDown();
        SetUp();
        open(0, c.context);
        EXPECT_EQ(c.click ? click_at(c.x, c.y) : hover_at(c.x, c.y), c.result);
        EXPECT_EQ(s().settle, c.click ? 2 : 0);
        EXPECT_EQ(fk::control_writes(), Writes{});
        EXPECT_TRUE(fk::calls().empty());
    }
}

// Because a hover on a prompt returns 0, the input step carries on to the pad words. Right is set
// in each of the three words it reads, and the focused frame-rate row moves by one step in that
// same frame.
TEST_F(PcPagePointer, AHoverOnAPromptLeavesTheKeysToActInTheSameFrame) {
    open(1);
    ASSERT_EQ(s().focus_block, 2);
    fk::move_to(1300, 1000);
    fk::pad_word(0) = kRight;
    fk::pad_word(8) = kRight;
    fk::pad_word(24) = kRight;
    EXPECT_EQ(pc_page_apply(&fk::caller(), fk::kPcPage), 1);
    EXPECT_EQ(fk::control_writes(), (Writes{{0, 1}})) << "the frame-rate row stepped";
}

// The question word starts at 7, a value none of the prompts write, so finding 7 afterwards proves
// that nothing was asked. Confirm asks message 36 normally and 40 in context 6; back and reset do
// nothing there, and the phase stays at 4.
TEST_F(PcPagePointer, BackAndResetAskTheGamesQuestionsAndContextSixOnlyConfirms) {
    struct Case {
        uint32_t context;
        int32_t x;
        std::vector<uint64_t> sounds;
        std::vector<uint64_t> messages;
        uint32_t question;
        uint32_t phase;
    } cases[] = {
        {0, 1500, {3003}, {37}, 1, 5}, {0, 1300, {3022}, {39}, 2, 5}, {0, 1700, {3001}, {36}, 0, 5},
        {6, 1500, {}, {}, 7, 4},       {6, 1300, {}, {}, 7, 4},       {6, 1700, {3001}, {40}, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.context) + ": " + std::to_string(c.x));
        TearDown();
        SetUp();
        open(0, c.context);
        fk::page_word(kPageQuestion) = 7;
        pc_page_state().dialog_kind = 3; // left over from an editor question
        fk::move_to(c.x, 1000);
        fk::click();
        EXPECT_EQ(pc_page_apply(&fk::caller(), fk::kPcPage), 1);
        EXPECT_EQ(guest_calls(kPlaySound), c.sounds);
        EXPECT_EQ(guest_calls(kDialogOpen), c.messages);
        EXPECT_EQ(fk::page_word(kPageQuestion), c.question);
        EXPECT_EQ(fk::page_word(kPagePhase), c.phase);
        if (!c.messages.empty()) {
            EXPECT_EQ(s().dialog_kind, 0) << "the game's own texts";
        }
    }
}

TEST_F(PcPagePointer, TheConfirmPromptAppliesAStagedDisplayChangeInstead) {
    open(1);
    fk::page_script().reads[38] = 1;
    fk::move_to(1700, 1000);
    fk::click();
    EXPECT_EQ(pc_page_apply(&fk::caller(), fk::kPcPage), 1);
    EXPECT_EQ(s().display_applying, 1);
    EXPECT_TRUE(guest_calls(kDialogOpen).empty());
}

// Clicks add their bit to injected_tab_bits and do not replace it, so two clicks before the bits
// are used leave both set. The accepted heights include d 58, from y 43, and d 147, from y 132. A
// hover here returns 1, unlike one on a prompt, but queues nothing.
TEST_F(PcPagePointer, TheTabButtonsQueueTheirBitsOnAClickInThePagesOwnLayout) {
    open(0);
    write<float>(fk::kPcPage + kPageScroll, -10.0f); // d = y + 15
    EXPECT_EQ(hover_at(400, 100), 1);
    EXPECT_EQ(s().injected_tab_bits, 0u);
    EXPECT_EQ(click_at(400, 43), 1);
    EXPECT_EQ(s().injected_tab_bits, kPreviousTab);
    EXPECT_EQ(click_at(829, 132), 1);
    EXPECT_EQ(s().injected_tab_bits, kPreviousTab | kNextTab);
    s().injected_tab_bits = 0;
    EXPECT_EQ(click_at(829, 133), 1) << "d 148 is below the buttons: a click on nothing";
    EXPECT_EQ(s().injected_tab_bits, 0u);
}

// The game offers no direct way to set this choice here, so the click is turned into Right
// presses: from 0 to 2 takes two. For each press the pad words are replaced with Right alone, then
// the real 1, 2 and 4 are put back. The limit of four presses ends the loop when the value does
// not move.
TEST_F(PcPagePointer, AChoiceTakesAsManyRightPressesAsTheGameNeeds) {
    open(0);
    fk::page_script().settings[0] = 0; // Assist
    fk::page_script().setting_counts[0] = 4;
    fk::pad_word(0) = 0x1;
    fk::pad_word(8) = 0x2;
    fk::pad_word(24) = 0x4;
    s().focus_block = 1;
    EXPECT_EQ(click_at(900, 300), 1); // "Normal"
    EXPECT_EQ(fk::page_script().settings[0], 2);
    ASSERT_EQ(fk::page_script().value_calls.size(), 2u);
    for (const fk::ValueCall& v : fk::page_script().value_calls) {
        EXPECT_EQ(v.held, kRight);
        EXPECT_EQ(v.directions, kRight);
        EXPECT_EQ(v.repeat, kRight);
        EXPECT_EQ(v.filtered, kRight);
    }
    EXPECT_EQ(fk::pad_word(0), 0x1u);
    EXPECT_EQ(fk::pad_word(8), 0x2u);
    EXPECT_EQ(fk::pad_word(24), 0x4u);
    EXPECT_EQ(s().focus_block, 0);
    EXPECT_EQ(game_row(), 0);
    EXPECT_EQ(s().settle, 2);

    // Already there: no press. A value the game never reaches: four, then
    // it stays. A hover, or a dimmed item: nothing.
    fk::page_script().value_calls.clear();
    EXPECT_EQ(click_at(900, 300), 1);
    EXPECT_TRUE(fk::page_script().value_calls.empty());
    fk::page_script().settings[1] = 1;
    fk::page_script().setting_counts[1] = 0; // the game's row does not move
    EXPECT_EQ(click_at(450, 440), 1);        // "Classic"
    EXPECT_EQ(fk::page_script().value_calls.size(), 4u);
    EXPECT_EQ(game_row(), 1);
    fk::page_script().value_calls.clear();
    EXPECT_EQ(hover_at(450, 440), 1);
    item_visibility(1, 0) = 1;
    EXPECT_EQ(click_at(450, 440), 1);
    EXPECT_TRUE(fk::page_script().value_calls.empty());
}

// Choices are written as 100 plus their index, so "PS4", index 3, becomes 103, while a plain 1
// means one step on. In the band itself a click must hit a choice; on the row 67 units lower the x
// position decides, and left of the values the row just steps.
TEST_F(PcPagePointer, ButtonPromptsTakeTheValueUnderThePointer) {
    open(0);
    const float top = pc_block_top(fk::kPcPage); // 491.5 with both items shown
    const auto y = static_cast<int32_t>(top);
    struct Case {
        int32_t x;
        int32_t y;
        Writes writes;
    } cases[] = {
        {1170, y, {{115, 103}}},      // "PS4", a choice of the band
        {750, y, {{115, 100}}},       // "Auto"
        {1250, y, {}},                // between choices in the band: nothing
        {1020, y + 67, {{115, 102}}}, // the host row below the band: x decides
        {1390, y + 67, {{115, 104}}},
        {300, y + 67, {{115, 1}}}, // left of the values: one step on
        {1450, y + 67, {}},        // off the row lists
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        clear_logs();
        EXPECT_EQ(click_at(c.x, c.y), 1);
        EXPECT_EQ(fk::control_writes(), c.writes);
    }
    EXPECT_EQ(s().focus_block, 1);
    EXPECT_EQ(s().cursor_row, 0);
}

// Rows are 93 units tall, so y 490 and 550 are both on row 3. The bar counter is set to 9 before
// each hover to tell a restart, which makes it 0, from no change; restarting on each movement
// would keep the bar's animation from running.
TEST_F(PcPagePointer, HoveringARowFocusesItAndRestartsTheBarOnlyWhenItMoved) {
    open(1);
    s().focus_block = 0;
    bar() = 9;
    EXPECT_EQ(hover_at(600, 211 + 93 * 3), 1);
    EXPECT_EQ(s().focus_block, 2);
    EXPECT_EQ(s().cursor_row, 3);
    EXPECT_EQ(bar(), 0u);
    bar() = 9;
    EXPECT_EQ(hover_at(601, 211 + 93 * 3 + 60), 1);
    EXPECT_EQ(bar(), 9u) << "the same row";
    EXPECT_EQ(fk::control_writes(), Writes{});
    EXPECT_EQ(click_at(601, 211 + 93 * 3), 1);
    EXPECT_EQ(fk::control_writes(), (Writes{{3, 1}}));

    // Down onto the game's one shown row (item 3 at 691.5).
    EXPECT_EQ(hover_at(600, 700), 1);
    EXPECT_EQ(s().focus_block, 0);
    EXPECT_EQ(s().cursor_row, 0);
    EXPECT_EQ(game_row(), 0);
    EXPECT_EQ(bar(), 0u);
    EXPECT_EQ(hover_at(600, 900), 0) << "below the rows";
    EXPECT_EQ(click_at(1400, 900), 1) << "a click on nothing";
    EXPECT_EQ(hover_at(1400, 700), 0) << "right of the rows";
}

// Steps are 24 units apart from x 750, so 990 is step 10. The change is passed as a difference in
// one byte: 10 - 14 = -4 arrives as 252. The outer steps reach about half a step further, so 738
// is step 0 and 1241 is step 20. A click on the current step does nothing, while one outside the
// slider steps the row to the right.
TEST_F(PcPagePointer, TheSliderTakesTheStepUnderThePointerElseTheRowStepsRight) {
    open(1);
    s().slider_page = fk::kPcPage;
    s().slider_x = 750;
    s().slider_y = 750;
    fk::page_script().settings[3] = 14;
    EXPECT_EQ(click_at(750 + 240, 760), 1);
    const auto changes = guest_calls(kChangeItemValue);
    ASSERT_EQ(changes.size(), 1u);
    for (const auto& c : fk::calls())
        if (c.address == kChangeItemValue) {
            EXPECT_EQ(c.x[0], fk::kPcPage);
            EXPECT_EQ(c.x[1], 3u);
            EXPECT_EQ(c.x[2], static_cast<uint8_t>(10 - 14));
        }
    EXPECT_EQ(guest_calls(kPlaySound), (std::vector<uint64_t>{kMoveSound}));
    EXPECT_TRUE(fk::page_script().value_calls.empty());

    struct Case {
        int32_t x;
        int32_t y;
        int64_t current;
        bool changed;
        bool right;
    } cases[] = {
        {738, 750, 5, true, false},         // step 0
        {1241, 726, 5, true, false},        // step 20, the top edge
        {750 + 240, 760, 10, false, false}, // already there
        {737, 750, 5, false, true},         // left of the slider
        {1242, 750, 5, false, true},        // right of it
        {900, 775, 5, false, true},         // below it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        clear_logs();
        fk::page_script().value_calls.clear();
        fk::page_script().settings[3] = c.current;
        EXPECT_EQ(click_at(c.x, c.y), 1);
        EXPECT_EQ(guest_calls(kChangeItemValue).size(), c.changed ? 1u : 0u);
        EXPECT_EQ(fk::page_script().value_calls.size(), c.right ? 1u : 0u);
    }
    // Another page's slider is not this one's.
    s().slider_page = fk::kSecondPcPage;
    clear_logs();
    EXPECT_EQ(click_at(990, 750), 1);
    EXPECT_TRUE(guest_calls(kChangeItemValue).empty());
}

// Selecting either the other player or another row restarts the bar. device_list_open becomes 2
// for the second player, the index plus one. On the bindings row the player's number is written to
// code 107 before 100 is written, and the comparison checks that order.
TEST_F(PcPagePointer, ThePlayerColumnsSelectThePlayerAndOpenItsListOrEditor) {
    open(2);
    bar() = 5;
    EXPECT_EQ(click_at(1100, 700), 1);
    EXPECT_EQ(s().selected_player, 1);
    EXPECT_EQ(s().focus_block, 3);
    EXPECT_EQ(s().cursor_row, 0);
    EXPECT_EQ(s().device_list_open, 2);
    EXPECT_EQ(bar(), 0u);
    s().device_list_open = 0;
    bar() = 5;
    EXPECT_EQ(hover_at(1200, 740), 1);
    EXPECT_EQ(bar(), 5u) << "the same row and player";
    EXPECT_EQ(hover_at(500, 740), 1);
    EXPECT_EQ(s().selected_player, 0);
    EXPECT_EQ(bar(), 0u);
    clear_logs();
    EXPECT_EQ(click_at(1799, 751), 1);
    EXPECT_EQ(s().cursor_row, 1);
    EXPECT_EQ(s().editor_open, 1);
    EXPECT_EQ(fk::control_writes(), (Writes{{107, 2}, {100, 1}}));
    EXPECT_EQ(s().device_list_open, 0);
}

// This row works on the game's item 2, so the click goes through the game's item change with a
// step of 1 and not through a host control write.
TEST_F(PcPagePointer, TabFoursRowChangesTheSubtitlesItem) {
    open(4);
    EXPECT_EQ(click_at(600, 220), 1);
    EXPECT_EQ(s().focus_block, 5);
    ASSERT_EQ(guest_calls(kChangeItemValue).size(), 1u);
    for (const auto& c : fk::calls())
        if (c.address == kChangeItemValue) {
            EXPECT_EQ(c.x[1], 2u);
            EXPECT_EQ(c.x[2], 1u);
        }
}

} // namespace
