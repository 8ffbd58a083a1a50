// The PC settings page against the fake game's options page: registration
// and close through the page's own main step and teardown, the countdown,
// the input step's routing, the device list and the text slots.
#include "guest/options_fake.h"
#include "guest/options_fake_page.h"
#include "nx/options/guest_words.h"
#include "nx/options/pc_page.h"
#include "nx/options/pc_page_input.h"
#include "nx/options/pc_page_state.h"
#include "nx/options/slot_text.h"
#include "nx/settings/settings.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace nx::options;
namespace fk = nx::options::fake;
using Calls = std::vector<std::pair<uint32_t, int32_t>>;

// Fixture for the page tests. The page state and the modal flags outlive a single test, so SetUp
// starts from a reset fake and TearDown takes down what an opened page left behind. A test may
// therefore end with the page still registered.
class PcPage : public ::testing::Test {
protected:
    void SetUp() override {
        fk::reset();
        fk::reset_page();
    }
    void TearDown() override {
        // Registration raises a modal bit, and tests that never close the page leave it up.
        // Clearing the whole mask here keeps ui_modal_active() from reading true in the next test.
        nx::settings::set_ui_modal_flags(~0u, false);
        pc_page_state() = {};
        fk::uninstall();
    }

    // The page opened from `context`, built and registered by its first
    // main step, on `tab` in `phase`.
    static void open(uint64_t page = fk::kPcPage, uint32_t context = 0, uint32_t tab = 0,
                     uint32_t phase = 4) {
        // Step 2 is what makes the main step register the page; it comes out at step 3. Tab and
        // phase are written only after that step, so registration runs with the values reset_page
        // left and the test's own values apply from the next call on.
        fk::page_word(kPageContext, page) = context;
        fk::page_word(kPageStep, page) = 2;
        fk::run_main_step(page);
        fk::page_word(kPageTab, page) = tab;
        fk::page_word(kPagePhase, page) = phase;
    }
    // Keeps only code and argument so whole sequences can be compared at once. The modal flag each
    // call was recorded with is lost here; tests about ordering against that bit read
    // page_script().log directly.
    static Calls log() {
        Calls out;
        for (const fk::ControlCall& c : fk::page_script().log) out.emplace_back(c.code, c.argument);
        return out;
    }
    // One input step of the host. In these tests 0 leaves the input to the game's three handlers,
    // 1 means the host dealt with the frame, and 2 lets only the tab handler run.
    static int32_t apply() { return pc_page_apply(&fk::caller(), fk::kPcPage); }
    // Counts writes whose code and argument both match, so a write of the same control with
    // another value does not count.
    static size_t writes_of(uint32_t code, int32_t argument) {
        size_t n = 0;
        for (const auto& w : fk::control_writes()) n += w == std::make_pair(code, argument);
        return n;
    }
    // The focused row the game keeps in its own page memory. It is separate from cursor_row, which
    // the host keeps for its rows, and moving the focus between the two blocks has to set the
    // right one.
    static int32_t& game_row() {
        return *reinterpret_cast<int32_t*>(fk::kPcPage + kPageFocusedRow);
    }
};

TEST_F(PcPage, RegistrationSnapshotsSelectsPlayerOneTakesThePointerAndItsBaselines) {
    fk::script().query[2] = 5;
    fk::script().query[3] = 7;
    open();
    // The order matters: 41 takes the snapshot before 107 selects player one, so a later restore
    // brings back what was there before the page touched anything. 46 with 0 releases the capture
    // last.
    EXPECT_EQ(log(), (Calls{{41, 1}, {107, 1}, {46, 0}}));
    // The modal bit is up before the capture is released, so it cannot be
    // granted again by anyone in between.
    EXPECT_FALSE(fk::page_script().log[1].modal);
    EXPECT_TRUE(fk::page_script().log[2].modal);
    const PcPageState& s = pc_page_state();
    EXPECT_EQ(s.active_page, fk::kPcPage);
    EXPECT_EQ(s.last_tab, -1);
    EXPECT_EQ(s.move_baseline, 5);
    EXPECT_EQ(s.click_baseline, 7);
    EXPECT_EQ(fk::page_word(kPageStep), 3u);
    EXPECT_EQ(pc_page_active(), 1u);

    // A running frame: the game's update, its five drawing functions, then
    // the host's drawing, and no second registration.
    fk::calls().clear();
    fk::page_script().log.clear();
    // Step is 3 by now, so this main step takes the running path. The calls are compared as one
    // list, which fixes the order as well as the set: host drawing must come after the game's five
    // functions to end up on top.
    fk::page_word(kPagePhase) = 0;
    fk::run_main_step();
    std::vector<uint64_t> order;
    for (const auto& c : fk::calls()) order.push_back(c.address);
    EXPECT_EQ(order, (std::vector<uint64_t>{kPageMainStep, kPageUpdate, kPageDrawing[0],
                                            kPageDrawing[1], kPageDrawing[2], kPageDrawing[3],
                                            kPageDrawing[4], fk::kPageDrawn}));
    EXPECT_TRUE(fk::control_writes().empty());
    EXPECT_TRUE(fk::caller_unchanged());
}

TEST_F(PcPage, EveryMainStepHidesItemsTwoAndElevenAndTouchesNothingElse) {
    uint8_t before[20 * kItemCount];
    // The pattern holds only 0 and 1, so a 2 found afterwards can only have been written by the
    // main step. Each item owns 20 bytes, one per context: item 2 in context 0 is byte 40, which
    // starts as 0 because 40 % 3 is 1.
    for (size_t i = 0; i < sizeof before; ++i) before[i] = static_cast<uint8_t>(i % 3 == 0);
    for (uint32_t step : {2u, 3u, 4u, 5u}) {
        std::memcpy(reinterpret_cast<void*>(kItemVisibility), before, sizeof before);
        fk::page_word(kPageStep) = step;
        fk::run_main_step();
        for (uint32_t item = 0; item < kItemCount; ++item)
            for (uint32_t context = 0; context < 20; ++context) {
                // Only the first kContextCount bytes of an item's 20 belong to contexts. The rest
                // must keep their pattern, so a fill of the whole row would fail here.
                const uint8_t want = (item == 2 || item == 11) && context < kContextCount
                                         ? 2
                                         : before[20 * item + context];
                const uint8_t got =
                    *reinterpret_cast<uint8_t*>(kItemVisibility + 20 * item + context);
                EXPECT_EQ(got, want)
                    << "step " << step << " item " << item << " context " << context;
            }
    }
}

TEST_F(PcPage, RegisteringASecondPageClosesTheFirstThenSnapshotsAgain) {
    open();
    // There is one state for all pages. The reference stays good across both registrations, and
    // the checks below read through it what the second page finds after the first was closed.
    PcPageState& s = pc_page_state();
    // Every slot holds an object; the editor's two texts are kept apart.
    for (int slot = 0; slot < kTextSlotCount; ++slot)
        draw_slot_text(fk::caller(), slot, ("t" + std::to_string(slot)).c_str(), 0, 0, 1, 0);
    s.discard_text.object = 0x1111;
    s.default_text.object = 0x2222;
    s.editor_open = 1;
    s.editor_row[0] = 3;
    s.message = "x";
    fk::page_script().reads[33] = 1; // an apply in flight
    fk::page_script().log.clear();
    fk::calls().clear();

    open(fk::kSecondPcPage);
    // The first five writes close the old page and the last three are the normal registration of
    // the new one. 103 is there because an edit was open, and 35 is the revert of the change in
    // flight. The restore by 43 has to precede the new snapshot by 41, or the second page would
    // take the first one's settings as its starting point.
    EXPECT_EQ(log(),
              (Calls{{103, 1}, {39, 1}, {33, 0}, {35, 1}, {43, 1}, {41, 1}, {107, 1}, {46, 0}}));
    const auto& calls = fk::page_script().log;
    EXPECT_TRUE(calls[3].modal);  // the revert comes while the page still owns the pointer
    EXPECT_FALSE(calls[4].modal); // the snapshot's restore after the bit is down
    // Slots were filled in order from 0, so the object made n-th belongs to slot n, and the
    // release order can be checked by index. The total of 80 also shows that the editor's two
    // texts were not released along with them.
    EXPECT_EQ(fk::released_objects().size(), 80u);
    for (int slot = 0; slot < kTextSlotCount; ++slot)
        EXPECT_EQ(fk::released_objects()[slot], fk::text_object(slot));
    for (const TextSlot& slot : s.text_slots) EXPECT_EQ(slot.object, 0u);
    EXPECT_EQ(s.discard_text.object, 0x1111u);
    EXPECT_EQ(s.default_text.object, 0x2222u);
    EXPECT_EQ(s.editor_open, 0);
    EXPECT_EQ(s.editor_row[0], 0u);
    EXPECT_EQ(s.message, nullptr);
    EXPECT_EQ(s.active_page, fk::kSecondPcPage);
    EXPECT_TRUE(nx::settings::ui_modal_active());

    // Closing a page that is not the registered one changes nothing.
    fk::page_script().log.clear();
    // Comparing the whole state catches a change in any field, not only in active_page. Page 0 is
    // tried as well, because it must not pass for a registered page.
    const PcPageState copy = s;
    pc_page_close(&fk::caller(), fk::kPcPage);
    pc_page_close(&fk::caller(), 0);
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(std::memcmp(&copy, &s, sizeof s), 0);

    // The game's teardown closes the registered one.
    fk::page_word(kPageStep, fk::kSecondPcPage) = 4;
    fk::run_main_step(fk::kSecondPcPage);
    EXPECT_EQ(fk::page_word(kPageStep, fk::kSecondPcPage), 5u);
    EXPECT_EQ(pc_page_active(), 0u);
    EXPECT_FALSE(nx::settings::ui_modal_active());
    EXPECT_EQ(writes_of(43, 1), 1u);
}

TEST_F(PcPage, ClosingWithAQuestionOpenCancelsItsPendingOpen) {
    open();
    // A question that has been asked may not be on screen yet. The close has to cancel the pending
    // open, otherwise the dialog could appear after the page that should answer it is gone.
    pc_page_state().dialog_open = 4;
    pc_page_state().dialog_kind = 4;
    fk::page_word(kPageStep) = 4;
    fk::run_main_step();
    EXPECT_EQ(fk::count_calls(kDialogCancelPendingOpen), 1u);
    EXPECT_EQ(pc_page_state().dialog_kind, 0);
    EXPECT_EQ(writes_of(103, 1), 0u); // no edit was open
}

TEST_F(PcPage, ContextSixRegistersButShowsNoHostRow) {
    open(fk::kPcPage, 6, 1, 4);
    EXPECT_EQ(pc_page_active(), 1u);
    EXPECT_TRUE(nx::settings::ui_modal_active());
    fk::pad_word(0x18) = kUp;
    EXPECT_EQ(apply(), 0);
    EXPECT_EQ(pc_page_state().focus_block, 0);
    EXPECT_EQ(pc_rows_focused(fk::kPcPage), 0);
    // Forces the focus into the host's block by hand. pc_rows_focused must still answer 0, so the
    // context decides and not merely a focus_block that happens to be 0.
    pc_page_state().focus_block = 2;
    EXPECT_EQ(pc_rows_focused(fk::kPcPage), 0);
}

TEST_F(PcPage, TheCountdownRoundsUpAndStopsAtFifteen) {
    const struct {
        // Milliseconds left are rounded up to whole seconds: 14001 gives 15, 14000 gives 14, and 1
        // still gives 1, so 0 shows only when the time is up. 15001 would round to 16 and is held
        // at 15.
        uint64_t left;
        int32_t seconds;
    } cases[] = {{15001, 15}, {99999, 15}, {15000, 15}, {14001, 15},
                 {14000, 14}, {1000, 1},   {1, 1},      {0, 0}};
    fk::page_script().now_ms = 50000;
    for (const auto& c : cases) {
        pc_page_state().revert_deadline = 50000 + c.left;
        EXPECT_EQ(revert_seconds_left(), c.seconds) << c.left;
    }
    // The deadline lies 10000 ms before now. Taken as an unsigned difference that would be a huge
    // number and show as 15, so a passed deadline has to be recognised before the rounding.
    pc_page_state().revert_deadline = 40000; // long past
    EXPECT_EQ(revert_seconds_left(), 0);
    EXPECT_EQ(std::u16string(revert_countdown_text()), u"Display settings revert in 0 seconds.");
    pc_page_state().revert_deadline = 50000 + 9500;
    EXPECT_EQ(std::u16string(revert_countdown_text()), u"Display settings revert in 10 seconds.");
}

TEST_F(PcPage, RebaselineActsOnlyWhileAPageIsActive) {
    fk::script().query[2] = 9;
    // With no page registered the call must leave settle at 0, since no page is there to wait for
    // the release. Once one is open, the same call takes both pointer baselines afresh and starts
    // the settle wait.
    pc_page_rebaseline();
    EXPECT_EQ(pc_page_state().settle, 0);
    open();
    fk::script().query[2] = 11;
    fk::script().query[3] = 4;
    pc_page_rebaseline();
    EXPECT_EQ(pc_page_state().move_baseline, 11);
    EXPECT_EQ(pc_page_state().click_baseline, 4);
    EXPECT_EQ(pc_page_state().settle, 2);
}

// ---- the input step ---------------------------------------------------------

TEST_F(PcPage, BackWithTabZeroHostRowsFocusedLeavesTheButtonsToTheGame) {
    open(fk::kPcPage, 0, 0, 4);
    // Registration leaves last_tab at -1. It is set to the current tab here so that the
    // focus_block given next stands as it would after frames already spent on this tab.
    pc_page_state().last_tab = 0;
    pc_page_state().focus_block = 1;
    fk::pad_word(4) = kBack;
    EXPECT_EQ(apply(), 2);
    EXPECT_EQ(pc_page_state().focus_block, 1);
    // Through the update: only the tab handler runs, and the game gets Back.
    fk::calls().clear();
    fk::page_word(kPageStep) = 3;
    fk::run_main_step();
    ASSERT_EQ(fk::update_steps().size(), 1u);
    EXPECT_EQ(fk::update_steps()[0].action, PageUpdateAction::game_buttons);
    EXPECT_EQ(fk::update_steps()[0].pressed, kBack);
    EXPECT_EQ(fk::count_calls(kTabHandler), 1u);
    EXPECT_EQ(fk::count_calls(kCursorHandler), 0u);
    // The same Back with the focus on the game's rows: the game's rows keep it.
    pc_page_state().focus_block = 0;
    EXPECT_EQ(apply(), 0);
}

TEST_F(PcPage, ConfirmGoesBackWhileADisplayChangeIsStaged) {
    open(fk::kPcPage, 0, 3, 4);
    fk::page_script().reads[38] = 1;
    // While control 38 reads 1, Confirm reaches the game's buttons as Back. Only that bit is
    // exchanged: the unrelated bit 0x1 passes through beside it.
    const PageUpdateStep step = pc_page_update(&fk::caller(), fk::kPcPage, kConfirm | 0x1);
    EXPECT_EQ(step.action, PageUpdateAction::game_buttons);
    EXPECT_EQ(step.pressed, kBack | 0x1);
    EXPECT_EQ(fk::count_calls(kCursorHandler), 1u); // result 0: all three handlers
    EXPECT_EQ(fk::count_calls(kValueHandler), 1u);
    EXPECT_EQ(fk::count_calls(kTabHandler), 1u);
    fk::page_script().reads[38] = 0;
    EXPECT_EQ(pc_page_update(&fk::caller(), fk::kPcPage, kConfirm).pressed, kConfirm);
}

TEST_F(PcPage, UpFromTheFirstDisplayRowMovesToTheGamesLastShownItem) {
    open(fk::kPcPage, 0, 1, 4);
    fk::pad_word(0x18) = kUp;
    fk::pad_word(0) = kUp; // the D-pad holds Up: the vertical axis
    fk::pad_word(8) = kUp;
    // A stale row no item has, so the 0 below proves that the move wrote the game's row. open
    // leaves focus_block at 0; the first apply itself puts the focus on the display rows and then
    // handles Up in the same call.
    game_row() = 7;
    EXPECT_EQ(apply(), 1);
    EXPECT_EQ(pc_page_state().focus_block, 0);
    EXPECT_EQ(game_row(), 0); // one shown item: row 0
    EXPECT_EQ(fk::count_calls(0x7000277ff0), 1u);
    EXPECT_EQ(fk::calls().back().x[0], 3002u);

    // With item 3 hidden the tab shows no game item: nothing moves.
    pc_page_state() = {};
    fk::reset_page();
    fk::calls().clear();
    item_visibility(3, 0) = 2;
    open(fk::kPcPage, 0, 1, 4);
    EXPECT_EQ(apply(), 1);
    EXPECT_EQ(pc_page_state().focus_block, 2);
    EXPECT_EQ(pc_page_state().cursor_row, 0);
    EXPECT_EQ(fk::count_calls(0x7000277ff0), 0u);
}

TEST_F(PcPage, DisplayRowsStepTheirHostControlAndSayWhenRefused) {
    open(fk::kPcPage, 0, 1, 4);
    fk::pad_word(0x18) = kDown;
    fk::pad_word(0) = kDown;
    fk::pad_word(8) = kDown;
    EXPECT_EQ(apply(), 1);
    EXPECT_EQ(pc_page_state().cursor_row, 1);
    fk::pad_word(0x18) = kLeft;
    fk::pad_word(0) = kLeft;
    fk::pad_word(8) = kLeft;
    // Row 1 steps control 1, and Left becomes the argument -1. An answer of 0 means the step was
    // refused and puts the message up; the next accepted step takes it down again, so an old
    // refusal does not linger.
    fk::page_script().answers[1] = 0;
    EXPECT_EQ(apply(), 1);
    EXPECT_EQ(writes_of(1, -1), 1u);
    EXPECT_STREQ(pc_page_state().message, kDisplayStepRefusedText);
    fk::page_script().answers[1] = 1;
    EXPECT_EQ(apply(), 1);
    EXPECT_EQ(pc_page_state().message, nullptr);
}

TEST_F(PcPage, TabKeysFollowTheMovementLayoutAndTheBoundKeys) {
    // Layout 1 moves the tab keys from Q and E to W and R, and layouts 0 and 2 keep Q and E. The
    // bound keys J and K, read through 72 and 71, work whatever the layout. A key that belongs to
    // the other layout gives no bits and a result of 0.
    const struct {
        int64_t layout;
        int32_t key;
        uint32_t bits;
    } cases[] = {
        {1, 'W', kPreviousTab},
        {1, 'R', kNextTab},
        {1, 'Q', 0},
        {1, 'E', 0},
        {0, 'Q', kPreviousTab},
        {0, 'E', kNextTab},
        {0, 'W', 0},
        {0, 'R', 0},
        {2, 'Q', kPreviousTab},
        {2, 'E', kNextTab},
        {0, 'J', kPreviousTab},
        {1, 'J', kPreviousTab},
        {2, 'K', kNextTab},
        {1, 'K', kNextTab},
    };
    for (const auto& c : cases) {
        // The last key and its held flag live in the page state. Without this reset, J following J
        // in the table would look like one key held on and queue nothing.
        pc_page_state() = {};
        fk::reset_page();
        open(fk::kPcPage, 0, 0, 4);
        fk::page_script().reads[104] = c.layout;
        fk::page_script().reads[72] = 'J';
        fk::page_script().reads[71] = 'K';
        fk::page_script().reads[45] = c.key;
        const int32_t r = apply();
        EXPECT_EQ(pc_page_state().injected_tab_bits, c.bits) << c.layout << " " << char(c.key);
        EXPECT_EQ(r, c.bits != 0 ? 1 : 0) << c.layout << " " << char(c.key);
        // Held on: the bit is not queued again once the tab handler took it.
        pc_page_state().injected_tab_bits = 0;
        apply();
        EXPECT_EQ(pc_page_state().injected_tab_bits, 0u) << c.layout << " " << char(c.key);
    }
    // A controller as the active device: no tab keys.
    fk::page_script().reads[44] = 1;
    fk::page_script().reads[45] = 'Q';
    // Forgets the last key so that Q would count as a fresh press. That leaves the active device
    // read through 44 as the reason nothing is queued.
    pc_page_state().last_key_code = 0;
    apply();
    EXPECT_EQ(pc_page_state().injected_tab_bits, 0u);
    EXPECT_EQ(pc_page_state().tab_key_down, 0);
}

TEST_F(PcPage, SettleHoldsUntilPadKeysAndButtonsAreReleased) {
    const struct {
        const char* what;
        uint64_t pad_offset; // 99: none
        uint32_t code;       // 0: none
    } held[] = {{"held word", 0, 0}, {"pressed word", 4, 0}, {"key", 99, 45}, {"gamepad", 99, 36}};
    for (const auto& h : held) {
        pc_page_state() = {};
        fk::reset();
        fk::reset_page();
        open(fk::kPcPage, 0, 0, 4);
        // While settle is set, apply returns 1 and acts on nothing. Any one of the four sources
        // still down keeps it at 2. The first frame with all of them up drops it straight to 0 but
        // still returns 1, so that frame's input is swallowed too.
        pc_page_state().settle = 2;
        if (h.pad_offset != 99) fk::pad_word(h.pad_offset) = 0x1;
        if (h.code != 0) fk::page_script().reads[h.code] = 1000;
        EXPECT_EQ(apply(), 1) << h.what;
        EXPECT_EQ(pc_page_state().settle, 2) << h.what;
        if (h.pad_offset != 99) fk::pad_word(h.pad_offset) = 0;
        fk::page_script().reads[h.code] = 0;
        EXPECT_EQ(apply(), 1) << h.what;
        EXPECT_EQ(pc_page_state().settle, 0) << h.what;
    }
}

TEST_F(PcPage, AHeldRightArrowStepsOnceAfterPointThreeThenEveryPointTwelve) {
    fk::set_float(0x70031cc1e8, 1.0f / 60.0f);
    open(fk::kPcPage, 0, 1, 4);
    fk::page_script().reads[45] = 39;
    std::vector<int> steps;
    for (int frame = 0; frame < 40; ++frame) {
        const size_t before = writes_of(0, 1);
        apply();
        if (writes_of(0, 1) != before) steps.push_back(frame);
    }
    // At 60 frames a second the first repeat is due at 0.3 s, frame 18. The next are due at 0.42 s
    // and 0.54 s, which is 25.2 and 32.4 frames, so 26 and 33. The second gap is 7 frames because
    // the overshoot is carried over; restarting the timer at each step would give 34. The one
    // after falls on frame 40, past the loop.
    EXPECT_EQ(steps, (std::vector<int>{0, 18, 26, 33}));

    // With a controller active the arrows do not repeat here.
    pc_page_state().held_arrow = 0;
    fk::page_script().reads[44] = 2;
    fk::page_script().log.clear();
    for (int frame = 0; frame < 40; ++frame) apply();
    EXPECT_EQ(writes_of(0, 1), 0u);
}

// ---- the device list ------------------------------------------------------------

class DeviceList : public PcPage {
protected:
    void SetUp() override {
        PcPage::SetUp();
        // Puts the focus on the device row: tab 2 with last_tab already matching, and focus block
        // 3. The tests can then open the list or step the choice at once.
        open(fk::kPcPage, 0, 2, 4);
        pc_page_state().last_tab = 2;
        pc_page_state().focus_block = 3;
    }
    static void devices(int64_t n) { fk::page_script().reads[110] = n; }
    static void press_repeat(uint32_t bits) { fk::pad_word(0x18) = bits; }
};

TEST_F(DeviceList, ChoiceCountsAndWrapping) {
    // The last index is the device count plus one, as choices 0 and 1 come before the devices: 3
    // devices end at 4. 40 devices are cut to 32 choices, ending at 31. Player index 1 with no
    // device has just choice 0, so Up and Down both stay there.
    const struct {
        int player;
        int64_t devices;
        int32_t last;
    } cases[] = {{0, 40, 31}, {1, 40, 31}, {1, 0, 0}, {0, 0, 1}, {1, 3, 4}};
    for (const auto& c : cases) {
        devices(c.devices);
        open_device_list(c.player);
        // The field holds the player's index plus one, because 0 has to mean that no list is open.
        EXPECT_EQ(pc_page_state().device_list_open, c.player + 1);
        press_repeat(kUp);
        EXPECT_EQ(apply(), 1);
        EXPECT_EQ(pc_page_state().device_cursor, c.last) << c.player << " " << c.devices;
        press_repeat(kDown);
        apply();
        EXPECT_EQ(pc_page_state().device_cursor, 0);
    }
}

TEST_F(DeviceList, AScrolledPageShowsOneEntryAndTheWindowFollowsTheCursor) {
    devices(10);
    // top = 1.5 x scroll + 728 = 900
    fk::set_float(fk::kPcPage + kPageScroll, 344.0f / 3.0f);
    open_device_list(0);
    press_repeat(kDown);
    apply();
    EXPECT_EQ(pc_page_state().device_cursor, 1);
    EXPECT_EQ(pc_page_state().device_first, 1);
    // Unscrolled, three fit: the window moves only past the third.
    fk::set_float(fk::kPcPage + kPageScroll, 0.0f);
    // Down is still set in the repeat word, so each apply below moves one entry further. The
    // window start is the cursor minus the entries that fit, plus one: 3 - 3 + 1 = 1 here, and 1 -
    // 1 + 1 = 1 in the scrolled case above.
    open_device_list(0);
    apply();
    apply();
    EXPECT_EQ(pc_page_state().device_first, 0);
    apply();
    EXPECT_EQ(pc_page_state().device_cursor, 3);
    EXPECT_EQ(pc_page_state().device_first, 1);
}

TEST_F(DeviceList, ARightClickClosesWithoutAChoice) {
    devices(3);
    open_device_list(1);
    // Key code 2 is the right mouse button. The close sets settle, so the same press, still held
    // on the next frame, does not act on the page underneath.
    fk::page_script().reads[45] = 2;
    EXPECT_EQ(apply(), 1);
    EXPECT_EQ(pc_page_state().device_list_open, 0);
    EXPECT_EQ(pc_page_state().settle, 2);
    for (const auto& w : fk::control_writes()) EXPECT_NE(w.first, 109u);
}

TEST_F(DeviceList, AClickOnAnEntryChoosesItAndAClickElsewhereCloses) {
    devices(10);
    open_device_list(1);
    pc_page_state().device_first = 2;
    // Entry 1 of the list: y from 728 + 10 + 55 up to 55 more.
    fk::point(1100, 728 + 10 + 55 + 20);
    fk::click();
    EXPECT_EQ(apply(), 1);
    // The choice is the window start 2 plus entry 1, so 3, and the control is written as the
    // choice plus one: 4.
    EXPECT_EQ(writes_of(109, 2 + 1 + 1), 1u);
    EXPECT_EQ(pc_page_state().device_list_open, 0);
    EXPECT_EQ(pc_page_state().settle, 2);
    EXPECT_EQ(fk::calls().back().address, 0x7000277ff0u);
    EXPECT_EQ(fk::calls().back().x[0], 3002u);

    // The choice above left settle at 2. Without clearing it the next apply would only wait for
    // the release and the click would not be tested.
    pc_page_state().settle = 0;
    open_device_list(1);
    fk::point(600, 800); // player 1's column
    fk::click();
    fk::calls().clear();
    EXPECT_EQ(apply(), 1);
    EXPECT_EQ(pc_page_state().device_list_open, 0);
    EXPECT_EQ(fk::count_calls(0x7000277ff0), 0u);

    // A click on a bottom prompt closes the list and the input goes on:
    // the Confirm prompt asks the game's own question.
    pc_page_state().settle = 0;
    open_device_list(1);
    fk::point(1700, 1000);
    fk::click();
    fk::calls().clear();
    apply();
    EXPECT_EQ(pc_page_state().device_list_open, 0);
    ASSERT_EQ(fk::count_calls(0x7000072920), 1u);
    EXPECT_EQ(fk::calls().back().x[0], 36u);
}

TEST_F(DeviceList, ConfirmOnTheDeviceRowOpensTheListAtTheCurrentChoice) {
    devices(5);
    fk::page_script().reads[108] = 4;
    fk::pad_word(4) = kConfirm;
    EXPECT_EQ(apply(), 1);
    EXPECT_EQ(pc_page_state().device_list_open, 1);
    EXPECT_EQ(pc_page_state().device_cursor, 4);
    EXPECT_EQ(pc_page_state().device_first, 2); // three fit
    EXPECT_EQ(pc_page_state().settle, 2);
    // Confirm in the list once released chooses the highlighted entry.
    fk::pad_word(4) = 0;
    apply();
    fk::pad_word(4) = kConfirm;
    apply();
    EXPECT_EQ(writes_of(108, 5), 1u);
}

TEST_F(DeviceList, LeftAndRightOnTheDeviceRowStepTheChoiceAround) {
    devices(1); // player 1: Auto, Keyboard & Mouse, one device
    fk::page_script().reads[108] = 2;
    press_repeat(kRight);
    apply();
    EXPECT_EQ(writes_of(108, 1), 1u); // wraps to choice 0
    // The scripted read of 108 still says 2, as the write did not change it. Left therefore goes
    // from choice 2 to choice 1, written as 2.
    press_repeat(kLeft);
    apply();
    EXPECT_EQ(writes_of(108, 2), 1u);
}

// ---- text slots --------------------------------------------------------------------

TEST_F(PcPage, ASlotMakesItsObjectOnceAndDrawsWithTheGamesArguments) {
    draw_slot_text(fk::caller(), 16, "Hello", 247.75f, 915.5f, 0.85f, 0xff369880);
    draw_slot_text(fk::caller(), 16, "Hello", 247.75f, 915.5f, 0.85f, 0xff369880);
    // Two draws of the same text share one object: the slot remembers its text and asks the
    // factory again only when it changes. The position goes out twice, as whole numbers cut from
    // 247.75 and 915.5 and as the exact floats.
    ASSERT_EQ(fk::made_texts().size(), 1u);
    EXPECT_EQ(fk::made_texts()[0], u"Hello");
    ASSERT_EQ(fk::count_calls(fk::kTextDraw), 2u);
    const fk::GuestCallRecord& draw = fk::calls().back();
    EXPECT_EQ(draw.x[0], fk::text_object(0));
    EXPECT_EQ(draw.x[1], 0xff369880u);
    EXPECT_EQ(draw.x[2], 247u);
    EXPECT_EQ(draw.x[3], 915u);
    EXPECT_EQ(draw.x[4], 1u);
    EXPECT_EQ(draw.x[5], 0u);
    const float v[6] = {247.75f, 915.5f, 0.0f, 0.85f, 0.85f, 1.0f};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(draw.v[i], v[i]) << i;
    for (const auto& c : fk::calls())
        if (c.address == kMakeTextObject) {
            EXPECT_EQ(c.x[1], 1u);
            EXPECT_EQ(c.x[2], 0u);
        }
    EXPECT_TRUE(fk::caller_unchanged());
}

TEST_F(PcPage, AChangedTextReleasesTheOldObjectFirst) {
    draw_slot_text(fk::caller(), 3, "One", 0, 0, 1, 0);
    fk::calls().clear();
    draw_slot_text(fk::caller(), 3, "Two", 0, 0, 1, 0);
    std::vector<uint64_t> order;
    for (const auto& c : fk::calls()) order.push_back(c.address);
    // Releasing before making means the slot never holds two objects, and the word can be handed
    // to the release while it still names the old one.
    EXPECT_EQ(order, (std::vector<uint64_t>{fk::kTextRelease, kMakeTextObject, fk::kTextDraw}));
    EXPECT_EQ(fk::released_objects(), (std::vector<uint64_t>{fk::text_object(0)}));
    // The release is handed the word that held the object.
    EXPECT_EQ(fk::calls()[0].x[1],
              reinterpret_cast<uint64_t>(&pc_page_state().text_slots[3].object));
    EXPECT_EQ(pc_page_state().text_slots[3].object, fk::text_object(1));
}

TEST_F(PcPage, ANullFromTheFactoryDrawsNothingAndIsTriedAgain) {
    fk::page_script().factory_null = true;
    draw_slot_text(fk::caller(), 5, "Later", 0, 0, 1, 0);
    EXPECT_EQ(fk::count_calls(fk::kTextDraw), 0u);
    // The word must stay 0 after a failed make. The slot then does not count as holding "Later",
    // the next draw asks the factory again, and there is nothing to release.
    EXPECT_EQ(pc_page_state().text_slots[5].object, 0u);
    fk::page_script().factory_null = false;
    draw_slot_text(fk::caller(), 5, "Later", 0, 0, 1, 0);
    EXPECT_EQ(fk::count_calls(kMakeTextObject), 2u);
    EXPECT_EQ(fk::count_calls(fk::kTextDraw), 1u);
    EXPECT_EQ(fk::count_calls(fk::kTextRelease), 0u);
}

TEST(SlotText, Utf8DecodesIntoAtMostSixtyThreeUnits) {
    const struct {
        const char* what;
        std::string in;
        std::u16string out;
    } cases[] = {
        {"ascii", "Keyboard & Mouse", u"Keyboard & Mouse"},
        {"two-byte", "Contr\xc3\xb4leur", u"Contr\u00f4leur"},
        {"four-byte", "\xf0\x9f\x8e\xae", u"\xd83c\xdfae"},
        {"lone continuation", "a\x80z", u"a\ufffdz"},
        {"cut sequence", "a\xe2\x82", u"a\ufffd\ufffd"},
        {"overlong", "\xc0\xaf", u"\ufffd\ufffd"},
        {"surrogate", "\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},
        {"ascii cut at 63", std::string(70, 'x'), std::u16string(63, u'x')},
        {"no half pair", std::string(62, 'x') + "\xf0\x9f\x8e\xae", std::u16string(62, u'x')},
        {"pair that fits", std::string(61, 'x') + "\xf0\x9f\x8e\xae",
         std::u16string(61, u'x') + u"\xd83c\xdfae"},
    };
    for (const auto& c : cases) {
        char16_t units[kTextUnits];
        // Filling with a nonzero pattern first shows that everything after the text is zeroed, not
        // just one terminator. Each byte that cannot be decoded turns into one U+FFFD, so a
        // three-byte surrogate gives three. A pair needs two free units: after 62 it is dropped
        // whole, after 61 it fills the 63 exactly.
        std::memset(units, 0xab, sizeof units);
        utf8_to_slot_text(c.in.c_str(), units);
        EXPECT_EQ(std::u16string(units), c.out) << c.what;
        for (size_t i = c.out.size(); i < kTextUnits; ++i) EXPECT_EQ(units[i], 0) << c.what;
    }
    char16_t units[kTextUnits];
    utf8_to_slot_text("Contr\xc3\xb4leur", units);
    EXPECT_EQ(std::u16string(units).size(), 10u);
}

// ---- layout --------------------------------------------------------------------------

TEST_F(PcPage, TheHostBlockSitsBelowTheTabsShownItems) {
    const struct {
        uint32_t tab;
        uint32_t hidden_item; // 99: none
        float top;
    } cases[] = {{0, 99, 491.5f}, {0, 1, 351.5f},  {1, 99, 211.5f},
                 {2, 5, 491.5f},  {4, 99, 351.5f}, {4, 12, 211.5f}};
    for (const auto& c : cases) {
        fk::reset_page();
        if (c.hidden_item != 99) item_visibility(c.hidden_item, 0) = 2;
        // The main step does not run here, so the test hides item 2 itself. On tabs 0 and 4 hiding
        // one more item lifts the block by 140: 491.5 to 351.5, and 351.5 to 211.5.
        item_visibility(2, 0) = 2; // as every main step leaves it
        fk::page_word(kPageTab) = c.tab;
        EXPECT_EQ(pc_block_top(fk::kPcPage), c.top) << c.tab << " " << c.hidden_item;
    }
    fk::page_word(kPageContext) = 7;
    EXPECT_EQ(shown_item_count(fk::kPcPage, 0), 0);
}

TEST_F(PcPage, ChoicesAreHitInsideTheirBoxesOnly) {
    const struct {
        int32_t group;
        float x, y;
        int32_t entry;
    } cases[] = {
        {0, 860, 300, 2},     {0, 1009.9f, 300, 2}, {0, 1010, 300, -1},   {0, 388, 275.5f, 0},
        {0, 388, 275, -1},    {0, 388, 329.4f, 0},  {0, 388, 329.5f, -1}, {1, 662, 421.5f, 1},
        {2, 740, 491.5f, 0},  {2, 830, 491.5f, -1}, {2, 1374, 500, 4},    {2, 1375, 500, -1},
        {3, 740, 491.5f, -1},
    };
    // The boxes include their left and top edges and exclude the right and bottom ones: 1009.9
    // hits and 1010 misses, 275.5 hits and 329.5 misses. Neighbouring boxes can thus touch without
    // a point belonging to both.
    for (const auto& c : cases)
        EXPECT_EQ(choice_at(fk::kPcPage, c.group, c.x, c.y), c.entry)
            << c.group << " " << c.x << "," << c.y;
    item_visibility(0, 0) = 1; // dimmed: its choices take no pointer
    EXPECT_EQ(choice_at(fk::kPcPage, 0, 860, 300), -1);
}

TEST_F(PcPage, TheHoveredChoiceFollowsThePointerOverTheScrolledPage) {
    open(fk::kPcPage, 0, 0, 4);
    // The page moves by 1.5 times the scroll value, so 10 shifts it by 15 and the pointer at 315
    // lies at 300 on the page. Each case below then breaks one condition and restores it before
    // the next, so every -1 has a single cause.
    fk::set_float(fk::kPcPage + kPageScroll, 10.0f);
    fk::point(900, 315); // 300 on the page
    EXPECT_EQ(hovered_choice(fk::kPcPage, 0), 2);
    fk::point(900, 315, false);
    EXPECT_EQ(hovered_choice(fk::kPcPage, 0), -1);
    fk::point(900, 315);
    pc_page_state().keep_dialog = 1;
    EXPECT_EQ(hovered_choice(fk::kPcPage, 0), -1);
    pc_page_state().keep_dialog = 0;
    fk::page_word(kPagePhase) = 5;
    EXPECT_EQ(hovered_choice(fk::kPcPage, 0), -1);
}

TEST_F(PcPage, HostRowsAreLiveInTheInteractivePhasesAndOnTheDisplayTabsFades) {
    const struct {
        uint32_t context, tab, phase;
        int32_t visible;
    } cases[] = {{0, 0, 4, 1}, {6, 3, 5, 1}, {0, 1, 2, 1}, {0, 1, 15, 1},
                 {0, 0, 2, 0}, {6, 1, 2, 0}, {0, 1, 9, 0}};
    // Phases 4 and 5 show the rows on the tabs tried, context 6 included. Phases 2 and 15 do so on
    // tab 1 but not on tab 0, and context 6 is left out in phase 2. Phase 9 hides them even on tab
    // 1.
    for (const auto& c : cases) {
        fk::page_word(kPageContext) = c.context;
        fk::page_word(kPageTab) = c.tab;
        fk::page_word(kPagePhase) = c.phase;
        EXPECT_EQ(pc_rows_visible(fk::kPcPage), c.visible) << c.context << c.tab << c.phase;
    }
}

} // namespace
